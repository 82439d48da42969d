// The page: memories (list, search, view, edit, versions, similar and
// merge), the persona, the journal and the index. Memory text reaches the
// document only as textContent, except the service's own rendering of the
// Markdown (format=html: raw HTML dropped, unsafe links emptied), which
// setRendered inserts.
import * as api from '/ui/api.js';
import {VirtualList} from '/ui/vlist.js';

const $ = (selector, root = document) => root.querySelector(selector);
const enc = encodeURIComponent;
const ROW_HEIGHT = 58;
const PAGE = 100;
const SCAN_PAGE = 1000;
const KNOWN_TYPES = ['user', 'feedback', 'project', 'reference'];

const state = {
  view: '',
  q: '',
  type: '',
  open: null,     // the name of the memory shown or edited
  editor: null,   // the open memory editor: { form, cancel(), dirty }
  persona: null,  // the persona as last read
  journalToday: null,
};

// --- Small helpers

function clone(id) {
  return document.getElementById(id).content.firstElementChild.cloneNode(true);
}

function plural(n, one, many) {
  return `${n.toLocaleString()} ${n === 1 ? one : many}`;
}

// "2026-01-02T03:04:05+01:00" as "2026-01-02 03:04", the service's own clock.
function shortTime(t) {
  return t ? t.slice(0, 16).replace('T', ' ') : '';
}

function safeDecode(s) {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

// The one place HTML reaches the document: the service's rendering. Links
// to other memories ("other.md") open them here; links out open a new tab
// without handing over this page; links the service emptied (unsafe
// destinations) stay as text.
function setRendered(el, html) {
  el.innerHTML = html || '';
  for (const a of el.querySelectorAll('a[href]')) {
    const href = a.getAttribute('href');
    if (!href) {
      a.removeAttribute('href');
      continue;
    }
    const local = /^([^:/?#]+)\.md$/i.exec(href);
    if (local) {
      a.setAttribute('href', `#/memories/${enc(safeDecode(local[1]))}`);
    } else if (/^(https?|mailto):/i.test(href)) {
      a.target = '_blank';
      a.rel = 'noopener noreferrer';
    }
  }
}

let noticeTimer = 0;
function notify(text, isError = false) {
  const el = $('#notice');
  el.textContent = text;
  el.classList.toggle('error', isError);
  el.hidden = false;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => (el.hidden = true), isError ? 8000 : 4000);
}

// Resolves true when the person confirms.
function confirmDialog(text, okLabel = 'Delete', danger = true) {
  const dialog = $('#confirm-dialog');
  $('#confirm-text').textContent = text;
  const ok = $('#confirm-ok');
  ok.textContent = okLabel;
  ok.classList.toggle('danger', danger);
  ok.classList.toggle('primary', !danger);
  dialog.returnValue = '';
  dialog.showModal();
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), {once: true});
  });
}

// --- Types seen, for the filter and the editor's suggestions

const typesSeen = new Set();
function noteType(type) {
  if (!type || typesSeen.has(type)) return;
  typesSeen.add(type);
  const option = document.createElement('option');
  option.value = type;
  option.textContent = type;
  $('#type-filter').append(option);
}
KNOWN_TYPES.forEach(noteType);

// --- List sources

