// The page's side of the contract with the program: it reads PlayerConf.js through
// /conf.html and offers the functions the program calls by name.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, utimesSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, launchBrowser, openMainPage } from './harness.mjs';

let server;
let browser;

before(async () => {
  const dir = (await import('node:fs')).mkdtempSync(join((await import('node:os')).tmpdir(), 'q58-rec-'));
  const files = ['a.TS', 'b.TS'].map((name, i) => {
    const path = join(dir, name);
    writeFileSync(path, 'x');
    const when = new Date(Date.UTC(2014, 4, 1, 10, i * 20, 0));
    utimesSync(path, when, when);
    return path;
  });
  server = await startServer(files.flatMap((f) => ['--recording', f]));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('the page loads the list and the command addresses from PlayerConf.js', async () => {
  const { page, requests } = await openMainPage(browser, server.port);
  await page.waitForFunction(() => Array.isArray(window.ts_path) && window.ts_path.length === 2);
  const conf = await page.evaluate(() => ({
    display: window.ts_display, quit: window.url_quit_app, defaultVideo: window.defaultVideo,
  }));
  assert.equal(conf.display.length, 2);
  assert.ok(conf.display.every((label) => label.startsWith('+ ')));
  assert.equal(conf.quit, `http://127.0.0.1:${server.port}/quit.html`);
  assert.ok(conf.defaultVideo.endsWith('b.TS'));
  assert.ok(requests.some((url) => url === `http://127.0.0.1:${server.port}/conf.html`));
  await page.close();
});

test('the page defines every function the program calls, and videoElement', async () => {
  const { page } = await openMainPage(browser, server.port);
  const kinds = await page.evaluate(() => ['SDCardListshow', 'hideSDVideoController',
    'showSDVideoController', 'showOpebBtn', 'hideOpebBtn'].map((name) => typeof window[name]));
  assert.deepEqual(kinds, Array(5).fill('function'));
  assert.equal(await page.evaluate(() => typeof window.videoElement?.style), 'object');
  await page.close();
});
