// Time from navigation to the first rows of the memory list on screen, in
// headless chromium: node ui_render.mjs BASE_URL RUNS. The page marks the
// moment it first renders a loaded row ("tolmere:first-list"); its start
// time counts from the start of the navigation. One unmeasured load first,
// so that starting the browser is not counted. Prints one JSON line:
// {"ms": [each run]}.
// UI_TEST_DIR: where tests/ui/setup installed puppeteer-core.
import {launchBrowser, loadPuppeteer} from '../tests/ui/harness.mjs';

const [base, runs = '3'] = process.argv.slice(2);
const puppeteer = loadPuppeteer(process.env.UI_TEST_DIR);
const browser = await launchBrowser(puppeteer);
try {
  const ms = [];
  for (let i = 0; i <= Number(runs); i++) {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    await page.goto(`${base}/ui#/memories`);
    const mark = await page.waitForFunction(
        () => performance.getEntriesByName('tolmere:first-list')[0]?.startTime, {timeout: 60000});
    if (i > 0) ms.push(await mark.jsonValue());
    await context.close();
  }
  console.log(JSON.stringify({ms}));
} finally {
  await browser.close();
}
