// What the page hands to the program's dialogs: a snapshot the program makes of the .TS
// recording at the video's position, else the page's picture of the video in pieces that
// keep every request line under the server's limit, the backup of a recording whose path
// holds spaces, and the open-file round trip through "/take.html" and "/take2.html".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import {
  startServer, launchBrowser, openMainPage, tempFolder, dated, fixture, commands, until, fakeVideo, answer,
} from './harness.mjs';

let server;
let browser;
let drive;
let other;
let out;

before(async () => {
  const dir = tempFolder();
  out = join(dir, 'chosen folder');
  mkdirSync(out);
  drive = join(dir, 'my drive.TS');
  other = join(dir, 'other.TS');
  fixture('ts', '-o', drive, '--seconds', '3', '--size', '160x120');
  fixture('ts', '-o', other, '--seconds', '3', '--size', '160x120');
  dated(drive, 2014, 5, 1, 16, 30);
  dated(other, 2014, 5, 2, 9, 0);
  server = await startServer(['--recording', drive,
    '--save-answer', join(out, 'shot.jpg'), '--save-answer', join(out, 'copy.TS'), '--save-answer', join(out, 'made.jpg'),
    '--open-answer', other, '--open-answer', other]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('a snapshot the program cannot make travels in pieces under the request-line limit, in order, and is saved', async () => {
  const { page, requests, errors } = await openMainPage(browser, server.port);
  await answer(page, '/snapshot_ts.html', () => JSON.stringify({ ok: false, message: 'cannot read it' }));
  await page.waitForSelector('#rec-0');
  assert.equal(await page.isDisabled('#btn-snapshot'), true);
  // A button that cannot act says why.
  for (const id of ['#btn-snapshot', '#btn-backup', '#btn-export'])
    assert.equal(await page.getAttribute(id, 'title'), 'Pick a recording in the list first', id);
  await page.click('#rec-0');
  await until(async () => (await page.getAttribute('#btn-snapshot', 'title')) === 'Snapshot', 'the snapshot tip');
  await fakeVideo(page, 480, 270, true);
  await page.click('#btn-snapshot');
  await until(() => commands(requests, '/shotpath.html').length === 1, 'the snapshot dialog', 30000);
  const asked = commands(requests, '/snapshot_ts.html');
  assert.equal(asked.length, 1);
  assert.equal(asked[0].searchParams.get('file'), drive);

  const saves = commands(requests, '/save.html');
  const lines = saves.map((url) => `GET ${url.pathname}${url.search} HTTP/1.1`.length);
  assert.ok(saves.length > 3, `${saves.length} requests`);
  assert.ok(lines.every((length) => length < 8190), lines.join(' '));
  // Full pieces use the room, which the browser's preflight line ("OPTIONS ...") takes.
  assert.equal(lines[0] - 'GET'.length + 'OPTIONS'.length, 8189);
  assert.equal(saves.at(-1).search, '?pic=end');
  const pieces = saves.slice(0, -1).map((url) => url.search.slice('?pic='.length));
  assert.ok(pieces.every((piece) => /^[A-Za-z0-9+/=]+$/.test(piece)));
  const order = requests.map((url) => new URL(url).pathname).filter((p) => p === '/save.html' || p === '/shotpath.html');
  assert.equal(order.at(-1), '/shotpath.html');

  const saved = join(out, 'shot.jpg');
  await until(() => existsSync(saved), 'the saved picture');
  const bytes = readFileSync(saved);
  assert.deepEqual([...bytes.subarray(0, 3)], [0xff, 0xd8, 0xff]);
  assert.ok(bytes.equals(Buffer.from(pieces.join(''), 'base64')));
  assert.deepEqual(errors, []);
  await page.close();
});

test('the backup names the recording with its spaces as %20 and the copy is made', async () => {
  const { page, requests, errors } = await openMainPage(browser, server.port);
  await page.waitForSelector('#rec-0');
  await page.click('#rec-0');
  await page.click('#btn-backup');
  await until(() => commands(requests, '/copyfile.html').length === 1, 'the backup dialog');
  const named = commands(requests, '/copyTSFile.html');
  assert.deepEqual(named.map((url) => url.search), ['?log=src' + drive.split(' ').join('%20')]);
  assert.ok(requests.indexOf(named[0].href) < requests.findIndex((url) => url.includes('/copyfile.html')));
  const copy = join(out, 'copy.TS');
  await until(() => existsSync(copy), 'the copy');
  assert.ok(readFileSync(copy).equals(readFileSync(drive)));
  assert.deepEqual(errors, []);
  await page.close();
});

test('the program makes the .TS snapshot at the video\'s position, with the position in its EXIF tags', async () => {
  const { page, requests, errors } = await openMainPage(browser, server.port);
  await page.waitForSelector('#rec-0');
  await page.click('#rec-0');
  await fakeVideo(page, 480, 270);
  await page.click('#btn-snapshot');
  const made = join(out, 'made.jpg');
  await until(() => existsSync(made), 'the saved picture', 30000);
  const asked = commands(requests, '/snapshot_ts.html');
  assert.equal(asked.length, 1);
  assert.equal(asked[0].searchParams.get('file'), drive);
  assert.ok(Number(asked[0].searchParams.get('at')) >= 0);
  assert.equal(commands(requests, '/save.html').length, 0, 'no picture of the page');
  const bytes = readFileSync(made);
  assert.deepEqual([...bytes.subarray(0, 3)], [0xff, 0xd8, 0xff]);
  assert.ok(bytes.includes(Buffer.from('Exif')));
  assert.ok(bytes.includes(Buffer.from('2014:05:01')), 'the fix\'s date in its GPS tags');
  assert.deepEqual(errors, []);
  await page.close();
});

test('open: the page waits for the dialog through take2.html, twice the same file, then a cancel', async () => {
  const { page, requests, errors } = await openMainPage(browser, server.port);
  await page.waitForSelector('#rec-0');
  const opens = () => commands(requests, '/open.html').filter((url) => url.search === '?file=' + encodeURIComponent(other));

  await page.click('#btn-open');
  await until(() => opens().length === 1, 'the chosen file playing');
  const names = requests.map((url) => new URL(url).pathname);
  assert.ok(names.indexOf('/clear_select0925.html') < names.indexOf('/take.html'));
  assert.ok(names.indexOf('/take.html') < names.indexOf('/take2.html'));
  assert.deepEqual(await page.$$eval('.recording', (items) => items.map((i) => [i.dataset.path, i.className])),
    [[other, 'recording selected playing']]);
  assert.equal(await page.getAttribute('body', 'class'), 'mode-ts');

  // The same choice again writes the same script: the page still sees it.
  await page.click('#btn-open');
  await until(() => opens().length === 2, 'the same file again');

  // No answer left: the dialog is cancelled and the page stops asking.
  const polls = () => commands(requests, '/take2.html').length;
  await page.click('#btn-open');
  await until(() => commands(requests, '/take.html').length === 3, 'the third open');
  let last = -1;
  await until(async () => {
    const now = polls();
    const settled = now === last;
    last = now;
    await page.waitForTimeout(1000);
    return settled;
  }, 'the page to stop asking', 20000);
  assert.equal(await page.$$eval('.recording', (items) => items.length), 1);
  assert.equal(opens().length, 2);
  assert.deepEqual(errors, []);
  await page.close();
});