// Windows of the list or of a ranked search, loaded as they come into view.
class WindowSource {
  constructor(q, onChange) {
    this.q = q;
    this.onChange = onChange;
    this.pages = new Map();
    this.loading = new Set();
    this.failed = new Set();
    this.total = null;
    this.error = null;
    this.load(0);
  }
  count() {
    return this.total ?? 0;
  }
  item(i) {
    return this.pages.get(Math.floor(i / PAGE))?.[i % PAGE];
  }
  ensure(from, to) {
    for (let p = Math.floor(from / PAGE); p <= Math.floor((to - 1) / PAGE); p++) this.load(p);
  }
  async load(p) {
    if (this.pages.has(p) || this.loading.has(p) || this.failed.has(p)) return;
    this.loading.add(p);
    try {
      const w = await api.listWindow({q: this.q, offset: p * PAGE, limit: PAGE});
      if (w.windowed) {
        this.pages.set(p, w.items);
      } else {
        for (let k = 0; k * PAGE < w.items.length; k++) {
          this.pages.set(k, w.items.slice(k * PAGE, (k + 1) * PAGE));
        }
      }
      this.total = w.total;
      this.error = null;
    } catch (e) {
      this.failed.add(p);
      this.error = e;
    } finally {
      this.loading.delete(p);
    }
    this.onChange(this);
  }
  describe() {
    if (this.error) return `Could not load the list: ${this.error.message}`;
    if (this.total === null) return 'Loading…';
    return this.q ? plural(this.total, 'match', 'matches') :
                    plural(this.total, 'memory', 'memories');
  }
}

// The memories of one type: the service cannot filter by type, so the
// whole list (or search result) is read in large windows and filtered here,
// showing what was found so far.
class TypeSource {
  constructor(q, type, onChange) {
    this.q = q;
    this.type = type;
    this.onChange = onChange;
    this.items = [];
    this.scanned = 0;
    this.total = null;
    this.done = false;
    this.error = null;
    this.stopped = false;
    this.run();
  }
  count() {
    return this.items.length;
  }
  item(i) {
    return this.items[i];
  }
  ensure() {}
  stop() {
    this.stopped = true;
  }
  async run() {
    try {
      for (let offset = 0; !this.stopped; offset += SCAN_PAGE) {
        const w = await api.listWindow({q: this.q, offset, limit: SCAN_PAGE});
        if (this.stopped) return;
        for (const m of w.items)
          if ((m.type || '') === this.type) this.items.push(m);
        this.scanned = Math.min(w.total, offset + w.items.length);
        this.total = w.total;
        if (!w.windowed || w.items.length < SCAN_PAGE || offset + SCAN_PAGE >= w.total) break;
        this.onChange(this);
      }
    } catch (e) {
      this.error = e;
    }
    this.done = true;
    if (!this.stopped) this.onChange(this);
  }
  describe() {
    if (this.error) return `Could not load the list: ${this.error.message}`;
    const found = `${plural(this.items.length, 'memory', 'memories')} of type “${this.type}”`;
    if (this.done) return found;
    return `${found}, looked through ${this.scanned.toLocaleString()} of ${
        this.total === null ? '…' : this.total.toLocaleString()}`;
  }
}

// --- The list

let firstListRender = true;

function renderRow(i, m, el) {
  if (!m) {
    el.classList.add('loading');
    $('.row-name', el).textContent = '…';
    return;
  }
  el.href = `#/memories/${enc(m.name)}`;
  el.dataset.name = m.name;
  el.setAttribute('aria-selected', String(m.name === state.open));
  $('.row-name', el).textContent = m.name;
  const type = $('.row-type', el);
  type.textContent = m.type || '';
  type.hidden = !m.type;
  $('.row-time', el).textContent = shortTime(m.mod_time).slice(0, 10);
  $('.row-desc', el).textContent = m.snippet || m.description || m.summary || '';
  noteType(m.type);
  if (firstListRender) {
    firstListRender = false;
    performance.mark('tolmere:first-list');
  }
}

const list = new VirtualList($('#list'), {
  rowHeight: ROW_HEIGHT,
  make: () => {
    const el = clone('t-row');
    el.tabIndex = -1;
    return el;
  },
  render: renderRow,
});

let source = null;

function onSourceChange(changed) {
  if (changed !== source) return;
  $('#list-count').textContent = changed.describe();
  list.update();
}

function loadList({keepScroll = false} = {}) {
  if (source && source.stop) source.stop();
  source = state.type ? new TypeSource(state.q, state.type, onSourceChange) :
                        new WindowSource(state.q, onSourceChange);
  $('#list-count').textContent = source.describe();
  list.setSource(source, {keepScroll});
}

