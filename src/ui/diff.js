// A line diff of two texts: the common start and end are set aside, and the
// lines between are matched by their longest common subsequence (or, when
// that table would be too large, shown as removed and added whole).

const MAX_CELLS = 4e6;

// The lines of a and b as [kind, line] pairs, kind ' ' (in both), '-'
// (only in a) or '+' (only in b), in reading order.
export function lineDiff(a, b) {
  const x = a.split('\n');
  const y = b.split('\n');
  let start = 0;
  while (start < x.length && start < y.length && x[start] === y[start]) ++start;
  let endX = x.length, endY = y.length;
  while (endX > start && endY > start && x[endX - 1] === y[endY - 1]) {
    --endX;
    --endY;
  }
  const out = x.slice(0, start).map((line) => [' ', line]);
  const n = endX - start, m = endY - start;
  if (n * m > MAX_CELLS) {
    for (let i = start; i < endX; i++) out.push(['-', x[i]]);
    for (let j = start; j < endY; j++) out.push(['+', y[j]]);
  } else {
    // lcs[i][j]: the common subsequence of x[start+i..] and y[start+j..].
    const lcs = Array.from({length: n + 1}, () => new Uint32Array(m + 1));
    for (let i = n - 1; i >= 0; i--) {
      for (let j = m - 1; j >= 0; j--) {
        lcs[i][j] = x[start + i] === y[start + j] ? lcs[i + 1][j + 1] + 1 :
                                                    Math.max(lcs[i + 1][j], lcs[i][j + 1]);
      }
    }
    let i = 0, j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && x[start + i] === y[start + j]) {
        out.push([' ', x[start + i]]);
        ++i;
        ++j;
      } else if (i < n && (j === m || lcs[i + 1][j] >= lcs[i][j + 1])) {
        out.push(['-', x[start + i++]]);
      } else {
        out.push(['+', y[start + j++]]);
      }
    }
  }
  for (let i = endX; i < x.length; i++) out.push([' ', x[i]]);
  return out;
}

// The diff as an element: one line each, removed and added lines marked
// (also for screen readers), unchanged runs longer than six lines folded to
// their first and last three.
export function diffElement(lines) {
  const pre = document.createElement('pre');
  pre.className = 'diff';
  pre.tabIndex = 0;
  pre.setAttribute('role', 'region');
  pre.setAttribute('aria-label', 'Changes');
  const add = (kind, text) => {
    const line = document.createElement(kind === '+' ? 'ins' : kind === '-' ? 'del' : 'span');
    line.textContent = `${kind} ${text}\n`;
    pre.append(line);
  };
  for (let i = 0; i < lines.length;) {
    let j = i;
    while (j < lines.length && lines[j][0] === ' ') ++j;
    if (j - i > 6) {
      for (let k = i; k < i + 3; k++) add(' ', lines[k][1]);
      const fold = document.createElement('span');
      fold.className = 'muted';
      fold.textContent = `  … ${j - i - 6} unchanged lines …\n`;
      pre.append(fold);
      for (let k = j - 3; k < j; k++) add(' ', lines[k][1]);
    } else {
      for (let k = i; k < j; k++) add(' ', lines[k][1]);
    }
    if (j < lines.length) add(lines[j][0], lines[j][1]);
    i = j + (j < lines.length ? 1 : 0);
  }
  return pre;
}
