// Raw recordings played by the real player of the command server: the page starts one,
// follows its telemetry and its end, goes on to the next recording of the list, and
// follows a raw recording that the open-file flow started itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startServer, launchBrowser, openMainPage, tempFolder, dated, fixture, commands, until } from './harness.mjs';

let server;
let browser;
let first;
let second;
let opened;

// Two seconds of small pictures: the recording ends soon.
function recording(path, start) {
  fixture('sd', '--out', path, '--main', '176x144', '--sub', '160x120', '--frames', '60', '--start', start);
  return path;
}

before(async () => {
  const dir = tempFolder();
  first = dated(recording(join(dir, 'trip one.sd'), '2014-05-01-16-30-00'), 2014, 5, 1, 16, 30);
  second = dated(recording(join(dir, 'trip two.sd'), '2014-05-01-16-31-00'), 2014, 5, 1, 16, 31);
  opened = recording(join(dir, 'chosen.sd'), '2014-05-02-09-00-00');
  server = await startServer(['--recording', first, '--recording', second, '--open-answer', opened]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('a raw recording plays to its end, and the next member of its trip follows', async () => {
  const { page, requests, errors } = await openMainPage(browser, server.port);
  await page.waitForSelector('#rec-1');
  assert.deepEqual(await page.$$eval('.recording', (items) => items.map((i) => i.dataset.kind)), ['sd', 'sd']);
  await page.click('#rec-0');
  assert.equal(await page.getAttribute('body', 'class'), 'mode-sd');
  await until(() => commands(requests, '/start_sd_player.html').length === 1, 'the start');
  assert.equal(commands(requests, '/start_sd_player.html')[0].search, '?filepath=' + encodeURIComponent(first));

  // The recording's own position sentences reach the panel.
  await page.waitForSelector('#tele-fix.fix', { timeout: 15000 });
  assert.match(await page.textContent('#tele-speed'), /^\d+$/);
  assert.notEqual(await page.textContent('#tele-date'), '--/--/----');

  // The two recordings are one trip: the player goes on into the second by itself, and
  // the list follows it without starting it again.
  await page.waitForSelector('#rec-1.playing', { timeout: 15000 });
  const restarts = commands(requests, '/video_end.html').filter((url) => url.search.endsWith('&updata=true'));
  assert.deepEqual(restarts.map((url) => url.search), []);
  await page.waitForSelector('#play-state[data-state="ended"]', { timeout: 15000 });
  assert.equal(commands(requests, '/start_sd_player.html').length, 1);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a raw recording chosen in the open dialog is followed, not started again', async () => {
  const { page, requests, errors } = await openMainPage(browser, server.port);
  await page.waitForSelector('#rec-1');
  await page.click('#btn-open');
  await page.waitForSelector('#rec-0.playing', { timeout: 15000 });
  assert.deepEqual(await page.$$eval('.recording', (items) => items.map((i) => i.dataset.path)), [opened]);
  assert.equal(await page.getAttribute('body', 'class'), 'mode-sd');
  assert.equal(await page.evaluate(() => getComputedStyle(videoElement).visibility), 'hidden');
  await until(() => commands(requests, '/sd_player_GPS.html').length >= 2, 'the telemetry polls');
  assert.equal(commands(requests, '/start_sd_player.html').length, 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the step keys and buttons pause a raw recording and step it one picture', async () => {
  const { page, requests, errors } = await openMainPage(browser, server.port);
  await page.waitForSelector('#rec-1');
  await page.click('#rec-0');
  await until(() => commands(requests, '/start_sd_player.html').length === 1, 'the start');
  await page.keyboard.press(',');
  await until(() => commands(requests, '/step_sd_player.html').length === 1, 'the first step');
  assert.equal(commands(requests, '/pause_sd_player.html').length, 1);
  await page.keyboard.press('.');
  await page.click('#btn-step-back');
  await page.click('#btn-step-forward');
  await until(() => commands(requests, '/step_sd_player.html').length === 4, 'four steps');
  assert.deepEqual(commands(requests, '/step_sd_player.html').map((url) => url.search),
                   ['?dir=back', '?dir=fwd', '?dir=back', '?dir=fwd']);
  assert.equal(commands(requests, '/pause_sd_player.html').length, 4);  // each step pauses first
  assert.equal(await page.getAttribute('#btn-step-back', 'title'), 'Previous picture (,)');
  await page.click('#btn-stop');
  assert.deepEqual(errors, []);
  await page.close();
});
