// The page: routes between its views (memories, persona, journal, index)
// and the keys that work everywhere.
import {openEditor} from '/ui/editor.js';
import {loadIndex} from '/ui/indexview.js';
import {journalStep, loadJournal} from '/ui/journal.js';
import {list, loadList} from '/ui/list.js';
import {openMemory, showEmpty} from '/ui/memory.js';
import {editPersona, loadPersona} from '/ui/persona.js';
import {$, enc, safeDecode, state} from '/ui/state.js';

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