let searchTimer = 0;
$('#search').addEventListener('input', () => {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    const q = $('#search').value.trim();
    if (q === state.q) return;
    state.q = q;
    loadList();
  }, 180);
});
$('#search').addEventListener('keydown', (e) => {
  if (e.key === 'ArrowDown' || e.key === 'Enter') {
    e.preventDefault();
    list.el.focus();
    if (list.cursor < 0) list.move(1);
  } else if (e.key === 'Escape' && e.target.value) {
    e.preventDefault();
    e.target.value = '';
    e.target.dispatchEvent(new Event('input'));
  }
});
$('#type-filter').addEventListener('change', (e) => {
  state.type = e.target.value;
  loadList();
});
list.el.addEventListener('keydown', (e) => {
  if (e.key === 'Enter') {
    const m = list.cursorItem();
    if (m) {
      e.preventDefault();
      location.hash = `#/memories/${enc(m.name)}`;
    }
  }
});

// --- Memory detail: view, versions, similar

let detailSeq = 0;

function setDetail(el, {open = true} = {}) {
  const detail = $('#detail');
  detail.replaceChildren(el);
  $('#memories-view').classList.toggle('has-detail', open);
  state.editor = null;
}

function highlight(name) {
  state.open = name;
  list.update(true);
}

function showEmpty() {
  ++detailSeq;
  highlight(null);
  setDetail(clone('t-empty'), {open: false});
}

async function openMemory(name) {
  const seq = ++detailSeq;
  highlight(name);
  const view = clone('t-memory');
  $('.m-name', view).textContent = name;
  $('.m-body', view).textContent = 'Loading…';
  $('.similar', view).hidden = true;
  setDetail(view);
  let got;
  try {
    got = await api.getMemory(name);
  } catch (e) {
    if (seq !== detailSeq) return;
    $('.m-body', view).textContent =
        e.status === 404 ? `There is no memory named “${name}”.` : e.message;
    for (const b of view.querySelectorAll('[data-action="edit"], [data-action="delete"]')) {
      b.hidden = true;
    }
    const current = {name, memory: null, etag: null};
    $('[data-action="versions"]', view).onclick = () => toggleVersions(view, current);
    if (e.status === 404) toggleVersions(view, current);
    return;
  }
  if (seq !== detailSeq) return;
  const current = {name, memory: got.memory, etag: got.etag};
  const m = got.memory;
  $('.m-desc', view).textContent = m.description;
  $('.m-type', view).textContent = m.type || 'no type';
  $('.m-time', view).textContent = `changed ${shortTime(m.mod_time)}`;
  setRendered($('.m-body', view), m.html);
  $('[data-action="edit"]', view).onclick = () => (location.hash = `#/memories/${enc(name)}/edit`);
  $('[data-action="versions"]', view).onclick = () => toggleVersions(view, current);
  $('[data-action="delete"]', view).onclick = () => removeMemory(name);
  showConflicts(view, name, m);
  loadSimilar(view, m, seq);
}

// The copies a file-sync engine left beside the memory, and the ways to
// settle them.
function showConflicts(view, name, m) {
  $('.merge-markers', view).hidden = !m.merge_markers;
  const copies = m.conflicts || [];
  const section = $('.conflicts', view);
  section.hidden = copies.length === 0;
  if (!copies.length) return;
  const list = $('.conflict-list', section);
  list.replaceChildren();
  const settle = async (how, done) => {
    try {
      await api.resolveConflict(name, how);
      notify(done);
      loadList({keepScroll: true});
      openMemory(name);
    } catch (e) {
      notify(e.message, true);
    }
  };
  for (const copy of copies) {
    const li = document.createElement('li');
    li.className = 'conflict';
    const link = document.createElement('a');
    link.href = `#/memories/${enc(copy.replace(/\.md$/, ''))}`;
    link.textContent = copy;
    const keep = document.createElement('button');
    keep.type = 'button';
    keep.textContent = 'Keep this text';
    keep.onclick = () => settle({action: 'keep', keep: copy}, 'Kept the copy’s text');
    li.append(link, ' ', keep);
    list.append(li);
  }
  $('[data-action="merge"]', section).onclick = () =>
    settle({action: 'merge'}, 'Merged the copies in');
  $('[data-action="discard"]', section).onclick = async () => {
    if (await confirmDialog('Discard the copies? Their text stays among the versions.', 'Discard')) {
      settle({action: 'discard'}, 'Discarded the copies');
    }
  };
}

