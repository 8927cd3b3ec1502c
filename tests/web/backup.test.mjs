// The backup in the page: a recording under a folder with an accented name and spaces is
// copied through the real server, and while a copy runs the page shows the bytes copied
// of the total with a cancel button that stops it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, launchBrowser, openMainPage, tempFolder, fixture, commands, until, answer } from './harness.mjs';

let server;
let browser;
let drive;
let out;

before(async () => {
  const dir = tempFolder();
  mkdirSync(join(dir, 'Vidéos'));
  out = join(dir, 'chosen folder');
  mkdirSync(out);
  drive = join(dir, 'Vidéos', 'trajet été.TS');
  fixture('ts', '-o', drive, '--seconds', '3', '--size', '160x120');
  server = await startServer(['--recording', drive, '--save-answer', join(out, 'copy.TS')]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('a recording under Vidéos with spaces in its name is backed up', async () => {
  const { page, requests, errors } = await openMainPage(browser, server.port);
  await page.waitForSelector('#rec-0');
  await page.click('#rec-0');
  await page.click('#btn-backup');
  const copy = join(out, 'copy.TS');
  await until(() => existsSync(copy) && readFileSync(copy).equals(readFileSync(drive)), 'the copy');
  // The browser may report the request to the test after the program has already copied.
  await until(() => commands(requests, '/copyTSFile.html').length > 0, 'the backup command');
  const named = commands(requests, '/copyTSFile.html');
  assert.equal(decodeURIComponent(named[0].search), '?log=src' + drive);
  // The page follows the copy to its end and gives the button back.
  await until(() => page.evaluate(() => !document.getElementById('btn-backup').disabled), 'the button back');
  assert.equal(await page.isHidden('#backup-progress'), true);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a running copy shows its progress and its cancel button stops it', async () => {
  const { page, requests, errors } = await openMainPage(browser, server.port);
  // The copy's reports, as the program gives them from a slow stick.
  const MB = 1000000;
  let cancelled = false;
  let asked = 0;
  await answer(page, '/backup_progress.html', () => {
    ++asked;
    const at = (state, copied) => JSON.stringify({ flow: 1, state, name: 'trajet été.TS', copied, total: 4 * MB });
    if (asked === 1) return JSON.stringify({ flow: 0, state: 'idle', name: '', copied: 0, total: 0 });
    if (cancelled) return at('cancelled', 3 * MB);
    if (asked < 4) return at('choosing', 0);
    return at('copying', asked < 8 ? 1 * MB : 3 * MB);
  });
  await answer(page, '/backup_cancel.html', () => {
    cancelled = true;
    return JSON.stringify({ flow: 1, state: 'copying', name: 'trajet été.TS', copied: 3 * MB, total: 4 * MB });
  });
  await page.waitForSelector('#rec-0');
  await page.click('#rec-0');
  await page.click('#btn-backup');

  await page.waitForSelector('#backup-progress:not([hidden])');
  assert.equal(await page.textContent('#backup-name'), 'trajet été.TS');
  await until(async () => (await page.textContent('#backup-amount')) === '3.0 MB of 4.0 MB', 'the copy advancing');
  assert.equal(await page.evaluate(() => document.getElementById('backup-bar').value), 3 * MB);
  assert.equal(await page.evaluate(() => document.getElementById('btn-backup').disabled), true);

  await page.click('#btn-backup-cancel');
  await until(() => commands(requests, '/backup_cancel.html').length === 1, 'the cancel sent');
  await page.waitForSelector('#backup-progress', { state: 'hidden' });
  await until(async () => (await page.textContent('#toast')) === 'The backup was cancelled; nothing was kept.',
    'the page saying so');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a .TS recording is exported by stream copy, or made into an evidence video', async () => {
  const { page, requests, errors } = await openMainPage(browser, server.port);
  await page.waitForSelector('#rec-0');
  await page.click('#rec-0');
  await until(() => page.evaluate(() => !document.getElementById('btn-export').disabled), 'the export button');
  await page.click('#btn-export');
  await until(() => commands(requests, '/export_sd.html').length > 0, 'the export command');
  const copy = new URLSearchParams(commands(requests, '/export_sd.html')[0].search);
  assert.equal(copy.get('filepath'), drive);
  assert.equal(copy.get('evidence'), null);
  assert.equal(copy.get('trip'), null, 'a .TS file is copied alone');
  // No folder is chosen here: the export ends, once the page has followed it, and the
  // buttons come back.
  await until(async () => commands(requests, '/export_progress.html').length > 0 &&
    page.evaluate(() => !document.getElementById('btn-evidence').disabled), 'the evidence button');
  await page.click('#btn-evidence');
  await until(() => commands(requests, '/export_sd.html').length > 1, 'the evidence command');
  const asked = new URLSearchParams(commands(requests, '/export_sd.html')[1].search);
  assert.equal(asked.get('filepath'), drive);
  assert.equal(asked.get('evidence'), '1');
  assert.deepEqual(errors, []);
  await page.close();
});
