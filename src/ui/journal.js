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
// The date field reports a "change" at every digit of a year being typed
// (0002, 0020, 0202): only a four-digit year from 1970 on is followed, and
// only once typing pauses, or at once on Enter.
let dateTimer = 0;
function followDate(now) {
  clearTimeout(dateTimer);
  const value = $('#journal-date').value;
  if (!/^(19[7-9]\d|[2-9]\d{3})-\d\d-\d\d$/.test(value) || value === state.journalDate) return;
  const go = () => (location.hash = `#/journal/${value}`);
  if (now)
    go();
  else
    dateTimer = setTimeout(go, 800);
}
$('#journal-date').addEventListener('change', () => followDate(false));
$('#journal-date').addEventListener('keydown', (e) => {
  if (e.key === 'Enter') followDate(true);
});