async function removeMemory(name) {
  const ok = await confirmDialog(
      `Delete the memory “${name}”? Its last text stays among its versions.`,
  );
  if (!ok) return;
  try {
    await api.deleteMemory(name);
  } catch (e) {
    notify(`Could not delete “${name}”: ${e.message}`, true);
    return;
  }
  notify(`Deleted “${name}”.`);
  loadList({keepScroll: true});
  location.hash = '#/memories';
}

async function toggleVersions(view, current) {
  const section = $('.versions', view);
  if (!section.hidden) {
    section.hidden = true;
    return;
  }
  section.hidden = false;
  const ul = $('.version-list', section);
  ul.replaceChildren();
  let found = [];
  try {
    found = await api.versions(current.name);
  } catch (e) {
    if (e.status !== 404) notify(`Could not list versions: ${e.message}`, true);
  }
  $('.versions-none', section).hidden = found.length > 0;
  for (const v of found) {
    const li = clone('t-version');
    $('.v-time', li).textContent = shortTime(v.mod_time);
    $('.v-size', li).textContent = plural(v.size, 'byte', 'bytes');
    $('.v-desc', li).textContent = v.description;
    $('[data-action="show"]', li).onclick = () => showVersion(section, current, v);
    $('[data-action="restore"]', li).onclick = () => restoreVersion(current, v);
    ul.append(li);
  }
}

async function showVersion(section, current, v) {
  const preview = $('.version-preview', section);
  preview.hidden = false;
  $('.version-title', preview).textContent = `The text as it was on ${shortTime(v.mod_time)}:`;
  try {
    setRendered($('.version-body', preview), (await api.version(current.name, v.version)).html);
  } catch (e) {
    $('.version-body', preview).textContent = e.message;
  }
}

async function restoreVersion(current, v) {
  const ok = await confirmDialog(
      `Restore “${current.name}” as it was on ${
          shortTime(v.mod_time)}? The current text is kept as a version.`,
      'Restore',
      false,
  );
  if (!ok) return;
  try {
    const old = await api.version(current.name, v.version);
    await api.saveMemory({...old, name: current.name}, current.etag);
  } catch (e) {
    if (e.status === 412) {
      notify(
          'Someone else changed this memory meanwhile, so nothing was restored. This is its text now.',
          true);
    } else {
      notify(`Could not restore: ${e.message}`, true);
    }
    openMemory(current.name);
    return;
  }
  notify(`Restored the version of ${shortTime(v.mod_time)}.`);
  loadList({keepScroll: true});
  openMemory(current.name);
}

async function loadSimilar(view, m, seq) {
  let found;
  try {
    found = await api.similar(`${m.name} ${m.description}`.trim());
  } catch {
    return;
  }
  if (seq !== detailSeq) return;
  const others = found.filter((s) => s.name.replace(/\.md$/, '') !== m.name);
  const section = $('.similar', view);
  section.hidden = false;
  $('.similar-none', section).hidden = others.length > 0;
  const ul = $('.similar-list', section);
  for (const s of others) {
    const name = s.name.replace(/\.md$/, '');
    const li = clone('t-similar');
    const a = $('.s-name', li);
    a.textContent = name;
    a.href = `#/memories/${enc(name)}`;
    $('.s-score', li).textContent = `score ${s.score.toFixed(2)}`;
    $('.s-desc', li).textContent = s.description;
    $('.s-summary', li).textContent = s.summary;
    $('[data-action="merge"]', li).onclick = () =>
        (location.hash = `#/memories/${enc(m.name)}/merge/${enc(name)}`);
    ul.append(li);
  }
}

