// The persona (SOUL.md): read and edit. A save replaces only the text that
// was read; when another tool changed it meanwhile nothing is saved and
// both texts are shown, as for memories.
import * as api from '/ui/api.js';
import {$, confirmDialog, notify, setRendered, state} from '/ui/state.js';

export async function loadPersona() {
  const body = $('#persona-body');
  $('#persona-form').hidden = true;
  $('#persona-conflict').hidden = true;
  state.personaEditor = null;
  body.hidden = false;
  try {
    state.persona = await api.soul();
    setRendered(body, state.persona.html);
  } catch (e) {
    body.textContent = `Could not read the persona: ${e.message}`;
  }
}

export function editPersona() {
  if (!state.persona) return;
  $('#persona-body').hidden = true;
  $('#persona-form').hidden = false;
  state.personaEditor = {dirty: false, etag: state.persona.etag};
  const text = $('#persona-content');
  text.value = state.persona.content;
  text.focus();
}

// Leaves the editor, asking first when its text is not saved.
export async function cancelPersona() {
  if (state.personaEditor?.dirty && !(await confirmDialog('Discard your changes?', 'Discard'))) {
    return;
  }
  await loadPersona();
  $('#persona-edit').focus();
}

async function savePersona(etag) {
  const editor = state.personaEditor;
  if (!editor) return;
  try {
    editor.etag = await api.saveSoul($('#persona-content').value, etag);
  } catch (err) {
    if (err.status === 412) {
      showConflict();
    } else {
      notify(`Persona not saved: ${err.message}`, true);
    }
    return;
  }
  editor.dirty = false;
  notify('Persona saved.');
  await loadPersona();
  $('#persona-edit').focus();
}

// Someone else wrote SOUL.md since it was read: show theirs; the person
// chooses.
async function showConflict() {
  const conflict = $('#persona-conflict');
  conflict.hidden = false;
  let theirs;
  try {
    theirs = await api.soul();
  } catch (e) {
    $('.conflict-text', conflict).textContent = e.message;
    return;
  }
  $('.conflict-text', conflict).textContent =
      'Someone else changed the persona after you opened it, so nothing was saved. Your text is still in the editor; theirs is below.';
  setRendered($('.conflict-theirs', conflict), theirs.html);
  $('[data-action="theirs"]', conflict).onclick = () => {
    $('#persona-content').value = theirs.content;
    state.persona = theirs;
    state.personaEditor = {dirty: false, etag: theirs.etag};
    conflict.hidden = true;
    $('#persona-content').focus();
  };
  $('[data-action="overwrite"]', conflict).onclick = () => {
    conflict.hidden = true;
    savePersona(theirs.etag);
  };
  conflict.scrollIntoView({block: 'nearest'});
}

$('#persona-edit').onclick = editPersona;
$('#persona-form').addEventListener('input', () => {
  if (state.personaEditor) state.personaEditor.dirty = true;
});
$('#persona-form').addEventListener('submit', (e) => {
  e.preventDefault();
  savePersona(state.personaEditor?.etag);
});
$('#persona-form [data-action="cancel"]').onclick = cancelPersona;
