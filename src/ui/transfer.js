// Export and import of all memories, in the index view: a tar download of
// the folder, and a tar or memory.jsonl file read in after a dry run shows
// what it would do. A service without these routes says so, and the rest
// of the page works as before.
import * as api from '/ui/api.js';
import {$, confirmDialog, formatCount, notify, plural} from '/ui/state.js';

function download(blob, name) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}

function missingRoute(e) {
  return e.status === 404 || e.status === 405;
}

$('#export').onclick = async () => {
  try {
    const blob = await api.exportAll();
    download(blob, `memories-${new Date().toISOString().slice(0, 10)}.tar`);
  } catch (e) {
    notify(
        missingRoute(e) ? 'This service cannot export.' : `Could not export: ${e.message}`, true);
  }
};

// "3 created, 1 unchanged" from the lists of an import's reply.
function summary(reply) {
  const parts = [];
  for (const key of ['created', 'unchanged', 'renamed', 'skipped']) {
    const n = Array.isArray(reply?.[key]) ? reply[key].length : Number(reply?.[key]) || 0;
    if (n) parts.push(`${formatCount(n)} ${key}`);
  }
  return parts.join(', ') || 'nothing to do';
}

$('#import-file').addEventListener('change', async (e) => {
  const input = e.currentTarget;
  const chosen = input.files?.[0];
  input.value = '';
  if (!chosen) return;
  try {
    const plan = await api.importFile(chosen, {dryRun: true});
    const ok = await confirmDialog(
        `Import “${chosen.name}”: ${summary(plan)}. Memories are never replaced.`, 'Import', false);
    if (!ok) return;
    const done = await api.importFile(chosen, {dryRun: false});
    notify(`Imported ${plural(1, 'file', 'files')}: ${summary(done)}.`);
  } catch (err) {
    notify(
        missingRoute(err) ? 'This service cannot import.' : `Could not import: ${err.message}`,
        true);
  }
  $('#import-label').focus();
});
$('#import-label').addEventListener('keydown', (e) => {
  if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    $('#import-file').click();
  }
});
