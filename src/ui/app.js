// The page: routes between its views (memories, persona, journal, index)
// and the keys that work everywhere. Only the list's modules load before
// its first rows; the other views' modules load behind them.
import {list, listShown, loadList} from '/ui/list.js';
import {$, confirmDialog, enc, hasUnsavedText, safeDecode, state} from '/ui/state.js';

// The views' functions, once their modules are loaded.
let views = null;
let viewsLoading = null;
const VIEW_MODULES = [
  '/ui/memory.js', '/ui/editor.js', '/ui/deleted.js', '/ui/persona.js', '/ui/journal.js',
  '/ui/indexview.js', '/ui/bulk.js', '/ui/transfer.js'
];
function loadViews() {
  viewsLoading ??= Promise.all(VIEW_MODULES.map((m) => import(m))).then((modules) => {
    views = Object.assign({}, ...modules);
    performance.mark('tolmere:views-loaded');
  });
  return viewsLoading;
}

// --- Routes: #/memories[/NAME[/edit | /merge/OTHER]], #/new, #/deleted, #/persona,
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

// The route on screen; leaving an editor with unsaved text goes back to it
// until the person agrees to discard the text.
let shownHash = '';
let asking = null;  // the question on screen: its answer, once given

// Resolves true when there is no unsaved text, or the person lets it go.
// While the question is on screen another way out is ignored. Once it is
// answered, its answer reaches the code a task later (the dialog's "close"
// event): a way out taken in between waits for it and asks again if the
// text is still kept.
async function mayLeave() {
  if (!hasUnsavedText()) return true;
  if (asking) {
    if ($('#confirm-dialog').open) return false;
    await asking;
    return mayLeave();
  }
  asking = confirmDialog('Discard your changes?', 'Discard');
  const ok = await asking;
  asking = null;
  if (!ok) return false;
  if (state.editor) state.editor.dirty = false;
  if (state.personaEditor) state.personaEditor.dirty = false;
  return true;
}

// A link of the page (a memory, a tab) asks before it is followed, so that
// nothing is added to the history when the person stays.
document.addEventListener('click', async (e) => {
  const a = e.target.closest('a[href^="#/"]');
  if (!a || e.defaultPrevented || e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey ||
      !hasUnsavedText() || a.getAttribute('href') === location.hash) {
    return;
  }
  e.preventDefault();
  if (await mayLeave()) location.hash = a.getAttribute('href');
}, true);

// Back, Forward and keys change the route at once: the route shown is put
// back until the person lets the text go.
async function onHashChange() {
  if (location.hash === shownHash) return;
  if (hasUnsavedText()) {
    const target = location.hash;
    history.replaceState(null, '', shownHash || '#/memories');
    if (await mayLeave()) location.hash = target;
    return;
  }
  route();
}

async function route() {
  shownHash = location.hash;
  const parts = location.hash.replace(/^#\/?/, '').split('/').map(safeDecode);
  if (!views) {
    if (['', 'memories', 'new', 'deleted'].includes(parts[0])) showView('memories');
    // The list alone needs none of the other views: their modules load
    // once its first rows are on screen.
    if (['', 'memories'].includes(parts[0]) && !parts[1]) await listShown;
    await loadViews();
    if (shownHash !== location.hash) return;
  }
  const {
    cancelPersona,
    editPersona,
    loadPersona,
    journalStep,
    loadJournal,
    loadIndex,
    openEditor,
    openMemory,
    showEmpty,
    showDeleted
  } = views;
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
    case 'deleted':
      showView('memories');
      showDeleted();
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

window.addEventListener('hashchange', onHashChange);
window.addEventListener('beforeunload', (e) => {
  if (hasUnsavedText()) e.preventDefault();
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
      views?.cancelPersona();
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
        views?.editPersona();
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
      if (state.view === 'journal') views?.journalStep(e.key === 'ArrowLeft' ? -1 : 1);
      break;
  }
});

// The list's first rows come first: the other views' modules are read
// behind them (at once on a route that does not show the list).
route();
listShown.then(loadViews);
