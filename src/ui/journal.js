// The journal, one day at a time.
import * as api from '/ui/api.js';
import {$, setRendered, state} from '/ui/state.js';

let journalSeq = 0;

function shiftDate(date, days) {
  const [y, m, d] = date.split('-').map(Number);
  return new Date(Date.UTC(y, m - 1, d + days)).toISOString().slice(0, 10);
}

export async function loadJournal(date) {
  const seq = ++journalSeq;
  const body = $('#journal-body');
  try {
    const day = await api.journal(date);
    if (seq !== journalSeq) return;
    if (!date) state.journalToday = day.date;
    state.journalDate = day.date;
    $('#journal-date').value = day.date;
    $('#journal-next').disabled = Boolean(state.journalToday && day.date >= state.journalToday);
    setRendered(body, day.html);
  } catch (e) {
    if (seq === journalSeq) body.textContent = `Could not read the journal: ${e.message}`;
  }
}

export function journalStep(days) {
  if (state.journalDate) location.hash = `#/journal/${shiftDate(state.journalDate, days)}`;
}
$('#journal-prev').onclick = () => journalStep(-1);
$('#journal-next').onclick = () => journalStep(1);
$('#journal-today').onclick = () => (location.hash = '#/journal');
$('#journal-date').addEventListener('change', (e) => {
  if (e.target.value) location.hash = `#/journal/${e.target.value}`;
});
