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
  open: null,     // the name of the memory shown or edited
  editor: null,   // the open memory editor: { form, cancel(), dirty }
  persona: null,  // the persona as last read
  journalToday: null,
  detailSeq: 0,  // counts what the detail pane was asked to show
};

// --- Small helpers

export function clone(id) {
  return document.getElementById(id).content.firstElementChild.cloneNode(true);
}

export function plural(n, one, many) {
  return `${n.toLocaleString()} ${n === 1 ? one : many}`;
}

// "2026-01-02T03:04:05+01:00" as "2026-01-02 03:04", the service's own clock.
export function shortTime(t) {
  return t ? t.slice(0, 16).replace('T', ' ') : '';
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
