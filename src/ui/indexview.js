// The keyword index: its count and a rebuild by hand.
import * as api from '/ui/api.js';
import {$, formatCount, notify} from '/ui/state.js';

// The counts, and the memories on disk the index leaves out by name (the
// folder's README.md is never indexed) when there are few.
export async function loadIndex() {
  const count = $('#index-count');
  const total = $('#index-total');
  const missing = $('#index-missing');
  count.textContent = '…';
  total.textContent = '…';
  missing.hidden = true;
  let names;
  try {
    names = await api.indexNames();
    count.textContent = formatCount(names.length);
  } catch (e) {
    count.textContent = e.message;
    return;
  }
  let w;
  try {
    w = await api.listWindow({limit: 1000});
  } catch (e) {
    total.textContent = e.message;
    return;
  }
  total.textContent = formatCount(w.total);
  if (w.total - names.length <= 0 || w.items.length < w.total) return;
  const indexed = new Set(names);
  const left = w.items.map((m) => m.name).filter((n) => !indexed.has(n));
  if (!left.length || left.length > 10) return;
  missing.textContent = `Not in the index: ${left.join(', ')}.${
      left.includes('README') ? ' README.md describes the folder and is never indexed.' : ''}`;
  missing.hidden = false;
}

$('#index-rebuild').onclick = async (e) => {
  const button = e.currentTarget;
  button.disabled = true;
  try {
    await api.rebuildIndex();
    notify('Index rebuilt.');
  } catch (err) {
    notify(`Could not rebuild the index: ${err.message}`, true);
  }
  button.disabled = false;
  button.focus();
  loadIndex();
};
