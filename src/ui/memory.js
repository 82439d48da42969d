// A memory in the detail pane: its rendering, versions, similar memories.
import * as api from '/ui/api.js';
import {diffElement, lineDiff} from '/ui/diff.js';
import {list, loadList} from '/ui/list.js';
import {$, clone, confirmDialog, copyText, enc, fullTime, notify, plural, relativeTime, setRendered, state} from '/ui/state.js';

export function setDetail(el, {open = true} = {}) {
  const detail = $('#detail');
  detail.replaceChildren(el);
  $('#memories-view').classList.toggle('has-detail', open);
  state.editor = null;
}

export function highlight(name) {
  state.open = name;
  list.update(true);
}

export function showEmpty() {
  ++state.detailSeq;
  highlight(null);
  setDetail(clone('t-empty'), {open: false});
}

// focus: move the keyboard focus to the memory's heading once shown (after
// a change made here, whose button is gone).
export async function openMemory(name, {focus = false} = {}) {
  const seq = ++state.detailSeq;
  highlight(name);
  const view = clone('t-memory');
  $('.m-name', view).textContent = name;
  $('.m-body', view).textContent = 'Loading…';
  $('.similar', view).hidden = true;
  setDetail(view);
  let got;
  try {
    got = await api.getMemory(name);
  } catch (e) {
    if (seq !== state.detailSeq) return;
    $('.m-body', view).textContent =
        e.status === 404 ? `There is no memory named “${name}”.` : e.message;
    for (const b of view.querySelectorAll(
             '[data-action="edit"], [data-action="delete"], [data-action="copy-path"]')) {
      b.hidden = true;
    }
    const current = {name, memory: null, etag: null};
    $('[data-action="versions"]', view).onclick = () => toggleVersions(view, current);
    if (e.status === 404) toggleVersions(view, current);
    return;
  }
  if (seq !== state.detailSeq) return;
  const current = {name, memory: got.memory, etag: got.etag};
  const m = got.memory;
  $('.m-desc', view).textContent = m.description;
  $('.m-type', view).textContent = m.type || 'no type';
  $('.m-time', view).textContent = `changed ${relativeTime(m.mod_time)} (${fullTime(m.mod_time)})`;
  showLabels($('.m-labels', view), m);
  setRendered($('.m-body', view), m.html);
  if (focus || state.focusNext) $('.m-name', view).focus();
  state.focusNext = false;
  $('[data-action="edit"]', view).onclick = () => (location.hash = `#/memories/${enc(name)}/edit`);
  $('[data-action="versions"]', view).onclick = () => toggleVersions(view, current);
  $('[data-action="delete"]', view).onclick = () => removeMemory(name);
  const copyPath = $('[data-action="copy-path"]', view);
  copyPath.hidden = !m.path;
  copyPath.title = m.path || '';
  copyPath.onclick = () => copyText(m.path, 'Path copied.');
  showConflicts(view, name, m);
  loadSimilar(view, m, seq);
}

// Tags, project and the tool that last wrote the memory, where it has them.
function showLabels(el, m) {
  const parts = [];
  if (m.tags && m.tags.length) parts.push(`tags: ${m.tags.join(', ')}`);
  if (m.project) parts.push(`project: ${m.project}`);
  if (m.source) parts.push(`written by ${m.source}`);
  el.textContent = parts.join(' · ');
  el.hidden = parts.length === 0;
}

// The copies a file-sync engine left beside the memory, and the ways to
// settle them.
function showConflicts(view, name, m) {
  $('.merge-markers', view).hidden = !m.merge_markers;
  const copies = m.conflicts || [];
  const section = $('.conflicts', view);
  section.hidden = copies.length === 0;
  if (!copies.length) return;
  const list = $('.conflict-list', section);
  list.replaceChildren();
  const settle = async (how, done) => {
    try {
      await api.resolveConflict(name, how);
      notify(done);
      loadList({keepScroll: true});
      openMemory(name);
    } catch (e) {
      notify(e.message, true);
    }
  };
  for (const copy of copies) {
    const li = document.createElement('li');
    li.className = 'conflict';
    const link = document.createElement('a');
    link.href = `#/memories/${enc(copy.replace(/\.md$/, ''))}`;
    link.textContent = copy;
    const keep = document.createElement('button');
    keep.type = 'button';
    keep.textContent = 'Keep this text';
    keep.onclick = () => settle({action: 'keep', keep: copy}, 'Kept the copy’s text');
    li.append(link, ' ', keep);
    list.append(li);
  }
  $('[data-action="merge"]', section).onclick = () =>
      settle({action: 'merge'}, 'Merged the copies in');
  $('[data-action="discard"]', section).onclick = async () => {
    if (await confirmDialog(
            'Discard the copies? Their text stays among the versions.', 'Discard')) {
      settle({action: 'discard'}, 'Discarded the copies');
    }
  };
}

