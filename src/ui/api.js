// Every request of the page goes through request(): same origin only, the
// access token when the service asked for one, JSON in and out. A failure
// becomes an ApiError carrying the service's plain-text message.

const TOKEN_KEY = 'tolmere.token';

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// One prompt for the token, however many requests were refused at once.
let tokenPrompt = null;

function askForToken(refused) {
  if (tokenPrompt) return tokenPrompt;
  const dialog = document.getElementById('token-dialog');
  const form = document.getElementById('token-form');
  const input = document.getElementById('token-input');
  document.getElementById('token-error').hidden = !refused;
  tokenPrompt = new Promise((resolve) => {
    const done = (event) => {
      event.preventDefault();
      const token = input.value.trim();
      if (!token) return;
      sessionStorage.setItem(TOKEN_KEY, token);
      input.value = '';
      form.removeEventListener('submit', done);
      dialog.close();
      tokenPrompt = null;
      resolve();
    };
    form.addEventListener('submit', done);
  });
  // The page can do nothing without it, so Escape does not close the prompt.
  dialog.oncancel = (event) => event.preventDefault();
  if (!dialog.open) dialog.showModal();
  input.focus();
  return tokenPrompt;
}

// fetch() with the token; a 401 asks for the token and sends again.
export async function request(path, {method = 'GET', json, headers = {}, body} = {}) {
  for (;;) {
    const h = new Headers(headers);
    // What the page reads, it reads for the person: the service leaves
    // these reads out of the journal, which records the AI tools' reads.
    h.set('X-Tolmere-Page', '1');
    const token = sessionStorage.getItem(TOKEN_KEY);
    if (token) h.set('Authorization', `Bearer ${token}`);
    const init = {method, headers: h, cache: 'no-store', credentials: 'same-origin', body};
    if (json !== undefined) {
      h.set('Content-Type', 'application/json');
      init.body = JSON.stringify(json);
    }
    const res = await fetch(path, init);
    if (res.status !== 401) return res;
    await res.text();
    await askForToken(Boolean(token));
  }
}

async function failure(res) {
  const text = (await res.text()).trim();
  return new ApiError(res.status, text || `${res.status} ${res.statusText}`);
}

async function json(path, options) {
  const res = await request(path, options);
  if (!res.ok) throw await failure(res);
  return {data: await res.json(), res};
}

const enc = encodeURIComponent;

// --- Memories

// The query of the list or of the ranked word search: q, the filters
// (type, tag, project, source: '' for any) and sort ('name' or 'recent').
function listParams({q = '', type = '', tag = '', project = '', source = '', sort = 'name'}) {
  const p = new URLSearchParams();
  for (const [key, value] of Object.entries({type, tag, project, source})) {
    if (value) p.set(key, value);
  }
  if (sort === 'recent') p.set('sort', 'recent');
  if (!q) return {path: '/memories', p};
  p.set('q', q);
  p.set('match', 'words');
  return {path: '/memories/search', p};
}

// One window of the list or search (listParams), in summary form. A
// service without windows answers with everything: then every item is
// returned and windowed is false.
export async function listWindow({offset = 0, limit = 100, ...query}) {
  const {path, p} = listParams(query);
  p.set('fields', 'summary');
  p.set('limit', String(limit));
  p.set('offset', String(offset));
  const {data, res} = await json(`${path}?${p}`);
  const total = res.headers.get('X-Total-Count');
  const items = Array.isArray(data) ? data : [];
  if (total === null) return {items, total: items.length, windowed: false};
  return {items, total: Number(total), windowed: true};
}

// How many memories of the list or search (listParams) carry each value of
// type, tag, project and source: {total, type: {value: count}, tag, ...}.
export async function facets(query) {
  const {path, p} = listParams(query);
  p.set('facets', '');
  const {data} = await json(`${path}?${p}`);
  return data && typeof data === 'object' && !Array.isArray(data) ? data : {};
}

// The memory with its rendered content, the ETag of the text read, its
// conflict copies ("conflicts", "merge_markers") and its tags, project and
// source (who wrote it), and the path of its file.
export async function getMemory(name) {
  const {data, res} = await json(`/memories/${enc(name)}?etag&format=html&conflicts&labels&path`);
  return {memory: data, etag: res.headers.get('ETag')};
}

