// The persona (SOUL.md): read and edit.
import * as api from '/ui/api.js';
import {$, notify, setRendered, state} from '/ui/state.js';

export async function loadPersona() {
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

export function editPersona() {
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
