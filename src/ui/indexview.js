// The keyword index: its count and a rebuild by hand.
import * as api from '/ui/api.js';
import {$, notify} from '/ui/state.js';

export async function loadIndex() {
  const count = $('#index-count');
  const total = $('#index-total');
  count.textContent = '…';
  total.textContent = '…';
  api.indexCount().then(
      (n) => (count.textContent = n.toLocaleString()),
      (e) => (count.textContent = e.message),
  );
  api.listWindow({limit: 1})
      .then(
          (w) => (total.textContent = w.total.toLocaleString()),
          (e) => (total.textContent = e.message),
      );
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
  loadIndex();
};