// Creates or replaces a memory. etag: replace only that text (else 412
// "Memory changed"); etag null: create only (else 412 "Memory exists").
// Returns the ETag of what was written and the name it was saved under
// (the service keeps only the last part of a name with folders).
export async function saveMemory(memory, etag) {
  const headers = etag === null ? {'If-None-Match': '*'} : {'If-Match': etag};
  const {name, description, type, content} = memory;
  const tags = (memory.tags || []).join(', ');
  const project = memory.project || '';
  const {data, res} = await json('/memories/create?labels', {
    method: 'POST',
    headers,
    json: {name, description, type, content, tags, project},
  });
  return {etag: res.headers.get('ETag'), name: String(data.name || name).replace(/\.md$/, '')};
}

// Brings back a version's exact bytes as the memory. etag: replace only
// that text (else 412 "Memory changed"); etag null: only while no memory of
// that name exists (else 412 "Memory exists"). Returns the new ETag.
export async function restoreMemory(name, id, etag) {
  const headers = etag === null ? {'If-None-Match': '*'} : {'If-Match': etag};
  const {res} = await json(`/memories/create?restore=${enc(id)}`, {
    method: 'POST',
    headers,
    json: {name},
  });
  return res.headers.get('ETag');
}

export async function deleteMemory(name) {
  await json(`/memories/${enc(name)}`, {method: 'DELETE'});
}

export async function versions(name) {
  return (await json(`/memories/${enc(name)}?versions`)).data;
}

export async function version(name, id) {
  return (await json(`/memories/${enc(name)}?version=${enc(id)}&format=html`)).data;
}

// The page asks with a lower threshold than the service's default, which
// needs most of the words of the query among a memory's keywords.
export const SIMILAR_THRESHOLD = 0.15;

// The deleted memories that have kept versions, most recently deleted
// first: [{name, deleted: {version, size, description, mod_time}}].
export async function deleted() {
  return (await json('/memories?deleted')).data || [];
}

// Settles a memory's conflict copies: {action: 'merge' | 'keep' | 'discard',
// keep, copy}.
export async function resolveConflict(name, settle) {
  return (await json('/conflicts', {method: 'POST', json: {name, ...settle}})).data;
}

export async function similar(q) {
  return (await json(`/memories/similar?q=${enc(q)}&threshold=${SIMILAR_THRESHOLD}`)).data || [];
}

// The names (without ".md") of the memories in the index.
export async function indexNames() {
  const {data} = await json('/memories/index');
  return Array.isArray(data) ? data.map((e) => String(e.name).replace(/\.md$/, '')) : [];
}

export async function rebuildIndex() {
  await json('/memories/rebuild', {method: 'POST'});
}

// The HTML of a Markdown text, as the service renders memories.
export async function render(content) {
  return (await json('/render', {method: 'POST', json: {content}})).data.html;
}

// --- Persona and journal

// The persona and the ETag of the text read (null while SOUL.md is
// missing, or from a service without tags).
export async function soul() {
  const {data, res} = await json('/soul?format=html&etag');
  return {...data, etag: res.headers.get('ETag')};
}

// Replaces the persona; with an etag only that text (else 412). Returns
// the ETag of what was written.
export async function saveSoul(content, etag) {
  const headers = etag ? {'If-Match': etag} : {};
  const {res} = await json('/soul', {method: 'POST', headers, json: {content}});
  return res.headers.get('ETag');
}

export async function journal(date) {
  const p = new URLSearchParams({format: 'html'});
  if (date) p.set('date', date);
  return (await json(`/journal?${p}`)).data;
}

// --- Export and import (services that offer them)

export async function exportAll() {
  const res = await request('/export');
  if (!res.ok) throw await failure(res);
  return res.blob();
}

// Reads a tar or memory.jsonl file in; dryRun only reports what it would do.
export async function importFile(file, {dryRun}) {
  const type = file.name.endsWith('.jsonl') ? 'application/jsonl' : 'application/x-tar';
  const res = await request(`/import${dryRun ? '?dry_run=1' : ''}`, {
    method: 'POST',
    headers: {'Content-Type': type},
    body: file,
  });
  if (!res.ok) throw await failure(res);
  return res.json();
}
