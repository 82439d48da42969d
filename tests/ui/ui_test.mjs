// The page driven in headless chromium against the real service: each step
// acts as a person would and then checks both the page and the files on
// disk. A failing step leaves a screenshot in $UI_TEST_DIR/failures/.
//
// Environment: TOLMERE_BINARY (the service), UI_TEST_DIR (where ./setup
// installed puppeteer-core; screenshots go there too), CHROMIUM (optional).
import assert from 'node:assert/strict';
import {existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';
import {after, before, test} from 'node:test';

import {launchBrowser, loadPuppeteer, startService} from './harness.mjs';

const BINARY = process.env.TOLMERE_BINARY;
const OUT = process.env.UI_TEST_DIR;
assert.ok(BINARY && OUT, 'TOLMERE_BINARY and UI_TEST_DIR must be set');
const puppeteer = loadPuppeteer(OUT);
const AXE = readFileSync(join(OUT, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');
const WAIT = {
  timeout: 15000
};

let service;
let browser;
let page;
const dialogs = [];  // alert/confirm/prompt opened by the page: never expected

const file = (name) => join(service.dir, name);
const read = (name) => (existsSync(file(name)) ? readFileSync(file(name), 'utf8') : null);
const memoryText = (description, type, content) =>
    `---\n${description ? `description: ${description}\n` : ''}${
        type ? `type: ${type}\n` : ''}---\n\n${content}`;

async function api(method, path, body) {
  const res = await fetch(service.base + path, {
    method,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  assert.ok(res.ok, `${method} ${path}: ${res.status} ${text}`);
  return JSON.parse(text);
}

// A step of the walk-through; on failure the page is photographed.
function step(name, fn) {
  test(name, async (t) => {
    try {
      await fn(t);
    } catch (e) {
      mkdirSync(join(OUT, 'failures'), {recursive: true});
      const shot = join(OUT, 'failures', `${name.replace(/[^a-z0-9]+/gi, '-')}.png`);
      await page?.screenshot({path: shot, fullPage: true}).catch(() => {});
      e.message += `\n(screenshot: ${shot})`;
      throw e;
    }
  });
}

const text = (selector) => page.$eval(selector, (el) => el.textContent);
const waitText = (selector, part) => page.waitForFunction(
    (s, p) => [...document.querySelectorAll(s)].some((el) => el.textContent.includes(p)), WAIT,
    selector, part);
const waitHash = (hash) => page.waitForFunction((h) => location.hash === h, WAIT, hash);
const waitFor = (fn, what) => {
  const until = Date.now() + WAIT.timeout;
  return (async () => {
    for (;;) {
      if (await fn()) return;
      if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
};
// Opens a route; the same route again is opened afresh.
async function go(hash) {
  if ((await page.evaluate(() => location.hash)) === hash) {
    await page.evaluate(() => (location.hash = '#/index'));
    await waitHash('#/index');
  }
  await page.evaluate((h) => (location.hash = h), hash);
  await waitHash(hash);
}
async function fill(selector, value) {
  await page.$eval(selector, (el) => {
    el.value = '';
    el.dispatchEvent(new Event('input', {bubbles: true}));
  });
  await page.type(selector, value);
}
// Runs axe-core on the page as it is; no critical or serious violation.
async function checkAxe(what) {
  await page.evaluate(AXE);
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(document, {resultTypes: ['violations']});
    return result.violations.filter((v) => v.impact === 'critical' || v.impact === 'serious')
        .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  assert.deepEqual(found, [], `axe-core on ${what}`);
}
async function confirm(expected) {
  await page.waitForSelector('#confirm-dialog[open]', WAIT);
  assert.match(await text('#confirm-text'), expected);
  await page.click('#confirm-ok');
  await page.waitForSelector('#confirm-dialog:not([open])', WAIT);
}

before(async () => {
  rmSync(join(OUT, 'failures'), {recursive: true, force: true});
  service = await startService(BINARY);
  browser = await launchBrowser(puppeteer);
  page = await browser.newPage();
  await page.emulateMediaFeatures([{name: 'prefers-color-scheme', value: 'light'}]);
  page.on('dialog', async (d) => {
    dialogs.push(d.message());
    await d.dismiss();
  });
  // Any refusal by the page's own policy means something tried to run or
  // load what the page does not need.
  await page.evaluateOnNewDocument(() => {
    window.__violations = [];
    document.addEventListener(
        'securitypolicyviolation',
        (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  // A few memories, as a tool would have left them.
  const seed = [
    ['editor-preferences', 'Prefers tabs, 100 columns, dark theme', 'user', 'Uses **Neovim**.'],
    [
      'release-checklist', 'Steps before tagging a release', 'project',
      'Before tagging:\n\n1. Run `make test`\n2. Update the **changelog**\n' +
          '3. Bump the version in `CMakeLists.txt`\n\n> Never tag on a Friday.'
    ],
    ['api-style', 'HTTP handlers return whole replies', 'feedback', 'Keep handlers short.'],
    ['useful-links', 'Documentation worth keeping', 'reference', '- <https://example.com/>'],
  ];
  for (const [name, description, type, content] of seed) {
    await api('POST', '/memories/create', {name, description, type, content});
  }
});

after(async () => {
  await browser?.close();
  await service?.stop();
  if (service) rmSync(service.dir, {recursive: true, force: true});
});

step('the page opens with the list', async () => {
  const res = await page.goto(`${service.base}/ui`);
  assert.equal(res.status(), 200);
  assert.equal(res.headers()['x-frame-options'], 'DENY');
  await waitText('#list-count', '5 memories');  // the seeded four and the README
  await page.waitForSelector('.row[data-name="release-checklist"]', WAIT);
  assert.match(await text('#detail'), /Select a memory/);
});

// The page comes with the list's first window in it: its first rows are on
// screen before the list is read, and they are the rows the list reads. A
// page served before a change, or without its window (or with a broken
// one), still ends with the list as it is now.
step('the first rows come with the page and follow later changes', async () => {
  const own = await startService(BINARY);
  const tab = await browser.newPage();
  try {
    const create = (name, description) => fetch(`${own.base}/memories/create`, {
      method: 'POST',
      body: JSON.stringify({name, description, type: 'user', content: 'x'}),
    });
    assert.equal((await create('bbb-first', 'there when served')).status, 201);
    // The page as served, or body when set; while held, the list's reads
    // wait.
    let body = null;
    let policy = '';
    let held = null;
    await tab.setRequestInterception(true);
    tab.on('request', (r) => {
      const url = new URL(r.url());
      if (url.pathname === '/ui' && body !== null) {
        return r.respond({
          status: 200,
          contentType: 'text/html; charset=utf-8',
          headers: {'Content-Security-Policy': policy},
          body,
        });
      }
      if (held && url.pathname === '/memories') return held.push(r);
      return r.continue();
    });
    held = [];
    await tab.goto(`${own.base}/ui`);
    await tab.waitForSelector('#list .row[data-name="bbb-first"]', WAIT);
    const shown = await tab.evaluate(
        () => ({
          names: [...document.querySelectorAll('#list .row')]
                     .sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top))
                     .map((row) => row.dataset.name),
          block: Boolean(document.getElementById('first-window')),
        }));
    assert.ok(held.length > 0, 'the list was read again behind the first rows');
    for (const r of held) r.continue();
    held = null;
    assert.equal(shown.block, false, 'the window is taken out of the page once read');
    const listed =
        await (await fetch(`${own.base}/memories?fields=summary&limit=100&offset=0`)).json();
    assert.deepEqual(shown.names, listed.map((m) => m.name));

    const served = await fetch(`${own.base}/ui`);
    const html = await served.text();
    policy = served.headers.get('content-security-policy');
    assert.match(html, /<script type="application\/json" id="first-window">/);
    assert.equal(
        (await create('aaa-after-serving', 'written after the page was served')).status, 201);
    const count = `${listed.length + 1} memories`;
    const cases = [
      ['as served before the change', html],
      ['without its window', html.replace(/<script type="application\/json"[^]*?<\/script>/, '')],
      [
        'with a broken window',
        html.replace(/(id="first-window">)[^]*?<\/script>/, '$1{"total":</script>')
      ],
    ];
    for (const [what, page] of cases) {
      body = page;
      await tab.goto('about:blank');
      await tab.goto(`${own.base}/ui#/memories`);
      await tab
          .waitForFunction(
              (c) => document.querySelector('#list-count').textContent === c &&
                  document.querySelector('#list .row[data-name="aaa-after-serving"]'),
              WAIT, count)
          .catch((e) => assert.fail(`${what}: ${e.message}`));
      assert.equal(
          await tab.$eval(
              '#list .row[data-name="aaa-after-serving"] .row-desc', (el) => el.textContent),
          'written after the page was served', what);
    }
  } finally {
    await tab.close();
    await own.stop();
    rmSync(own.dir, {recursive: true, force: true});
  }
});

const PLAN = '# Launch\n\nThe **alpha** launch needs [docs](https://example.com/docs).\n\n' +
    '| step | owner |\n|---|---|\n| press | Ana |\n\n- [x] write the plan\n';

step('create a memory', async () => {
  await page.click('#new-memory');
  await page.waitForSelector('form.memory-editor', WAIT);
  await fill('#e-name', 'launch-plan');
  await fill('#e-description', 'Alpha launch checklist');
  await fill('#e-type', 'project');
  await fill('#e-content', PLAN);
  await page.click('form.memory-editor [type="submit"]');
  await waitHash('#/memories/launch-plan');
  await waitText('.m-body h1', 'Launch');
  assert.equal(read('launch-plan.md'), memoryText('Alpha launch checklist', 'project', PLAN));
});

step('find it by search', async () => {
  await go('#/memories');
  await page.focus('body');
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
  await page.keyboard.type('checklist');
  await waitText('#list-count', '2 matches');
  await page.waitForSelector('.row[data-name="launch-plan"]', WAIT);
  await page.waitForSelector('.row[data-name="release-checklist"]', WAIT);
  await fill('#search', 'alpha launch');
  await waitText('#list-count', '1 match');
  assert.equal(await page.$$eval('.row[data-name]', (rows) => rows.length), 1);
});

step('open it and see the Markdown rendered', async () => {
  await page.click('.row[data-name="launch-plan"]');
  await waitHash('#/memories/launch-plan');
  await waitText('.m-body h1', 'Launch');
  assert.equal(await text('.m-body strong'), 'alpha');
  const link = await page.$eval('.m-body a', (a) => [a.getAttribute('href'), a.target, a.rel]);
  assert.deepEqual(link, ['https://example.com/docs', '_blank', 'noopener noreferrer']);
  assert.equal(await text('.m-body td'), 'press');
  assert.equal(
      await page.$eval('.m-body input[type="checkbox"]', (c) => c.checked && c.disabled), true);
  assert.equal(await text('.m-desc'), 'Alpha launch checklist');
  assert.equal(await text('.m-type'), 'project');
  assert.equal(
      await page.$eval('.row[data-name="launch-plan"]', (r) => r.getAttribute('aria-selected')),
      'true');
});

// A long table, a footnote, Arabic split by inline code, a loose task list
// and a wide code block, as a person's notes hold them.
const ROWS = 3000;
const WIDE = '# Wide\n\nSee the note.[^n]\n\n' +
    'هذه ملاحظة عن `make test` قبل الإصدار.\n\n' +
    '- [ ] first task\n\n- [x] second task\n\n' +
    '```\n' +
    'x'.repeat(400) + '\n```\n\n' +
    '| id | a rather long heading | another long heading | and one more heading |\n|---|---|---|---|\n' +
    Array
        .from(
            {length: ROWS},
            (_, i) => `| ${i} | cell ${i} | some words here | /srv/notes/archive/${
                i}/attachments/original.txt |`)
        .join('\n') +
    '\n\nThe end.\n\n[^n]: The footnote.\n';

step('long tables, footnotes, Arabic and task lists render right', async () => {
  await api(
      'POST', '/memories/create',
      {name: 'wide-notes', description: 'ملاحظات الإصدار', type: 'reference', content: WIDE});
  await go('#/memories/wide-notes');
  await waitText('.m-body', 'The end.');
  const got = await page.evaluate(() => {
    const body = document.querySelector('.m-body');
    const arabic = [...body.querySelectorAll('p')].find((p) => p.textContent.includes('ملاحظة'));
    const boxes = [...body.querySelectorAll('input[type="checkbox"]')];
    const wrap = body.querySelector('.table-wrap');
    return {
      tables: body.querySelectorAll('table').length,
      rows: body.querySelectorAll('tbody tr').length,
      rawRows: body.textContent.includes('| 2999 |'),
      footnote: body.textContent.includes('[^n]'),
      footnoteText: body.querySelector('[data-footnotes]')?.textContent.includes('The footnote.'),
      arabicDir: arabic && getComputedStyle(arabic).direction,
      descDir: getComputedStyle(document.querySelector('.m-desc')).direction,
      boxLabels: boxes.map((b) => b.getAttribute('aria-label')),
      boxesInline: boxes.every((b) => b.parentElement.tagName === 'P'),
      wrap: wrap && [wrap.tabIndex, wrap.getAttribute('aria-label')],
      pre: body.querySelector('pre')?.tabIndex,
    };
  });
  assert.deepEqual(got, {
    tables: 1,
    rows: ROWS,
    rawRows: false,
    footnote: false,
    footnoteText: true,
    arabicDir: 'rtl',
    descDir: 'rtl',
    boxLabels: ['first task', 'second task'],
    boxesInline: true,
    wrap: [0, 'Table 1'],
    pre: 0,
  });
  await checkAxe('a memory with a table, code and Arabic');
  await go('#/memories/launch-plan');
  await waitText('.m-body h1', 'Launch');
});

step('copy a code block and the path of a memory', async () => {
  await browser.defaultBrowserContext().overridePermissions(
      service.base, ['clipboard-read', 'clipboard-write', 'clipboard-sanitized-write']);
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
  await page.bringToFront();
  await go('#/memories/wide-notes');
  await waitText('.m-body', 'The end.');
  assert.equal(
      await page.$eval('.m-body .copy-code', (b) => b.getAttribute('aria-label')), 'Copy code 1');
  await page.click('.m-body .copy-code');
  await waitText('#notice', 'Code copied.');
  assert.equal(await clipboard(), `${'x'.repeat(400)}\n`);
  // The path is the file on disk.
  await page.click('[data-action="copy-path"]');
  await waitText('#notice', 'Path copied.');
  const path = await clipboard();
  assert.equal(path, file('wide-notes.md'));
  assert.equal(readFileSync(path, 'utf8'), read('wide-notes.md'));
  assert.ok(read('wide-notes.md').includes('The end.'));
  await page.$eval('#notice', (n) => (n.hidden = true));
  await checkAxe('a memory with its copy buttons');
  await go('#/memories/launch-plan');
  await waitText('.m-body h1', 'Launch');
});

step('edit it', async () => {
  await page.focus('body');
  await page.keyboard.press('e');
  await waitHash('#/memories/launch-plan/edit');
  await page.waitForFunction(
      () => document.querySelector('#e-content')?.value.startsWith('# Launch'), WAIT);
  assert.equal(await page.$eval('#e-name', (i) => i.readOnly), false);
  await checkAxe('the editor');
  await fill('#e-description', 'Alpha launch checklist, April');
  await fill('#e-content', '# Launch in April\n\nMoved by *two weeks*.\n');
  await page.click('form.memory-editor [data-action="preview"]');
  await waitText('.e-preview h1', 'Launch in April');
  assert.equal(await text('.e-preview em'), 'two weeks');
  await page.keyboard.down('Control');
  await page.keyboard.press('Enter');
  await page.keyboard.up('Control');
  await waitHash('#/memories/launch-plan');
  await waitText('.m-body h1', 'Launch in April');
  assert.equal(await text('.m-body em'), 'two weeks');
  await page.waitForFunction(() => document.activeElement?.classList.contains('m-name'), WAIT);
  assert.equal(
      read('launch-plan.md'),
      memoryText(
          'Alpha launch checklist, April', 'project',
          '# Launch in April\n\nMoved by *two weeks*.\n'));
});

step('restore an earlier version', async () => {
  await page.click('[data-action="versions"]');
  await page.waitForSelector('.version', WAIT);
  await page.click('.version [data-action="show"]');
  await waitText('.version-body h1', 'Launch');
  assert.equal(await text('.version-body strong'), 'alpha');
  assert.match(await text('.version .v-time'), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  await page.click('.version [data-action="diff"]');
  await page.waitForSelector('.version-body .diff', WAIT);
  const changed = await page.$$eval(
      '.diff ins, .diff del', (ls) => ls.map((l) => `${l.tagName} ${l.textContent.trimEnd()}`));
  for (const line
           of ['DEL - # Launch', 'DEL - | press | Ana |', 'INS + # Launch in April',
               'INS + Moved by *two weeks*.']) {
    assert.ok(changed.includes(line), `${line} in ${changed.join(' / ')}`);
  }
  await page.click('.version [data-action="restore"]');
  await confirm(/Restore “launch-plan”/);
  await waitText('#notice', 'Restored');
  await page.waitForFunction(
      () => document.querySelector('.m-body strong')?.textContent === 'alpha', WAIT);
  // The version's exact bytes come back, blank space around the content too.
  assert.equal(read('launch-plan.md'), memoryText('Alpha launch checklist', 'project', PLAN));
});

step('see its similar memories and merge one', async () => {
  await api('POST', '/memories/create', {
    name: 'launch-notes',
    description: 'Alpha launch checklist notes',
    type: 'project',
    content: 'Remember the **press kit**.',
  });
  // The index follows changes in the background.
  await waitFor(
      async () =>
          (await api('GET', '/memories/index')).some((e) => e.name.startsWith('launch-notes')),
      'launch-notes in the index');
  await go('#/memories/launch-plan');
  await waitText('.similar-list .s-name', 'launch-notes');
  const names = await page.$$eval('.similar-list .s-name', (as) => as.map((a) => a.textContent));
  assert.ok(!names.includes('launch-plan'), 'the memory shown is not among its similar ones');
  await page.click('.similar-item [data-action="merge"]');
  await waitHash('#/memories/launch-plan/merge/launch-notes');
  await page.waitForFunction(
      () => document.querySelector('#e-content')?.value.includes('press kit'), WAIT);
  assert.equal(
      await page.$eval('#e-content', (t) => t.value),
      `${PLAN.trimEnd()}\n\nRemember the **press kit**.`);
  await page.click('form.memory-editor [type="submit"]');
  await confirm(/Delete “launch-notes” now\?/);
  await waitHash('#/memories/launch-plan');
  await waitText('.m-body strong', 'press kit');
  assert.equal(
      read('launch-plan.md'),
      memoryText(
          'Alpha launch checklist', 'project', `${PLAN.trimEnd()}\n\nRemember the **press kit**.`));
  assert.equal(read('launch-notes.md'), null);
});

step('delete it, after a change of mind', async () => {
  await page.click('[data-action="delete"]');
  await page.waitForSelector('#confirm-dialog[open]', WAIT);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#confirm-dialog:not([open])', WAIT);
  assert.notEqual(read('launch-plan.md'), null);
  await page.click('[data-action="delete"]');
  await confirm(/Delete the memory “launch-plan”\?/);
  await waitHash('#/memories');
  await waitText('#notice', 'Deleted “launch-plan”');
  assert.equal(read('launch-plan.md'), null);
  await fill('#search', 'alpha launch');
  await waitText('#list-count', '0 matches');
});

step('restore a recently deleted memory', async () => {
  await page.click('a[href="#/deleted"]');
  await waitHash('#/deleted');
  await page.waitForSelector('.deleted-list li', WAIT);
  assert.deepEqual(
      await page.$$eval('.deleted-list .d-name', (ns) => ns.map((n) => n.textContent)),
      ['launch-plan', 'launch-notes']);
  assert.match(await text('.deleted-list .d-time'), /deleted (just now|1 min ago)/);
  await checkAxe('recently deleted');
  const notes = await page.$$('.deleted-list li');
  await (await notes[1].$('[data-action="restore"]')).click();
  await waitHash('#/memories/launch-notes');
  await waitText('.m-body strong', 'press kit');
  assert.equal(
      read('launch-notes.md'),
      memoryText('Alpha launch checklist notes', 'project', 'Remember the **press kit**.'));
  await api('DELETE', '/memories/launch-notes');
});

// The picture in the README.
step('screenshot', async () => {
  await fill('#search', '');
  await waitText('#list-count', '6 memories');
  await go('#/memories/release-checklist');
  await waitText('.m-body strong', 'changelog');
  await page.$eval('#notice', (n) => (n.hidden = true));
  await page.$eval('#search', (n) => n.blur());
  await page.screenshot({path: join(OUT, 'screenshot.png')});
});

step('filter by type', async () => {
  await page.select('#type-filter', 'feedback');
  await waitText('#list-count', '1 memory of type “feedback”');
  assert.deepEqual(
      await page.$$eval('.row[data-name]', (rows) => rows.map((r) => r.dataset.name)),
      ['api-style']);
  await fill('#search', 'tagging');
  await waitText('#list-count', '0 memories of type “feedback”');
  await page.select('#type-filter', 'project');
  await waitText('#list-count', '1 memory of type “project”');
  await page.waitForSelector('.row[data-name="release-checklist"]', WAIT);
  await page.select('#type-filter', '');
  await fill('#search', '');
  await waitText('#list-count', '6 memories');
  // Every type is offered with its count, also types not on screen,
  // counted again when the filter is opened.
  await page.focus('#type-filter');
  await page.waitForFunction(
      () => document.querySelector('#type-filter option[value="project"]').textContent ===
          'project (1)',
      WAIT);
  assert.deepEqual(
      await page.$$eval('#type-filter option', (os) => os.map((o) => o.textContent)),
      ['All types', 'user (1)', 'feedback (1)', 'project (1)', 'reference (2)']);
  await checkAxe('the list');
});

step('sort by the last change, with relative times', async () => {
  await api('POST', '/memories/create', {
    name: 'api-style',
    description: 'HTTP handlers return whole replies',
    type: 'feedback',
    content: 'Keep handlers short and whole.'
  });
  await page.select('#sort', 'recent');
  await waitText('#list-count', '6 memories');
  await page.waitForFunction(
      () => document.querySelector('.row[data-name]')?.dataset.name === 'api-style', WAIT);
  assert.match(await text('.row[data-name="api-style"] .row-time'), /just now|min ago/);
  assert.match(
      await page.$eval('.row[data-name="api-style"] .row-time', (t) => t.title),
      /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  await page.select('#sort', 'name');
  await page.waitForFunction(
      () => document.querySelector('.row[data-name]')?.dataset.name === 'README', WAIT);
});

step('search results mark the words searched for', async () => {
  await go('#/memories');
  await fill('#search', 'tagging');
  await waitText('#list-count', '1 match');
  assert.deepEqual(
      await page.$$eval(
          '.row[data-name="release-checklist"] .row-desc mark',
          (ms) => ms.map((m) => m.textContent.toLowerCase())),
      ['tagging']);
  await fill('#search', '');
  await waitText('#list-count', '6 memories');
});

step('select several memories, retype them, delete them', async () => {
  for (const name of ['tmp-a', 'tmp-b']) {
    await api('POST', '/memories/create', {name, description: 'scratch', content: `${name} text`});
  }
  // Made by another tool: the page shows them once loaded again.
  await go('#/memories');
  await page.reload();
  await waitText('#list-count', '8 memories');
  await page.click('#bulk-toggle');
  await page.waitForSelector('#bulk-bar:not([hidden])', WAIT);
  await page.click('.row[data-name="tmp-a"]');
  await page.click('.row[data-name="tmp-b"]');
  await waitText('#bulk-count', '2 memories selected');
  assert.equal(await page.evaluate(() => location.hash), '#/memories');
  await checkAxe('the list, selecting');
  await page.type('#bulk-type', 'scratch');
  await page.click('#bulk-retype');
  await waitText('#notice', 'Set the type “scratch” of 2 memories');
  assert.equal(read('tmp-a.md'), memoryText('scratch', 'scratch', 'tmp-a text'));
  assert.equal(read('tmp-b.md'), memoryText('scratch', 'scratch', 'tmp-b text'));
  // The list is read again after the change: select from the new rows.
  await page.waitForNetworkIdle({idleTime: 300, timeout: WAIT.timeout});
  await page.click('.row[data-name="tmp-a"]');
  await page.click('.row[data-name="tmp-b"]');
  await page.click('#bulk-delete');
  await confirm(/Delete 2 memories\?/);
  await waitText('#notice', 'Deleted 2 memories');
  assert.equal(read('tmp-a.md'), null);
  assert.equal(read('tmp-b.md'), null);
  await page.click('#bulk-done');
  await waitText('#list-count', '6 memories');
});

step('unsaved text is kept until the person lets it go', async () => {
  await go('#/memories/editor-preferences/edit');
  await page.waitForFunction(
      () => document.querySelector('#e-content')?.value === 'Uses **Neovim**.', WAIT);
  await page.type('#e-content', ' And Helix.');
  const kept = async (how) => {
    await page.waitForSelector('#confirm-dialog[open]', WAIT);
    assert.match(await text('#confirm-text'), /Discard your changes\?/, how);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#confirm-dialog:not([open])', WAIT);
    assert.equal(
        await page.evaluate(() => location.hash), '#/memories/editor-preferences/edit', how);
    assert.equal(
        await page.$eval('#e-content', (t) => t.value), 'Uses **Neovim**. And Helix.', how);
  };
  await page.click('.row[data-name="release-checklist"]');
  await kept('another memory');
  await page.click('nav a[data-tab="journal"]');
  await kept('another tab');
  await page.evaluate(() => history.back());
  await kept('Back');
  // A way out taken as the question is answered, before the page hears the
  // answer (the dialog's "close" event), asks again.
  await page.click('nav a[data-tab="journal"]');
  await page.waitForSelector('#confirm-dialog[open]', WAIT);
  await page.evaluate(() => {
    location.hash = '#/journal';
    document.querySelector('#confirm-dialog').close();
  });
  await kept('a way out as the question closes');
  assert.equal(
      read('editor-preferences.md'),
      memoryText('Prefers tabs, 100 columns, dark theme', 'user', 'Uses **Neovim**.'));
  await page.click('.row[data-name="release-checklist"]');
  await confirm(/Discard your changes\?/);
  await waitHash('#/memories/release-checklist');
  await waitText('.m-body strong', 'changelog');
  assert.equal(
      read('editor-preferences.md'),
      memoryText('Prefers tabs, 100 columns, dark theme', 'user', 'Uses **Neovim**.'));
});

step('rename a memory, keeping its versions', async () => {
  await go('#/memories/useful-links/edit');
  await page.waitForFunction(
      () => document.querySelector('#e-content')?.value.includes('example.com'), WAIT);
  await fill('#e-name', 'links');
  await page.click('form.memory-editor [type="submit"]');
  await waitHash('#/memories/links');
  await waitText('#notice', 'Renamed “useful-links” to “links”');
  assert.equal(
      read('links.md'),
      memoryText('Documentation worth keeping', 'reference', '- <https://example.com/>'));
  assert.equal(read('useful-links.md'), null);
  assert.ok(readdirSync(file('.history/useful-links.md')).length >= 1, 'its versions stay');
  await page.waitForFunction(() => document.activeElement?.classList.contains('m-name'), WAIT);
});

step('a name with a folder shows what was saved', async () => {
  await go('#/new');
  await fill('#e-name', 'notes/todo');
  await fill('#e-content', 'Buy milk.');
  await page.click('form.memory-editor [type="submit"]');
  await waitHash('#/memories/todo');
  await waitText('#notice', 'Saved as “todo”');
  assert.equal(await text('.m-name'), 'todo');
  assert.equal(read('todo.md'), memoryText('', '', 'Buy milk.'));
  await page.click('[data-action="delete"]');
  await confirm(/Delete the memory “todo”\?/);
  await waitHash('#/memories');
  assert.equal(read('todo.md'), null);
});

step('edit the persona', async () => {
  await page.click('nav a[data-tab="persona"]');
  await waitHash('#/persona');
  await waitText('#persona-body h1', 'Soul');
  await page.click('#persona-edit');
  await fill('#persona-content', '# Soul\n\nI prefer *short* answers.\n');
  await page.click('#persona-form [type="submit"]');
  await waitText('#persona-body em', 'short');
  assert.ok(
      read('SOUL.md').endsWith('---\n\n# Soul\n\nI prefer *short* answers.\n'), read('SOUL.md'));
  await page.waitForFunction(() => document.activeElement?.id === 'persona-edit', WAIT);
  await checkAxe('the persona');
});

step('a persona changed meanwhile is shown, not overwritten', async () => {
  await page.click('#persona-edit');
  await fill('#persona-content', '# Soul\n\nMine.\n');
  // Escape asks first, and keeps the text when told so.
  await page.keyboard.press('Escape');
  await page.waitForSelector('#confirm-dialog[open]', WAIT);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#confirm-dialog:not([open])', WAIT);
  assert.equal(await page.$eval('#persona-content', (t) => t.value), '# Soul\n\nMine.\n');
  const theirs = read('SOUL.md').replace('*short*', '*brief*');
  writeFileSync(file('SOUL.md'), theirs);
  await page.click('#persona-form [type="submit"]');
  await page.waitForSelector('#persona-conflict:not([hidden])', WAIT);
  await waitText('#persona-conflict .conflict-theirs', 'brief');
  assert.equal(read('SOUL.md'), theirs);
  assert.equal(await page.$eval('#persona-content', (t) => t.value), '# Soul\n\nMine.\n');
  await page.click('#persona-conflict [data-action="overwrite"]');
  await waitText('#persona-body p', 'Mine.');
  assert.ok(read('SOUL.md').endsWith('---\n\n# Soul\n\nMine.\n'), read('SOUL.md'));
});

step('read today\'s journal and find those actions', async () => {
  await page.click('nav a[data-tab="journal"]');
  await waitText('#journal-body h1', 'Journal - ');
  const date = await page.$eval('#journal-date', (i) => i.value);
  const day = read(`journal/${date}.md`);
  assert.ok(day, `journal/${date}.md exists`);
  const shown = await text('#journal-body');
  for (const action
           of ['[create] launch-plan.md: Created memory: Alpha launch checklist',
               '[delete] launch-notes.md: Deleted memory',
               '[delete] launch-plan.md: Deleted memory', '[update] SOUL.md: Updated soul file']) {
    assert.ok(day.includes(action), `on disk: ${action}`);
    assert.ok(shown.includes(action), `on the page: ${action}`);
  }
  // What the page read, it read for the person, not for an AI tool.
  for (const read of ['[list]', '[search]', '[read]', '[versions]', '[similar]']) {
    assert.ok(!day.includes(read), `not journaled: ${read}`);
  }
  await checkAxe('the journal');
  await page.click('#journal-prev');
  const before = new Date(Date.parse(`${date}T00:00:00Z`) - 86400000).toISOString().slice(0, 10);
  await waitHash(`#/journal/${before}`);
  await waitText('#journal-body', 'No entries yet.');
  assert.equal(await page.$eval('#journal-date', (i) => i.value), before);
  await page.keyboard.press('ArrowRight');
  await waitHash(`#/journal/${date}`);
  await waitText('#journal-body', '[update] SOUL.md');
  assert.equal(await page.$eval('#journal-next', (b) => b.disabled), true);
  // Typing a date shows that day once the year is whole, and never the
  // years on the way (0002, 0020, 0202).
  await page.evaluate(() => {
    window.__hashes = [];
    window.addEventListener('hashchange', () => window.__hashes.push(location.hash));
  });
  await page.focus('#journal-date');
  await page.keyboard.type('03042020', {delay: 120});
  await waitHash('#/journal/2020-03-04');
  await waitText('#journal-body', 'No entries yet.');
  assert.deepEqual(await page.evaluate(() => window.__hashes), ['#/journal/2020-03-04']);
});

step('memory text never runs as script', async () => {
  const description = '<img src=x onerror="window.__pwned=\'description\'">';
  const content = [
    '<script>window.__pwned = "script"</script>',
    '<img src=x onerror="window.__pwned=\'img\'">',
    '<a href="javascript:window.__pwned=\'raw link\'">raw link</a>',
    '[plain](javascript:window.__pwned=\'link\')',
    '[upper](JAVASCRIPT:window.__pwned=\'upper\')',
    '[entity](&#106;avascript:window.__pwned=\'entity\')',
    '[tab](java&#9;script:window.__pwned=\'tab\')',
    '<javascript:window.__pwned=\'autolink\'>',
    '[ref][r]\n\n[r]: javascript:window.__pwned=\'reference\'',
    '<div onmouseover="window.__pwned=\'div\'">hover</div>',
  ].join('\n\n');
  await go('#/new');
  await fill('#e-name', 'hostile');
  await fill('#e-description', description);
  await fill('#e-content', content);
  await page.click('form.memory-editor [type="submit"]');
  await waitHash('#/memories/hostile');
  await page.waitForSelector('.m-body p', WAIT);
  assert.equal(read('hostile.md'), memoryText(description, '', content));
  const found = await page.evaluate(() => {
    const body = document.querySelector('.m-body');
    const all = [...body.querySelectorAll('*')];
    return {
      pwned: window.__pwned,
      scripts: document.querySelectorAll('.m-body script, .m-body iframe, .m-body img').length,
      handlers: all.flatMap((el) => [...el.attributes].map((a) => a.name))
                    .filter((n) => n.startsWith('on')),
      protocols: [...body.querySelectorAll('a[href]')].map((a) => a.protocol),
      links: body.querySelectorAll('a').length,
      description: document.querySelector('.m-desc').textContent,
      descriptionElements: document.querySelector('.m-desc').children.length,
    };
  });
  assert.equal(found.pwned, undefined);
  assert.equal(found.scripts, 0);
  assert.deepEqual(found.handlers, []);
  assert.ok(found.links >= 6, `links kept as text: ${found.links}`);
  assert.deepEqual(found.protocols.filter((p) => p !== 'http:' && p !== 'https:'), []);
  assert.equal(found.description, description);
  assert.equal(found.descriptionElements, 0);
  // The links whose destination was emptied stay text: following them runs
  // nothing (the others lead to plain http: addresses, checked above).
  for (const a of await page.$$('.m-body a:not([href])')) await a.evaluate((el) => el.click());
  await go('#/memories/hostile');
  await page.hover('.m-body');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await fill('#search', 'hostile');
  await page.waitForSelector('.row[data-name="hostile"]', WAIT);
  const row = await page.$eval(
      '.row[data-name="hostile"] .row-desc', (d) => [d.children.length, d.textContent]);
  assert.equal(row[0], 0);
  assert.ok(row[1].includes('<script>') || row[1] === description, row[1]);
  assert.deepEqual(dialogs, []);
});

step('a save conflict is shown, not overwritten', async () => {
  await api(
      'POST', '/memories/create',
      {name: 'shared', description: 'Shared note', content: 'First text.'});
  await go('#/memories/shared/edit');
  await page.waitForFunction(
      () => document.querySelector('#e-content')?.value === 'First text.', WAIT);
  // Another tool, or a person with an editor, changes the file meanwhile.
  const theirs = memoryText('Shared note', '', 'Their text.');
  writeFileSync(file('shared.md'), theirs);
  await fill('#e-content', 'My text.');
  await page.click('form.memory-editor [type="submit"]');
  await page.waitForSelector('.conflict:not([hidden])', WAIT);
  assert.match(await text('.conflict-text'), /Someone else changed this memory/);
  await waitText('.conflict-theirs', 'Their text.');
  assert.equal(await page.$eval('#e-content', (t) => t.value), 'My text.');
  assert.equal(read('shared.md'), theirs);
  await page.click('.conflict [data-action="theirs"]');
  assert.equal(await page.$eval('#e-content', (t) => t.value), 'Their text.');
  // Saving over theirs is the person's explicit choice.
  writeFileSync(file('shared.md'), memoryText('Shared note', '', 'Third text.'));
  await fill('#e-content', 'My text, again.');
  await page.click('form.memory-editor [type="submit"]');
  await page.waitForSelector('.conflict:not([hidden])', WAIT);
  await waitText('.conflict-theirs', 'Third text.');
  assert.equal(read('shared.md'), memoryText('Shared note', '', 'Third text.'));
  await page.click('.conflict [data-action="overwrite"]');
  await waitHash('#/memories/shared');
  await waitText('.m-body', 'My text, again.');
  assert.equal(read('shared.md'), memoryText('Shared note', '', 'My text, again.'));
});

step('a new memory never replaces one of the same name', async () => {
  await go('#/new');
  await fill('#e-name', 'shared');
  await fill('#e-content', 'Would replace it.');
  await page.click('form.memory-editor [type="submit"]');
  await waitText('.e-error', 'A memory named “shared” already exists');
  assert.equal(read('shared.md'), memoryText('Shared note', '', 'My text, again.'));
  await page.keyboard.press('Escape');
  await confirm(/Discard your changes\?/);
  await waitHash('#/memories');
});

step('a conflict copy from another machine is shown and merged in', async () => {
  const copy = 'shared.sync-conflict-20261215-101010-ABCDEFG.md';
  writeFileSync(file(copy), memoryText('Shared note', '', 'Text from the laptop.\n'));
  await go('#/memories/shared');
  await waitText('.conflict-list', copy);
  await page.click('.conflicts [data-action="merge"]');
  await waitText('#notice', 'Merged the copies in');
  assert.equal(read(copy), null);
  const merged = read('shared.md');
  assert.ok(merged.includes('My text, again.') && merged.includes('Text from the laptop.'), merged);
  await waitFor(() => page.$eval('.conflicts', (s) => s.hidden), 'the copies to be settled');
});

step('who wrote a memory, its tags and its project are shown', async () => {
  const text = '---\ndescription: Labelled\ntags: [deploy, infra]\nproject: alpha\n' +
      'source: claude-code/2.1\n---\n\nLabelled text.';
  writeFileSync(file('labelled.md'), text);
  await go('#/memories/labelled');
  await waitText('.m-labels', 'tags: deploy, infra · project: alpha · written by claude-code/2.1');
  assert.equal(read('labelled.md'), text);
  // The editor changes tags and project and keeps who wrote it.
  await go('#/memories/labelled/edit');
  await page.waitForFunction(
      () => document.querySelector('#e-tags')?.value === 'deploy, infra', WAIT);
  assert.equal(await page.$eval('#e-project', (i) => i.value), 'alpha');
  await fill('#e-tags', 'deploy, ops');
  await fill('#e-project', 'beta');
  await page.click('form.memory-editor [type="submit"]');
  await waitHash('#/memories/labelled');
  await waitText('.m-labels', 'tags: deploy, ops · project: beta · written by claude-code/2.1');
  assert.equal(
      read('labelled.md'),
      '---\ndescription: Labelled\ntags: [deploy, ops]\nproject: beta\n' +
          'source: claude-code/2.1\n---\n\nLabelled text.');
  rmSync(file('labelled.md'));
  await go('#/memories/shared');
  await waitFor(() => page.$eval('.m-labels', (p) => p.hidden), 'no labels on a plain memory');
});

step('filter by tag, project and who wrote it, with their counts', async () => {
  const labelled = {
    'lab-a': 'tags: [deploy, infra]\nproject: alpha\nsource: claude-code/2.1',
    'lab-b': 'tags: [deploy]\nproject: beta\nsource: editor/3.1',
    'lab-c': 'tags: [infra]\nproject: alpha\nsource: claude-code/2.1',
  };
  for (const [name, lines] of Object.entries(labelled)) {
    writeFileSync(file(`${name}.md`), `---\ndescription: ${name}\n${lines}\n---\n\nText.`);
  }
  const before = Object.keys(labelled).map((n) => read(`${n}.md`));
  await go('#/memories');
  await fill('#search', '');
  await page.select('#sort', 'recent');  // read the list again
  await page.select('#sort', 'name');
  const options = (select) => page.$$eval(`${select} option`, (os) => os.map((o) => o.textContent));
  await page.waitForFunction(
      () => document.querySelector('#tag-filter option[value="deploy"]')?.textContent ===
          'deploy (2)',
      WAIT);
  assert.equal(await page.$eval('#list-filters', (f) => f.hidden), false);
  assert.deepEqual(await options('#tag-filter'), ['All tags', 'deploy (2)', 'infra (2)']);
  assert.deepEqual(await options('#project-filter'), ['All projects', 'alpha (2)', 'beta (1)']);
  assert.deepEqual(
      await options('#source-filter'), ['Any writer', 'claude-code/2.1 (2)', 'editor/3.1 (1)']);
  const names = () => page.$$eval('.row[data-name]', (rows) => rows.map((r) => r.dataset.name));

  await page.select('#tag-filter', 'deploy');
  await waitText('#list-count', '2 memories tagged “deploy”');
  assert.deepEqual(await names(), ['lab-a', 'lab-b']);
  // Each label's counts leave out its own choice and keep the others.
  await page.waitForFunction(
      () => document.querySelector('#project-filter option[value="alpha"]')?.textContent ===
          'alpha (1)',
      WAIT);
  assert.deepEqual(await options('#project-filter'), ['All projects', 'alpha (1)', 'beta (1)']);
  assert.deepEqual(await options('#tag-filter'), ['All tags', 'deploy (2)', 'infra (1)']);

  await page.select('#source-filter', 'editor/3.1');
  await waitText('#list-count', '1 memory tagged “deploy” written by “editor/3.1”');
  assert.deepEqual(await names(), ['lab-b']);
  await page.select('#tag-filter', '');
  await page.select('#source-filter', '');
  // A value is offered once the memories found carry it.
  await page.waitForSelector('#project-filter option[value="alpha"]', WAIT);
  await page.select('#project-filter', 'alpha');
  await waitText('#list-count', '2 memories of project “alpha”');
  assert.deepEqual(await names(), ['lab-a', 'lab-c']);
  await checkAxe('the list with its filters');
  // The picture of the filters in the README (docs/ui-filters.png).
  await page.$eval('#notice', (n) => (n.hidden = true));
  await page.$eval('#search', (n) => n.blur());
  await page.screenshot({path: join(OUT, 'screenshot-filters.png')});

  // On a phone, light and dark: the filters fit and stay readable.
  await page.setViewport({width: 390, height: 780});
  assert.deepEqual(
      await page.$$eval(
          '.list-tools select, .list-filters select',
          (ss) => ss.filter((s) => !s.hidden && s.getBoundingClientRect().right > innerWidth)
                      .map((s) => s.id)),
      [], 'every filter fits');
  await checkAxe('the list with its filters on a phone');
  await page.emulateMediaFeatures([{name: 'prefers-color-scheme', value: 'dark'}]);
  await checkAxe('the list with its filters on a phone, dark');
  await page.setViewport({width: 1200, height: 760});
  await checkAxe('the list with its filters, dark');
  await page.emulateMediaFeatures([{name: 'prefers-color-scheme', value: 'light'}]);

  await page.select('#project-filter', '');
  await waitText('#list-count', 'memories');
  // Reading and filtering changed no file.
  assert.deepEqual(Object.keys(labelled).map((n) => read(`${n}.md`)), before);
  for (const name of Object.keys(labelled)) rmSync(file(`${name}.md`));
  await page.select('#sort', 'recent');
  await page.select('#sort', 'name');
  await waitFor(
      () => page.$eval('#list-filters', (f) => f.hidden), 'no filters once no memory has labels');
});

step('the index counts the memories and rebuilds', async () => {
  const memories = readdirSync(service.dir).filter((f) => f.endsWith('.md') && f !== 'SOUL.md');
  await page.click('nav a[data-tab="index"]');
  await waitText('#index-total', String(memories.length));
  // index.json on disk was written by the last build.
  await page.click('#index-rebuild');
  await waitText('#notice', 'Index rebuilt');
  const indexed = JSON.parse(read('index.json')).length;
  await waitText('#index-count', String(indexed));
  assert.equal(indexed, memories.filter((f) => f !== 'README.md').length);
  await waitText('#index-missing', 'README.md describes the folder and is never indexed');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'index-rebuild');
  await checkAxe('the index');
});

step('keys move through the list and open', async () => {
  await go('#/memories');
  await fill('#search', '');
  await page.$eval('#search', (s) => s.blur());
  await waitText('#list-count', 'memories');
  await page.keyboard.press('j');
  await page.keyboard.press('j');
  const second = await page.$eval('.row.cursor', (r) => r.dataset.name);
  await page.keyboard.press('Enter');
  await waitHash(`#/memories/${encodeURIComponent(second)}`);
  await page.waitForFunction(
      (n) => document.querySelector('.m-name')?.textContent === n, WAIT, second);
});

step('at a phone\'s width, list and memory take turns', async () => {
  await page.setViewport({width: 390, height: 780});
  await go('#/memories');
  assert.deepEqual(
      await page.$$eval(
          'nav a',
          (as) => as.filter((a) => a.getBoundingClientRect().right > innerWidth)
                        .map((a) => a.textContent)),
      [], 'every tab fits');
  await checkAxe('the list on a phone');
  assert.equal(await page.$eval('#list', (l) => l.offsetParent !== null), true);
  assert.equal(await page.$eval('#detail', (d) => d.offsetParent === null), true);
  await page.click('.row[data-name="shared"]');
  await waitText('.m-body', 'My text, again.');
  assert.equal(await page.$eval('#list', (l) => l.offsetParent === null), true);
  assert.equal(await page.$eval('.memory .back', (b) => b.offsetParent !== null), true);
  await go('#/memories/wide-notes');
  await waitText('.m-body', 'The end.');
  // The wide table scrolls in its region instead of squeezing its columns.
  const table = await page.$eval(
      '.table-wrap',
      (w) => [w.scrollWidth > w.clientWidth, w.querySelector('td:nth-child(2)').offsetWidth]);
  assert.equal(table[0], true);
  assert.ok(table[1] >= 60, `a column ${table[1]}px wide`);
  await checkAxe('a memory on a phone');
  await page.emulateMediaFeatures([{name: 'prefers-color-scheme', value: 'dark'}]);
  await checkAxe('a memory on a phone, dark');
  await page.screenshot({path: join(OUT, 'screenshot-phone-dark.png')});
  await page.click('.memory .back');
  await waitHash('#/memories');
  await checkAxe('the list on a phone, dark');
  await page.setViewport({width: 1200, height: 760});
  await checkAxe('the list, dark');
  await page.emulateMediaFeatures([{name: 'prefers-color-scheme', value: 'light'}]);
});

step('the page needed nothing its policy refuses', async () => {
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(dialogs, []);
});

step('with an access token, the page asks for it once', async (t) => {
  const token = 'tok-3141';
  const guarded = await startService(BINARY, {env: {TOLMERE_TOKEN: token}});
  try {
    if ((await fetch(`${guarded.base}/memories`)).status !== 401) {
      t.skip('this build has no access token');
      return;
    }
    const tab = await browser.newPage();
    try {
      const res = await tab.goto(`${guarded.base}/ui`);
      assert.equal(res.status(), 200, 'the page itself is served without the token');
      await tab.waitForSelector('#token-dialog[open]', WAIT);
      await tab.type('#token-input', 'wrong');
      await tab.keyboard.press('Enter');
      await tab.waitForSelector('#token-dialog[open] #token-error:not([hidden])', WAIT);
      await tab.type('#token-input', token);
      await tab.keyboard.press('Enter');
      await tab.waitForFunction(
          () => document.querySelector('#list-count')?.textContent === '1 memory', WAIT);
      assert.equal(await tab.evaluate(() => sessionStorage.getItem('tolmere.token')), token);
      await tab.reload();
      await tab.waitForFunction(
          () => document.querySelector('#list-count')?.textContent === '1 memory', WAIT);
      assert.equal(await tab.$('#token-dialog[open]'), null);
    } finally {
      await tab.close();
    }
  } finally {
    await guarded.stop();
    rmSync(guarded.dir, {recursive: true, force: true});
  }
});
