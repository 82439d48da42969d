// The list of memories: windows of the list or of a ranked search, filtered
// and ordered by the service, in a virtual list; the search box, the
// filters with their counts and the order.
import * as api from '/ui/api.js';
import {$, clone, enc, fullTime, noteType, plural, relativeTime, state} from '/ui/state.js';
import {VirtualList} from '/ui/vlist.js';

const ROW_HEIGHT = 58;
const PAGE = 100;

// --- The list source

// The list's query: the search words, the filters and the order, all done
// by the service.
function currentQuery() {
  const {q, type, tag, project, source, sort} = state;
  return {q, type, tag, project, source, sort};
}

// The list's first window as the service put it into the page (GET /ui:
// the list as it opens, no search, no filter, by name, PAGE summaries), for
// the first list alone; null when the page holds none.
function takeFirstWindow(query) {
  const el = document.getElementById('first-window');
  if (!el) return null;
  el.remove();
  const {q, type, tag, project, source, sort} = query;
  if (q || type || tag || project || source || sort !== 'name') return null;
  try {
    const w = JSON.parse(el.textContent);
    if (Array.isArray(w.items) && Number.isInteger(w.total)) return w;
  } catch {
    // Read from the service instead.
  }
  return null;
}

// Windows of the list or of a ranked search, loaded as they come into view.
class WindowSource {
  constructor(query, onChange) {
    this.query = query;
    this.onChange = onChange;
    this.pages = new Map();
    this.loading = new Set();
    this.failed = new Set();
    this.total = null;
    this.error = null;
    const first = takeFirstWindow(query);
    if (first) {
      // Shown at once; read again, since the memories may have changed
      // since the page was served.
      this.pages.set(0, first.items);
      this.total = first.total;
      queueMicrotask(() => this.onChange(this));
      this.load(0, {again: true});
    } else {
      this.load(0);
    }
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
  // again: read a window already shown; its rows change only where its
  // items did.
  async load(p, {again = false} = {}) {
    if (!again && (this.pages.has(p) || this.loading.has(p) || this.failed.has(p))) return;
    this.loading.add(p);
    try {
      const w = await api.listWindow({...this.query, offset: p * PAGE, limit: PAGE});
      if (again && w.windowed && w.total === this.total &&
          JSON.stringify(w.items) === JSON.stringify(this.pages.get(p))) {
        return;
      }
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
    const {q, type, tag, project, source} = this.query;
    const n = this.total;
    let found = q && !(type || tag || project || source) ? plural(n, 'match', 'matches') :
                                                           plural(n, 'memory', 'memories');
    if (type) found += ` of type “${type}”`;
    if (tag) found += ` tagged “${tag}”`;
    if (project) found += ` of project “${project}”`;
    if (source) found += ` written by “${source}”`;
    return found;
  }
}

// --- Facets: each filter offers the values of the memories found, with
// their counts (a value's own filter left out of its counts).

const FACETS = [
  {key: 'type', select: '#type-filter', all: 'All types'},
  {key: 'tag', select: '#tag-filter', all: 'All tags'},
  {key: 'project', select: '#project-filter', all: 'All projects'},
  {key: 'source', select: '#source-filter', all: 'Any writer'},
];

let facetsSeq = 0;
async function loadFacets() {
  const seq = ++facetsSeq;
  let facets;
  try {
    facets = await api.facets(currentQuery());
  } catch {
    return;
  }
  if (seq !== facetsSeq) return;
  for (const {key, select, all} of FACETS) {
    const counts = facets[key] || {};
    const el = $(select);
    if (key === 'type') {
      for (const type of Object.keys(counts)) noteType(type);
      for (const option of el.options) {
        if (option.value) option.textContent = `${option.value} (${counts[option.value] || 0})`;
      }
      continue;
    }
    const chosen = state[key];
    const values = Object.keys(counts).filter((v) => v);
    if (chosen && !values.includes(chosen)) values.push(chosen);
    const options = [new Option(all, '')];
    for (const v of values) options.push(new Option(`${v} (${counts[v] || 0})`, v));
    el.replaceChildren(...options);
    el.value = chosen;
    el.hidden = values.length === 0;
  }
  $('#list-filters').hidden = FACETS.every(({key, select}) => key === 'type' || $(select).hidden);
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
let facetsPending = false;
let shown = null;
// Resolves when the list first shows what it read (or failed to read).
export const listShown = new Promise((resolve) => (shown = resolve));

function onSourceChange(changed) {
  if (changed !== source) return;
  $('#list-count').textContent = changed.describe();
  list.update();
  if (facetsPending) {
    // Once the first rows are in, so as not to delay them.
    facetsPending = false;
    performance.mark('tolmere:list-shown');
    shown();
    loadFacets();
  }
}

// keepScroll: the same list after a change (the counts are read again).
export function loadList({keepScroll = false} = {}) {
  source = new WindowSource(currentQuery(), onSourceChange);
  facetsPending = true;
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
  }, 120);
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
for (const {key, select} of FACETS) {
  $(select).addEventListener('change', (e) => {
    state[key] = e.target.value;
    loadList();
  });
}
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
