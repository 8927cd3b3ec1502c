// Which view shows after the open-file flow: select0925.js's open-file form sets the
// video's visibility for its first choice, and a later choice of the other kind still
// shows its own view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startServer, launchBrowser, openMainPage, tempFolder, dated, fixture, until } from './harness.mjs';

let server;
let browser;
let raw;
let ts;

before(async () => {
  // A folder whose last trip begins with a raw recording: the program starts it and the
  // form hides the page's video. The .TS file's own time (16:30, its first fix) puts it
  // first, a trip of its own, whatever the files' times say.
  const folder = tempFolder();
  raw = join(folder, 'evening.sd');
  ts = join(folder, 'afternoon.TS');
  fixture('sd', '--out', raw, '--main', '176x144', '--sub', '160x120', '--frames', '60',
    '--start', '2014-05-01-17-00-00');
  fixture('ts', '-o', ts, '--seconds', '3', '--size', '160x120');
  dated(raw, 2014, 5, 1, 9, 0);
  dated(ts, 2014, 5, 1, 12, 0);
  server = await startServer(['--open-answer', folder]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const visibility = (page) => page.evaluate(() => getComputedStyle(videoElement).visibility);

test('a .TS clicked after a folder opened on a raw recording plays visibly', async () => {
  const { page, errors } = await openMainPage(browser, server.port);
  await page.click('#btn-open');
  await page.waitForSelector('#rec-1.playing', { timeout: 15000 });
  assert.deepEqual(await page.$$eval('.recording', (items) => items.map((i) => [i.dataset.path, i.dataset.kind])),
    [[ts, 'ts'], [raw, 'sd']]);
  assert.equal(await visibility(page), 'hidden', 'the raw recording shows in the program\'s pictures');

  await page.click('#rec-0');
  await page.waitForSelector('#rec-0.playing');
  assert.equal(await page.getAttribute('body', 'class'), 'mode-ts');
  await until(async () => (await visibility(page)) === 'visible', 'the video shows', 5000)
    .catch(async (error) => assert.fail(`${error.message}: visibility ${await visibility(page)}`));

  // And back: a raw recording hides it again.
  await page.click('#rec-1');
  await page.waitForSelector('#rec-1.playing');
  assert.equal(await visibility(page), 'hidden');
  assert.deepEqual(errors, []);
  await page.close();
});