// --- Memory editor: new, edit, merge

// name null: a new memory. mergeFrom: another memory whose text is added to
// this one; once saved, the other is deleted (after asking).
async function openEditor(name, mergeFrom = null) {
  const seq = ++detailSeq;
  highlight(name);
  const form = clone('t-editor');
  const f = form.elements;
  setDetail(form);
  const editor = {form, dirty: false, etag: null};
  state.editor = editor;
  $('.back', form).href = name ? `#/memories/${enc(name)}` : '#/memories';
  const datalist = $('#type-options', form);
  for (const t of typesSeen) {
    const option = document.createElement('option');
    option.value = t;
    datalist.append(option);
  }
  const error = $('.e-error', form);
  const showError = (text) => {
    error.textContent = text;
    error.hidden = !text;
  };

  if (name === null) {
    $('.e-title', form).textContent = 'New memory';
    f.name.focus();
  } else {
    $('.e-title', form).textContent =
        mergeFrom ? `Merge “${mergeFrom}” into “${name}”` : `Edit “${name}”`;
    f.name.value = name;
    f.name.readOnly = true;
    form.setAttribute('aria-busy', 'true');
    try {
      const got = await api.getMemory(name);
      let content = got.memory.content;
      if (mergeFrom) {
        const other = (await api.getMemory(mergeFrom)).memory;
        content = `${content.trimEnd()}\n\n${other.content.trimStart()}`;
      }
      if (seq !== detailSeq) return;
      editor.etag = got.etag;
      f.description.value = got.memory.description;
      f.type.value = got.memory.type;
      f.content.value = content;
      editor.dirty = Boolean(mergeFrom);
    } catch (e) {
      if (seq !== detailSeq) return;
      showError(e.message);
      form.querySelector('[type="submit"]').disabled = true;
      return;
    } finally {
      form.removeAttribute('aria-busy');
    }
    if (mergeFrom) {
      showError('');
      const note = document.createElement('p');
      note.className = 'muted small';
      note.textContent = `Edit the combined text. Saving updates “${
          name}” and then offers to delete “${mergeFrom}”.`;
      $('.e-title', form).after(note);
    }
    f.content.focus();
  }

  form.addEventListener('input', () => (editor.dirty = true));
  const conflict = $('.conflict', form);

  const save = async () => {
    const memory = {
      name: f.name.value.trim(),
      description: f.description.value.trim(),
      type: f.type.value.trim(),
      content: f.content.value,
    };
    if (!memory.name) {
      showError('A memory needs a name.');
      return;
    }
    showError('');
    const submit = form.querySelector('[type="submit"]');
    submit.disabled = true;
    try {
      editor.etag = await api.saveMemory(memory, name === null ? null : editor.etag);
    } catch (e) {
      submit.disabled = false;
      if (e.status === 412 && name !== null)
        showConflict(memory.name);
      else if (e.status === 412)
        showError(`A memory named “${memory.name}” already exists. Choose another name.`);
      else
        showError(`Not saved: ${e.message}`);
      return;
    }
    editor.dirty = false;
    if (mergeFrom && (await confirmDialog(`“${name}” is saved. Delete “${mergeFrom}” now?`))) {
      try {
        await api.deleteMemory(mergeFrom);
      } catch (e) {
        notify(`Could not delete “${mergeFrom}”: ${e.message}`, true);
      }
    }
    notify(`Saved “${memory.name}”.`);
    loadList({keepScroll: true});
    const target = `#/memories/${enc(memory.name)}`;
    if (location.hash === target)
      openMemory(memory.name);
    else
      location.hash = target;
  };

  // Someone else wrote (or deleted) the memory since it was read: nothing
  // was saved. Show what is there now; the person chooses.
  const showConflict = async (memoryName) => {
    conflict.hidden = false;
    let theirs = null;
    try {
      theirs = await api.getMemory(memoryName);
    } catch (e) {
      if (e.status !== 404) showError(e.message);
    }
    $('.conflict-text', conflict).textContent = theirs ?
        'Someone else changed this memory after you opened it, so nothing was saved. Your text is still in the editor; theirs is below.' :
        'Someone else deleted this memory after you opened it, so nothing was saved. Your text is still in the editor.';
    setRendered($('.conflict-theirs', conflict), theirs ? theirs.memory.html : '');
    const useTheirs = $('[data-action="theirs"]', conflict);
    useTheirs.hidden = !theirs;
    useTheirs.onclick = () => {
      f.description.value = theirs.memory.description;
      f.type.value = theirs.memory.type;
      f.content.value = theirs.memory.content;
      editor.etag = theirs.etag;
      editor.dirty = false;
      conflict.hidden = true;
    };
    $('[data-action="overwrite"]', conflict).onclick = () => {
      // A deleted memory is written again only if it is still absent.
      editor.etag = theirs ? theirs.etag : null;
      if (!theirs) name = null;
      conflict.hidden = true;
      save();
    };
    conflict.scrollIntoView({block: 'nearest'});
  };

  form.addEventListener('submit', (e) => {
    e.preventDefault();
    save();
  });
  editor.cancel = async () => {
    if (editor.dirty && !(await confirmDialog('Discard your changes?', 'Discard'))) return;
    editor.dirty = false;
    location.hash = name ? `#/memories/${enc(name)}` : '#/memories';
  };
  $('[data-action="cancel"]', form).onclick = () => editor.cancel();
  state.editor = editor;
}