async function removeMemory(name) {
  const ok = await confirmDialog(
      `Delete the memory “${name}”? Its last text stays among its versions.`,
  );
  if (!ok) return;
  try {
    await api.deleteMemory(name);
  } catch (e) {
    notify(`Could not delete “${name}”: ${e.message}`, true);
    return;
  }
  notify(`Deleted “${name}”.`);
  loadList({keepScroll: true});
  location.hash = '#/memories';
  $('#list').focus();
}

async function toggleVersions(view, current) {
  const section = $('.versions', view);
  if (!section.hidden) {
    section.hidden = true;
    return;
  }
  section.hidden = false;
  const ul = $('.version-list', section);
  ul.replaceChildren();
  let found = [];
  try {
    found = await api.versions(current.name);
  } catch (e) {
    if (e.status !== 404) notify(`Could not list versions: ${e.message}`, true);
  }
  $('.versions-none', section).hidden = found.length > 0;
  for (const v of found) {
    const li = clone('t-version');
    $('.v-time', li).textContent = fullTime(v.mod_time);
    $('.v-time', li).title = relativeTime(v.mod_time);
    $('.v-size', li).textContent = plural(v.size, 'byte', 'bytes');
    $('.v-desc', li).textContent = v.description;
    $('[data-action="show"]', li).onclick = () => showVersion(section, current, v);
    const diff = $('[data-action="diff"]', li);
    diff.hidden = !current.memory;
    diff.onclick = () => showDiff(section, current, v);
    $('[data-action="restore"]', li).onclick = () => restoreVersion(current, v);
    ul.append(li);
  }
}

async function showVersion(section, current, v) {
  const preview = $('.version-preview', section);
  preview.hidden = false;
  $('.version-title', preview).textContent = `The text as it was on ${fullTime(v.mod_time)}:`;
  try {
    setRendered($('.version-body', preview), (await api.version(current.name, v.version)).html);
  } catch (e) {
    $('.version-body', preview).textContent = e.message;
  }
}

// What changed from the version to the current text.
async function showDiff(section, current, v) {
  const preview = $('.version-preview', section);
  preview.hidden = false;
  $('.version-title', preview).textContent =
      `Changes from the version of ${fullTime(v.mod_time)} to the current text:`;
  const body = $('.version-body', preview);
  try {
    const old = await api.version(current.name, v.version);
    const lines = lineDiff(old.content, current.memory.content);
    body.replaceChildren(
        lines.some(([kind]) => kind !== ' ') ?
            diffElement(lines) :
            Object.assign(document.createElement('p'), {textContent: 'The text is the same.'}));
  } catch (e) {
    body.textContent = e.message;
  }
}

async function restoreVersion(current, v) {
  const ok = await confirmDialog(
      `Restore “${current.name}” as it was on ${
          fullTime(v.mod_time)}? The current text is kept as a version.`,
      'Restore',
      false,
  );
  if (!ok) return;
  try {
    await api.restoreMemory(current.name, v.version, current.etag);
  } catch (e) {
    if (e.status === 412) {
      notify(
          'Someone else changed this memory meanwhile, so nothing was restored. This is its text now.',
          true);
    } else {
      notify(`Could not restore: ${e.message}`, true);
    }
    openMemory(current.name);
    return;
  }
  notify(`Restored the version of ${fullTime(v.mod_time)}.`);
  loadList({keepScroll: true});
  openMemory(current.name, {focus: true});
}

async function loadSimilar(view, m, seq) {
  let found;
  try {
    found = await api.similar(`${m.name} ${m.description}`.trim());
  } catch {
    return;
  }
  if (seq !== state.detailSeq) return;
  const others = found.filter((s) => s.name.replace(/\.md$/, '') !== m.name);
  const section = $('.similar', view);
  section.hidden = false;
  $('.similar-none', section).hidden = others.length > 0;
  const ul = $('.similar-list', section);
  for (const s of others) {
    const name = s.name.replace(/\.md$/, '');
    const li = clone('t-similar');
    const a = $('.s-name', li);
    a.textContent = name;
    a.href = `#/memories/${enc(name)}`;
    $('.s-score', li).textContent = `score ${s.score.toFixed(2)}`;
    $('.s-desc', li).textContent = s.description;
    $('.s-summary', li).textContent = s.summary;
    $('[data-action="merge"]', li).onclick = () =>
        (location.hash = `#/memories/${enc(m.name)}/merge/${enc(name)}`);
    ul.append(li);
  }
}
