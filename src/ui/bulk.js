// Several memories at once: Select turns the list's rows into check boxes;
// the bar then deletes the memories picked or gives them one type. Each
// memory is written with the ETag it was read with, so a memory changed
// meanwhile is left as it is and reported.
import * as api from '/ui/api.js';
import {list, loadList} from '/ui/list.js';
import {$, confirmDialog, notify, plural, state} from '/ui/state.js';

const bar = $('#bulk-bar');

function refresh() {
  const n = state.picked?.size ?? 0;
  bar.hidden = !state.picked;
  $('#bulk-count').textContent = `${plural(n, 'memory', 'memories')} selected`;
  for (const b of bar.querySelectorAll('[data-needs-pick]')) b.disabled = n === 0;
  $('#bulk-toggle').setAttribute('aria-pressed', String(Boolean(state.picked)));
  list.update(true);
}

function toggle(name) {
  if (state.picked.has(name))
    state.picked.delete(name);
  else
    state.picked.add(name);
  refresh();
}

export function stopSelecting() {
  state.picked = null;
  refresh();
}

$('#bulk-toggle').onclick = () => {
  state.picked = state.picked ? null : new Set();
  refresh();
};
$('#bulk-done').onclick = () => {
  stopSelecting();
  $('#bulk-toggle').focus();
};

// While selecting, a click or Space on a row picks it instead of opening it.
list.el.addEventListener('click', (e) => {
  const row = e.target.closest('.row[data-name]');
  if (!state.picked || !row) return;
  e.preventDefault();
  toggle(row.dataset.name);
}, true);
list.el.addEventListener('keydown', (e) => {
  if (!state.picked || (e.key !== ' ' && e.key !== 'Enter')) return;
  const m = list.cursorItem();
  if (!m) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  toggle(m.name);
}, true);

// Runs change(name) for each memory picked; reports what failed.
async function each(what, change) {
  const names = [...state.picked];
  const failed = [];
  for (const name of names) {
    try {
      await change(name);
    } catch (e) {
      failed.push(`${name} (${e.status === 412 ? 'changed meanwhile' : e.message})`);
    }
  }
  const done = names.length - failed.length;
  if (failed.length) {
    notify(`${what} ${plural(done, 'memory', 'memories')}; not: ${failed.join(', ')}.`, true);
  } else {
    notify(`${what} ${plural(done, 'memory', 'memories')}.`);
  }
  state.picked = new Set();
  refresh();
  loadList({keepScroll: true});
  $('#bulk-count').focus();
}

$('#bulk-delete').onclick = async () => {
  const n = state.picked.size;
  if (!(await confirmDialog(`Delete ${
          plural(n, 'memory', 'memories')}? Their last texts stay among their versions.`))) {
    return;
  }
  await each('Deleted', (name) => api.deleteMemory(name));
};

$('#bulk-retype').onclick = async () => {
  const type = $('#bulk-type').value.trim();
  await each(`Set the type “${type}” of`, async (name) => {
    const {memory, etag} = await api.getMemory(name);
    await api.saveMemory({...memory, type}, etag);
  });
};