// --- Persona

async function loadPersona() {
  const body = $('#persona-body');
  $('#persona-form').hidden = true;
  body.hidden = false;
  try {
    state.persona = await api.soul();
    setRendered(body, state.persona.html);
  } catch (e) {
    body.textContent = `Could not read the persona: ${e.message}`;
  }
}

function editPersona() {
  if (!state.persona) return;
  $('#persona-body').hidden = true;
  $('#persona-form').hidden = false;
  const text = $('#persona-content');
  text.value = state.persona.content;
  text.focus();
}

$('#persona-edit').onclick = editPersona;
$('#persona-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  try {
    await api.saveSoul($('#persona-content').value);
  } catch (err) {
    notify(`Persona not saved: ${err.message}`, true);
    return;
  }
  notify('Persona saved.');
  loadPersona();
});
$('#persona-form [data-action="cancel"]').onclick = loadPersona;

// --- Journal

let journalSeq = 0;

function shiftDate(date, days) {
  const [y, m, d] = date.split('-').map(Number);
  return new Date(Date.UTC(y, m - 1, d + days)).toISOString().slice(0, 10);
}

async function loadJournal(date) {
  const seq = ++journalSeq;
  const body = $('#journal-body');
  try {
    const day = await api.journal(date);
    if (seq !== journalSeq) return;
    if (!date) state.journalToday = day.date;
    state.journalDate = day.date;
    $('#journal-date').value = day.date;
    $('#journal-next').disabled = Boolean(state.journalToday && day.date >= state.journalToday);
    setRendered(body, day.html);
  } catch (e) {
    if (seq === journalSeq) body.textContent = `Could not read the journal: ${e.message}`;
  }
}

function journalStep(days) {
  if (state.journalDate) location.hash = `#/journal/${shiftDate(state.journalDate, days)}`;
}
$('#journal-prev').onclick = () => journalStep(-1);
$('#journal-next').onclick = () => journalStep(1);
$('#journal-today').onclick = () => (location.hash = '#/journal');
$('#journal-date').addEventListener('change', (e) => {
  if (e.target.value) location.hash = `#/journal/${e.target.value}`;
});

// --- Index

async function loadIndex() {
  const count = $('#index-count');
  const total = $('#index-total');
  count.textContent = '…';
  total.textContent = '…';
  api.indexCount().then(
      (n) => (count.textContent = n.toLocaleString()),
      (e) => (count.textContent = e.message),
  );
  api.listWindow({limit: 1})
      .then(
          (w) => (total.textContent = w.total.toLocaleString()),
          (e) => (total.textContent = e.message),
      );
}

