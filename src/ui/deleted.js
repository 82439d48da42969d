// Recently deleted memories: each one's last text is kept among its
// versions, and Restore writes it back (never over a memory that has been
// created under that name since).
import * as api from '/ui/api.js';
import {loadList} from '/ui/list.js';
import {highlight, setDetail} from '/ui/memory.js';
import {$, clone, enc, fullTime, notify, relativeTime, state} from '/ui/state.js';

// A version id ("2026-12-15T12:21:30.123456789Z") is the UTC moment the
// memory was deleted.
function deletedAt(id) {
  return id.replace(/\.\d+Z$/, 'Z');
}

export async function showDeleted() {
  const seq = ++state.detailSeq;
  highlight(null);
  const view = clone('t-deleted');
  setDetail(view);
  const ul = $('.deleted-list', view);
  let found;
  try {
    found = await api.deleted();
  } catch (e) {
    if (seq === state.detailSeq) $('.deleted-none', view).textContent = e.message;
    return;
  }
  if (seq !== state.detailSeq) return;
  $('.deleted-none', view).hidden = found.length > 0;
  for (const d of found) {
    const li = clone('t-deleted-item');
    $('.d-name', li).textContent = d.name;
    $('.d-desc', li).textContent = d.deleted.description;
    const at = deletedAt(d.deleted.version);
    const time = $('.d-time', li);
    time.textContent = `deleted ${relativeTime(at)}`;
    time.title = fullTime(new Date(at).toISOString());
    $('[data-action="restore"]', li).onclick = () => restore(d);
    ul.append(li);
  }
  $('h1', view).focus();
}

async function restore(d) {
  try {
    await api.restoreMemory(d.name, d.deleted.version, null);
  } catch (e) {
    notify(
        e.status === 412 ? `A memory named “${d.name}” exists again; nothing was restored.` :
                           `Could not restore “${d.name}”: ${e.message}`,
        true);
    return;
  }
  notify(`Restored “${d.name}”.`);
  loadList({keepScroll: true});
  state.focusNext = true;
  location.hash = `#/memories/${enc(d.name)}`;
}
