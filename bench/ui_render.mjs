// The page over a large directory in headless chromium: node ui_render.mjs
// BASE_URL RUNS [TYPE] [QUERY]. Each run loads the list in a fresh browser
// context and measures, in milliseconds:
//   first   navigation to the first rows on screen (the page's
//           "tolmere:first-list" mark, counted from the start of the
//           navigation)
//   type    choosing TYPE in the type filter to its rows on screen
//   search  the last key typed into the search box (QUERY, one key at a
//           time) to its results on screen
// "On screen" is the page's "tolmere:list-shown" mark: the first window of
// the new list rendered. One unmeasured load first, so that starting the
// browser is not counted. Prints one JSON line: {"first": [...], "type":
// [...], "search": [...]}. UI_TEST_DIR: where tests/ui/setup installed
// puppeteer-core.
import {launchBrowser, loadPuppeteer} from '../tests/ui/harness.mjs';

const [base, runs = '3', type = 'project', query = 'harbor'] = process.argv.slice(2);
const puppeteer = loadPuppeteer(process.env.UI_TEST_DIR);
const browser = await launchBrowser(puppeteer);

// Milliseconds from now until the page next marks its list shown, after
// act() has run.
async function timeShown(page, act) {
  const start = await page.evaluate(() => performance.now());
  await act();
  const mark = await page.waitForFunction(
      (t) => performance.getEntriesByName('tolmere:list-shown')
                 .find((e) => e.startTime > t)
                 ?.startTime,
      {timeout: 60000}, start);
  return (await mark.jsonValue()) - start;
}

try {
  const out = {first: [], type: [], search: []};
  for (let i = 0; i <= Number(runs); i++) {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    await page.setViewport({width: 1280, height: 800});
    await page.goto(`${base}/ui#/memories`);
    const mark = await page.waitForFunction(
        () => performance.getEntriesByName('tolmere:first-list')[0]?.startTime, {timeout: 60000});
    const first = await mark.jsonValue();
    // Let what loads behind the first rows end: the other views' modules
    // and the counts of the filters.
    await page.waitForFunction(
        () => performance.getEntriesByName('tolmere:views-loaded').length, {timeout: 60000});
    await page.waitForFunction(
        (t) =>
            document.querySelector(`#type-filter option[value="${t}"]`)?.textContent.includes('('),
        {timeout: 60000}, type);
    const typed = await timeShown(page, () => page.select('#type-filter', type));
    await page.select('#type-filter', '');
    await page.waitForFunction(
        () => !document.querySelector('#list-count').textContent.includes('type'));
    await page.focus('#search');
    await page.keyboard.type(query.slice(0, -1));
    const searched = await timeShown(page, () => page.keyboard.type(query.slice(-1)));
    if (i > 0) {
      out.first.push(first);
      out.type.push(typed);
      out.search.push(searched);
    }
    await context.close();
  }
  console.log(JSON.stringify(out));
} finally {
  await browser.close();
}