$('#index-rebuild').onclick = async (e) => {
  const button = e.currentTarget;
  button.disabled = true;
  try {
    await api.rebuildIndex();
    notify('Index rebuilt.');
  } catch (err) {
    notify(`Could not rebuild the index: ${err.message}`, true);
  }
  button.disabled = false;
  loadIndex();
};

// --- Routes: #/memories[/NAME[/edit | /merge/OTHER]], #/new, #/persona,
// #/journal[/DATE], #/index

let listStarted = false;

function showView(view) {
  state.view = view;
  for (const section of document.querySelectorAll('main > .view')) {
    section.hidden = section.dataset.view !== view;
  }
  for (const a of document.querySelectorAll('nav a')) {
    if (a.dataset.tab === view)
      a.setAttribute('aria-current', 'page');
    else
      a.removeAttribute('aria-current');
  }
  if (view === 'memories' && !listStarted) {
    listStarted = true;
    loadList();
  }
}

function route() {
  const parts = location.hash.replace(/^#\/?/, '').split('/').map(safeDecode);
  switch (parts[0]) {
    case 'memories':
      showView('memories');
      if (!parts[1])
        showEmpty();
      else if (parts[2] === 'edit')
        openEditor(parts[1]);
      else if (parts[2] === 'merge' && parts[3])
        openEditor(parts[1], parts[3]);
      else
        openMemory(parts[1]);
      break;
    case 'new':
      showView('memories');
      openEditor(null);
      break;
    case 'persona':
      showView('persona');
      loadPersona();
      break;
    case 'journal':
      showView('journal');
      loadJournal(parts[1] || '');
      break;
    case 'index':
      showView('index');
      loadIndex();
      break;
    default:
      location.replace('#/memories');
  }
}

window.addEventListener('hashchange', route);
window.addEventListener('beforeunload', (e) => {
  if (state.editor?.dirty) e.preventDefault();
});

// --- Keys

function isTyping(target) {
  return Boolean(target.closest('input, textarea, select'));
}

document.addEventListener('keydown', (e) => {
  if (e.defaultPrevented || document.querySelector('dialog[open]')) return;
  const editorForm = e.target.closest('form.editor');
  if ((e.ctrlKey || e.metaKey) && editorForm && (e.key === 'Enter' || e.key === 's')) {
    e.preventDefault();
    editorForm.requestSubmit();
    return;
  }
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  if (e.key === 'Escape') {
    // Escape's own default would close the confirmation it may open.
    e.preventDefault();
    if (state.view === 'memories' && state.editor)
      state.editor.cancel();
    else if (state.view === 'persona' && !$('#persona-form').hidden)
      loadPersona();
    else if (isTyping(e.target))
      e.target.blur();
    return;
  }
  if (isTyping(e.target)) return;
  switch (e.key) {
    case '/':
      e.preventDefault();
      if (state.view !== 'memories') location.hash = '#/memories';
      $('#search').focus();
      $('#search').select();
      break;
    case 'n':
      location.hash = '#/new';
      break;
    case 'e':
      if (state.view === 'persona')
        editPersona();
      else if (state.view === 'memories' && state.open && !state.editor) {
        location.hash = `#/memories/${enc(state.open)}/edit`;
      }
      break;
    case 'j':
    case 'k':
      if (state.view === 'memories') {
        list.el.focus();
        list.move(e.key === 'j' ? 1 : -1);
      }
      break;
    case 'ArrowDown':
    case 'ArrowUp':
      if (document.activeElement === list.el) {
        e.preventDefault();
        list.move(e.key === 'ArrowDown' ? 1 : -1);
      }
      break;
    case 'ArrowLeft':
    case 'ArrowRight':
      if (state.view === 'journal') journalStep(e.key === 'ArrowLeft' ? -1 : 1);
      break;
  }
});

route();
