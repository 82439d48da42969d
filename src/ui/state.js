// What every view of the page shares: its state and small helpers for the
// document. Memory text reaches the document only as textContent, except the
// service's own rendering of the Markdown (format=html: raw HTML dropped,
// unsafe links emptied), which setRendered inserts.

export const $ = (selector, root = document) => root.querySelector(selector);
export const enc = encodeURIComponent;
const KNOWN_TYPES = ['user', 'feedback', 'project', 'reference'];

export const state = {
  view: '',
  q: '',
  type: '',
  tag: '',  // the list's filters: '' for any
  project: '',
  source: '',
  open: null,     // the name of the memory shown or edited
  editor: null,   // the open memory editor: { form, cancel(), dirty }
  persona: null,  // the persona as last read
  journalToday: null,
  detailSeq: 0,         // counts what the detail pane was asked to show
  sort: 'name',         // the list's order: 'name' or 'recent'
  personaEditor: null,  // the open persona editor: { dirty }
  picked: null,         // while selecting several memories: the Set of their names
  focusNext: false,     // the next memory shown takes the focus (after a save)
};

// Whether an open editor holds text that is not saved.
export function hasUnsavedText() {
  return Boolean(state.editor?.dirty || state.personaEditor?.dirty);
}

// --- Small helpers

export function clone(id) {
  return document.getElementById(id).content.firstElementChild.cloneNode(true);
}

// A count grouped by thousands as the page's English writes it ("10,000").
// Not toLocaleString(): the browser's number formatting costs some 10 ms
// the first time it is used, on the way to the list's first rows.
export function formatCount(n) {
  return String(n).replace(/\B(?=(\d{3})+$)/g, ',');
}

export function plural(n, one, many) {
  return `${formatCount(n)} ${n === 1 ? one : many}`;
}

// "2026-01-02T03:04:05+01:00" as "2026-01-02 03:04:05", the service's own
// clock.
export function fullTime(t) {
  return t ? t.slice(0, 19).replace('T', ' ') : '';
}

// How long ago t was: "just now", "5 min ago", "3 h ago", "2 days ago",
// else the date.
export function relativeTime(t, now = Date.now()) {
  const when = Date.parse(t);
  if (!t || Number.isNaN(when)) return '';
  const s = Math.max(0, Math.round((now - when) / 1000));
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  if (s < 30 * 86400) return plural(Math.floor(s / 86400), 'day ago', 'days ago');
  return t.slice(0, 10);
}

export function safeDecode(s) {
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
export function setRendered(el, html) {
  el.innerHTML = html || '';
  for (const a of el.querySelectorAll('a[href]')) {
    const href = a.getAttribute('href');
    if (!href) {
      a.removeAttribute('href');
      continue;
    }
    if (href.startsWith('#')) {
      // Footnotes: within the text, not a route of the page.
      a.onclick = (e) => {
        e.preventDefault();
        el.querySelector(`[id="${CSS.escape(href.slice(1))}"]`)?.scrollIntoView({block: 'center'});
      };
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
  // Each block finds its own direction (Arabic or Hebrew right to left).
  for (const block of el.querySelectorAll(
           'p, li, h1, h2, h3, h4, h5, h6, td, th, blockquote, dt, dd')) {
    block.dir = 'auto';
  }
  // Wide tables scroll sideways in a region the keyboard can reach.
  let tables = 0;
  for (const table of el.querySelectorAll('table')) {
    const wrap = document.createElement('div');
    wrap.className = 'table-wrap';
    wrap.tabIndex = 0;
    wrap.setAttribute('role', 'region');
    wrap.setAttribute('aria-label', `Table ${++tables}`);
    table.replaceWith(wrap);
    wrap.append(table);
  }
  // Code blocks: a region the keyboard can reach, with a copy button.
  let blocks = 0;
  for (const pre of el.querySelectorAll('pre')) {
    const label = `Code ${++blocks}`;
    pre.tabIndex = 0;
    pre.setAttribute('role', 'region');
    pre.setAttribute('aria-label', label);
    const wrap = document.createElement('div');
    wrap.className = 'code-wrap';
    const copy = document.createElement('button');
    copy.type = 'button';
    copy.className = 'copy-code small';
    copy.textContent = 'Copy';
    copy.setAttribute('aria-label', `Copy ${label.toLowerCase()}`);
    copy.onclick = () => copyText(pre.textContent, 'Code copied.');
    pre.replaceWith(wrap);
    wrap.append(copy, pre);
  }
  // Task list items: the box on the line of its text, named by it.
  for (const box of el.querySelectorAll('li > input[type="checkbox"]')) {
    const li = box.parentElement;
    const first = box.nextElementSibling;
    if (first?.tagName === 'P') first.prepend(box, ' ');
    box.setAttribute('aria-label', li.textContent.trim().slice(0, 120) || 'Task');
  }
}

// Puts text on the clipboard and says so. Where the clipboard API is
// missing (a page served over plain HTTP to another machine is not a
// secure context), the text is copied from a selection.
export async function copyText(text, done) {
  try {
    if (navigator.clipboard) {
      await navigator.clipboard.writeText(text);
    } else {
      const area = document.createElement('textarea');
      area.value = text;
      area.className = 'visually-hidden';
      document.body.append(area);
      area.select();
      const ok = document.execCommand('copy');
      area.remove();
      if (!ok) throw new Error('no clipboard');
    }
    notify(done);
  } catch {
    notify('Could not copy: the browser refused the clipboard.', true);
  }
}

let noticeTimer = 0;
export function notify(text, isError = false) {
  const el = $('#notice');
  el.textContent = text;
  el.classList.toggle('error', isError);
  el.hidden = false;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => (el.hidden = true), isError ? 8000 : 4000);
}

// Resolves true when the person confirms.
export function confirmDialog(text, okLabel = 'Delete', danger = true) {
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

export const typesSeen = new Set();
export function noteType(type) {
  if (!type || typesSeen.has(type)) return;
  typesSeen.add(type);
  const option = document.createElement('option');
  option.value = type;
  option.textContent = type;
  $('#type-filter').append(option);
}
KNOWN_TYPES.forEach(noteType);
