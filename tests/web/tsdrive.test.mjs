// A drive of .TS files: while one plays, the next is loaded in a second video element,
// and at the end it plays on in the first one's place without loading again; the page's
// telemetry follows the new file. (Chromium plays no MPEG-TS: the end is the element's
// own event, sent by the test; the real window's WebKit plays them.)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startServer, launchBrowser, openMainPage, tempFolder, dated, fixture, commands, until } from './harness.mjs';

let server;
let browser;
let first;
let second;

before(async () => {
  const folder = tempFolder();
  first = join(folder, 'drive 1.TS');
  second = join(folder, 'drive 2.TS');
  fixture('ts', '-o', first, '--seconds', '2', '--size', '160x120');
  fixture('ts', '-o', second, '--seconds', '3', '--size', '160x120');
  dated(first, 2014, 5, 1, 16, 30);
  dated(second, 2014, 5, 1, 16, 31);
  server = await startServer(['--recording', first, '--recording', second]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('the next .TS is loaded ahead and plays on in the same place at the end', async () => {
  const { page, requests, errors } = await openMainPage(browser, server.port);
  await page.waitForSelector('#rec-1');
  await page.click('#rec-0');
  const src = (id) => page.evaluate((which) => document.getElementById(which)?.getAttribute('src') ?? '', id);
  await until(async () => decodeURIComponent(await src('videoElement')).endsWith('drive 1.TS'), 'the first plays');
  // While the first plays, the second is loading in the other element, out of sight.
  await until(async () => decodeURIComponent(await src('videoAhead')).endsWith('drive 2.TS'), 'the second loads ahead');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('videoAhead')).display), 'none');
  const aheadElement = await page.evaluateHandle(() => document.getElementById('videoAhead'));

  // At the end, that very element becomes the page's video and plays the second file on.
  await page.evaluate(() => document.getElementById('videoElement').dispatchEvent(new Event('ended')));
  await until(async () => decodeURIComponent(await src('videoElement')).endsWith('drive 2.TS'), 'the second plays');
  assert.equal(await aheadElement.evaluate((video) => video.id), 'videoElement');
  assert.equal(await page.evaluate(() => window.pageStore.get('index')), 1);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('videoElement')).visibility), 'visible');
  // The ended one holds nothing any more, and the telemetry comes from the second file.
  assert.equal(await src('videoAhead'), '');
  await until(() => commands(requests, '/open.html').some((url) => decodeURIComponent(url.search).endsWith('drive 2.TS')),
    'the telemetry of the second');
  assert.deepEqual(errors, []);
  await page.close();
});
