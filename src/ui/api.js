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
export async function request(path, {method = 'GET', json, headers = {}} = {}) {
  for (;;) {
    const h = new Headers(headers);
    const token = sessionStorage.getItem(TOKEN_KEY);
    if (token) h.set('Authorization', `Bearer ${token}`);
    const init = {method, headers: h, cache: 'no-store', credentials: 'same-origin'};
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

// One window of the list (no q) or of the ranked word search, in summary
// form. A service without windows answers with everything: then every item
// is returned and windowed is false.
export async function listWindow({q = '', offset = 0, limit = 100}) {
  const p = new URLSearchParams({fields: 'summary', limit: String(limit), offset: String(offset)});
  let path = '/memories';
  if (q) {
    p.set('q', q);
    p.set('match', 'words');
    path = '/memories/search';
  }
  const {data, res} = await json(`${path}?${p}`);
  const total = res.headers.get('X-Total-Count');
  const items = Array.isArray(data) ? data : [];
  if (total === null) return {items, total: items.length, windowed: false};
  return {items, total: Number(total), windowed: true};
}

// The memory with its rendered content, the ETag of the text read and its
// conflict copies ("conflicts", "merge_markers").
export async function getMemory(name) {
  const {data, res} = await json(`/memories/${enc(name)}?etag&format=html&conflicts`);
  return {memory: data, etag: res.headers.get('ETag')};
}

// Creates or replaces a memory. etag: replace only that text (else 412
// "Memory changed"); etag null: create only (else 412 "Memory exists").
// Returns the ETag of what was written.
export async function saveMemory(memory, etag) {
  const headers = etag === null ? {'If-None-Match': '*'} : {'If-Match': etag};
  const {name, description, type, content} = memory;
  const {res} = await json('/memories/create', {
    method: 'POST',
    headers,
    json: {name, description, type, content},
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

// Settles a memory's conflict copies: {action: 'merge' | 'keep' | 'discard',
// keep, copy}.
export async function resolveConflict(name, settle) {
  return (await json('/conflicts', {method: 'POST', json: {name, ...settle}})).data;
}

export async function similar(q) {
  return (await json(`/memories/similar?q=${enc(q)}`)).data || [];
}

export async function indexCount() {
  const {data} = await json('/memories/index');
  return Array.isArray(data) ? data.length : 0;
}

export async function rebuildIndex() {
  await json('/memories/rebuild', {method: 'POST'});
}

// --- Persona and journal

export async function soul() {
  return (await json('/soul?format=html')).data;
}

export async function saveSoul(content) {
  await json('/soul', {method: 'POST', json: {content}});
}

export async function journal(date) {
  const p = new URLSearchParams({format: 'html'});
  if (date) p.set('date', date);
  return (await json(`/journal?${p}`)).data;
}
