// The list of memories: windows of the list or of a ranked search, or one
// type's memories, in a virtual list; the search box and the type filter.
import * as api from '/ui/api.js';
import {$, clone, enc, fullTime, noteType, plural, relativeTime, state} from '/ui/state.js';
import {VirtualList} from '/ui/vlist.js';

const ROW_HEIGHT = 58;
const PAGE = 100;
const SCAN_PAGE = 1000;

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

// The memories of one type, or in order of their last change: the service
// can do neither, so the whole list (or search result) is read in large
// windows and filtered and ordered here, showing what was found so far.
class ScanSource {
  constructor(q, type, sort, onChange) {
    this.q = q;
    this.type = type;
    this.sort = sort;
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
  // Shows the memories of the whole list read last at once (when there is
  // no query), and those read now once they are all in.
  async run() {
    const stale = !this.q && catalogue;
    if (stale) {
      this.add(this.items, catalogue);
      this.total = catalogue.length;
      this.done = true;
    }
    const found = stale ? [] : this.items;
    const all = [];  // every memory read, for the catalogue
    try {
      for (let offset = 0; !this.stopped; offset += SCAN_PAGE) {
        const w = await api.listWindow({q: this.q, offset, limit: SCAN_PAGE});
        if (this.stopped) return;
        if (!this.q) all.push(...w.items);
        this.add(found, w.items);
        this.total = w.total;
        this.scanned = Math.min(w.total, offset + w.items.length);
        if (!w.windowed || w.items.length < SCAN_PAGE || offset + SCAN_PAGE >= w.total) break;
        if (!stale) this.onChange(this);
      }
      if (!this.q) setCatalogue(all);
    } catch (e) {
      if (!stale) this.error = e;
    }
    if (this.stopped) return;
    this.items = found;
    this.done = true;
    this.onChange(this);
  }
  // Adds the memories of items that pass the filter to into, in order.
  add(into, items) {
    for (const m of items) {
      if (!this.type || (m.type || '') === this.type) into.push(m);
    }
    if (this.sort === 'recent') {
      into.sort((a, b) => (b.mod_time || '').localeCompare(a.mod_time || ''));
    }
  }
  describe() {
    if (this.error) return `Could not load the list: ${this.error.message}`;
    const n = this.items.length;
    let found =
        this.q && !this.type ? plural(n, 'match', 'matches') : plural(n, 'memory', 'memories');
    if (this.type) found += ` of type “${this.type}”`;
    if (this.done) return found;
    return `${found}, looked through ${this.scanned.toLocaleString()} of ${
        this.total === null ? '…' : this.total.toLocaleString()}`;
  }
}

// The whole list in summary form, read in large windows after the first
// rows are on screen and again after each change made here (or when the
// type filter is opened): it counts the memories of each type, and once
// read the type filter and the order by change need no more requests.
let catalogue = null;
let catalogueSeq = 0;
async function loadCatalogue() {
  const seq = ++catalogueSeq;
  const all = [];
  try {
    for (let offset = 0;; offset += SCAN_PAGE) {
      const w = await api.listWindow({offset, limit: SCAN_PAGE});
      if (seq !== catalogueSeq) return;
      all.push(...w.items);
      if (!w.windowed || w.items.length < SCAN_PAGE || offset + SCAN_PAGE >= w.total) break;
    }
  } catch {
    return;
  }
  setCatalogue(all);
}

function setCatalogue(all) {
  catalogue = all;
  const counts = new Map();
  for (const m of all) counts.set(m.type || '', (counts.get(m.type || '') || 0) + 1);
  for (const type of counts.keys()) noteType(type);
  for (const option of $('#type-filter').options) {
    if (option.value) option.textContent = `${option.value} (${counts.get(option.value) || 0})`;
  }
}

// --- The list

let firstListRender = true;

// Puts text into el with the words of the query q marked.
function markTerms(el, text, q) {
  const words = q.toLowerCase().split(/\s+/).filter((w) => w.length > 1);
  if (!words.length) {
    el.textContent = text;
    return;
  }
  const pattern = new RegExp(
      `(${words.map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('|')})`, 'giu');
  el.replaceChildren();
  text.split(pattern).forEach((part, i) => {
    if (i % 2) {
      const mark = document.createElement('mark');
      mark.textContent = part;
      el.append(mark);
    } else if (part) {
      el.append(part);
    }
  });
}

function renderRow(i, m, el) {
  if (!m) {
    el.classList.add('loading');
    $('.row-name', el).textContent = '…';
    return;
  }
  el.href = `#/memories/${enc(m.name)}`;
  el.dataset.name = m.name;
  const picked = state.picked?.has(m.name);
  el.setAttribute('aria-selected', String(state.picked ? picked : m.name === state.open));
  el.classList.toggle('picked', Boolean(picked));
  $('.row-name', el).textContent = m.name;
  const type = $('.row-type', el);
  type.textContent = m.type || '';
  type.hidden = !m.type;
  const time = $('.row-time', el);
  time.textContent = relativeTime(m.mod_time);
  time.title = fullTime(m.mod_time);
  markTerms($('.row-desc', el), m.snippet || m.description || m.summary || '', state.q);
  noteType(m.type);
  if (firstListRender) {
    firstListRender = false;
    performance.mark('tolmere:first-list');
  }
}

export const list = new VirtualList($('#list'), {
  rowHeight: ROW_HEIGHT,
  make: () => {
    const el = clone('t-row');
    el.tabIndex = -1;
    return el;
  },
  render: renderRow,
});

let source = null;
let typesCounted = false;
let countPending = false;

function onSourceChange(changed) {
  if (changed !== source) return;
  if (countPending) {
    countPending = false;
    setTimeout(loadCatalogue, 0);
  }
  $('#list-count').textContent = changed.describe();
  list.update();
}

// keepScroll: the same list after a change (the type counts are counted
// again).
export function loadList({keepScroll = false} = {}) {
  if (source && source.stop) source.stop();
  source = state.type || state.sort === 'recent' ?
      new ScanSource(state.q, state.type, state.sort, onSourceChange) :
      new WindowSource(state.q, onSourceChange);
  if (keepScroll) catalogue = null;
  if (keepScroll || !typesCounted) {
    // Once the first rows are in, so as not to delay them.
    typesCounted = true;
    countPending = true;
  }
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
$('#type-filter').addEventListener('focus', () => loadCatalogue());
$('#type-filter').addEventListener('change', (e) => {
  state.type = e.target.value;
  loadList();
});
$('#sort').addEventListener('change', (e) => {
  state.sort = e.target.value;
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
