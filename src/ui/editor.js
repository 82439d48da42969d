// The memory editor: a new memory, an edit, a merge of two.
import * as api from '/ui/api.js';
import {loadList} from '/ui/list.js';
import {highlight, openMemory, setDetail} from '/ui/memory.js';
import {$, clone, confirmDialog, enc, notify, setRendered, state, typesSeen} from '/ui/state.js';

// name null: a new memory. mergeFrom: another memory whose text is added to
// this one; once saved, the other is deleted (after asking). A memory saved
// under a new name is renamed: created under the new name, then deleted
// under the old one, whose versions stay.
export async function openEditor(name, mergeFrom = null) {
  const seq = ++state.detailSeq;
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
    f.name.readOnly = Boolean(mergeFrom);
    form.setAttribute('aria-busy', 'true');
    try {
      const got = await api.getMemory(name);
      let content = got.memory.content;
      if (mergeFrom) {
        const other = (await api.getMemory(mergeFrom)).memory;
        content = `${content.trimEnd()}\n\n${other.content.trimStart()}`;
      }
      if (seq !== state.detailSeq) return;
      editor.etag = got.etag;
      f.description.value = got.memory.description;
      f.type.value = got.memory.type;
      f.tags.value = (got.memory.tags || []).join(', ');
      f.project.value = got.memory.project || '';
      f.content.value = content;
      editor.dirty = Boolean(mergeFrom);
    } catch (e) {
      if (seq !== state.detailSeq) return;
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
  setUpPreview(form);
  const conflict = $('.conflict', form);

  const save = async () => {
    const memory = {
      name: f.name.value.trim(),
      description: f.description.value.trim(),
      type: f.type.value.trim(),
      tags: f.tags.value.split(',').map((t) => t.trim()).filter(Boolean),
      project: f.project.value.trim(),
      content: f.content.value,
    };
    if (!memory.name) {
      showError('A memory needs a name.');
      return;
    }
    showError('');
    const submit = form.querySelector('[type="submit"]');
    submit.disabled = true;
    const renaming = name !== null && !mergeFrom && memory.name !== name;
    let saved;
    try {
      saved = await api.saveMemory(memory, name === null || renaming ? null : editor.etag);
      editor.etag = saved.etag;
    } catch (e) {
      submit.disabled = false;
      if (e.status === 412 && name !== null && !renaming)
        showConflict(memory.name);
      else if (e.status === 412)
        showError(`A memory named “${memory.name}” already exists. Choose another name.`);
      else
        showError(`Not saved: ${e.message}`);
      return;
    }
    editor.dirty = false;
    if (renaming) {
      try {
        await api.deleteMemory(name);
      } catch (e) {
        notify(`Saved “${saved.name}”, but could not delete “${name}”: ${e.message}`, true);
      }
    }
    if (mergeFrom && (await confirmDialog(`“${name}” is saved. Delete “${mergeFrom}” now?`))) {
      try {
        await api.deleteMemory(mergeFrom);
      } catch (e) {
        notify(`Could not delete “${mergeFrom}”: ${e.message}`, true);
      }
    }
    if (saved.name !== memory.name) {
      notify(`Saved as “${saved.name}”: a memory's name cannot hold folders.`);
    } else {
      notify(renaming ? `Renamed “${name}” to “${saved.name}”.` : `Saved “${saved.name}”.`);
    }
    loadList({keepScroll: true});
    const target = `#/memories/${enc(saved.name)}`;
    state.focusNext = true;
    if (location.hash === target)
      openMemory(saved.name);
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

// The Preview button shows the text rendered beside the editor, following
// the typing.
function setUpPreview(form) {
  const button = $('[data-action="preview"]', form);
  const pane = $('.e-preview', form);
  const text = form.elements.content;
  let timer = 0;
  let seq = 0;
  const update = async () => {
    const mine = ++seq;
    try {
      const html = await api.render(text.value);
      if (mine === seq) setRendered(pane, html);
    } catch (e) {
      if (mine === seq) pane.textContent = e.message;
    }
  };
  button.onclick = () => {
    const on = pane.hidden;
    pane.hidden = !on;
    form.classList.toggle('previewing', on);
    button.setAttribute('aria-pressed', String(on));
    if (on) update();
  };
  text.addEventListener('input', () => {
    if (pane.hidden) return;
    clearTimeout(timer);
    timer = setTimeout(update, 250);
  });
}
