// The page's side of the contract with the program: it reads PlayerConf.js through
// /conf.html, lists the recordings in trips, offers the functions the program calls by
// name, keeps its stages where the GTK window puts the picture buttons, and speaks
// English or French.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  startServer, launchBrowser, openMainPage, tempFolder, dated, windowFrames, commands,
  startupConf, listTail, answer, until,
} from './harness.mjs';

let server;
let browser;
let odd;  // a file name that looks like markup

before(async () => {
  const dir = tempFolder();
  const file = (name, ...when) => {
    const path = join(dir, name);
    writeFileSync(path, 'x');
    return dated(path, ...when);
  };
  odd = file('a"<img src=x onerror="window.pwned=1">.TS', 2014, 5, 1, 11, 0);
  const files = [
    file('first.TS', 2014, 5, 1, 10, 0, 10),
    file('second.TS', 2014, 5, 1, 10, 0, 40),
    file('third.TS', 2014, 5, 1, 10, 20, 0),
    odd,
  ];
  server = await startServer(files.flatMap((f) => ['--recording', f]));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const entries = (page) => page.$$eval('#recording-list .recording', (items) => items.map((item) => ({
  path: item.dataset.path,
  kind: item.dataset.kind,
  label: item.querySelector('.label').textContent,
  selected: item.classList.contains('selected'),
  playing: item.classList.contains('playing'),
})));

test('the page lists PlayerConf.js in trips at the start marks, file names as text', async () => {
  const { page, requests, errors } = await openMainPage(browser, server.port);
  await page.waitForSelector('#recording-list .recording');
  const conf = await page.evaluate(() => ({ display: ts_display, paths: ts_path, quit: url_quit_app, def: defaultVideo }));
  assert.equal(conf.quit, `http://127.0.0.1:${server.port}/quit.html`);
  assert.ok(commands(requests, '/conf.html').length >= 1);

  // The titles write the instant of each label, which "/starts.html" tells, in the desktop's
  // zone (the page's and this test's) on the 24-hour clock.
  const title = (when) => new Intl.DateTimeFormat('en', { dateStyle: 'medium' }).format(when) + ' ' +
    new Intl.DateTimeFormat('en', { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' }).format(when);
  const titles = [[10, 0, 10], [10, 0, 40], [10, 20, 0], [11, 0, 0]]
    .map(([h, m, sec]) => title(new Date(Date.UTC(2014, 4, 1, h, m, sec))));
  await until(async () => JSON.stringify((await entries(page)).map((e) => e.label)) === JSON.stringify(titles),
    'the titles at their instants');
  const shown = await entries(page);
  assert.deepEqual(shown.map((e) => e.path), conf.paths);
  assert.ok(shown.every((e) => e.kind === 'ts' && !e.playing));
  // One trip per start mark; the recording 30 s after the first one joins its trip.
  const trips = await page.$$eval('.trip', (sections) => sections.map((s) => s.querySelectorAll('.recording').length));
  assert.deepEqual(trips, [2, 1, 1]);
  assert.match(conf.display[1], /_2$/);
  // The default (the last start mark) is selected, nothing plays yet.
  assert.equal(conf.def, odd);
  assert.deepEqual(shown.map((e) => e.selected), [false, false, false, true]);

  assert.equal(shown[3].path, odd);
  assert.equal(await page.$$eval('#recording-list img', (images) => images.length), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the functions the program calls change the page, and the open-file form runs', async () => {
  const { page, errors } = await openMainPage(browser, server.port);
  await page.waitForSelector('#recording-list .recording');
  const kinds = await page.evaluate(() => ['SDCardListshow', 'hideSDVideoController',
    'showSDVideoController', 'showOpebBtn', 'hideOpebBtn'].map((name) => typeof window[name]));
  assert.deepEqual(kinds, Array(5).fill('function'));

  const prompt = () => page.isVisible('#btn-open-prompt');
  assert.equal(await page.evaluate(() => hideOpebBtn('hideOpebBtn123')), undefined);
  assert.equal(await prompt(), false);
  await page.evaluate(() => showOpebBtn('hideOpebBtn123'));
  assert.equal(await prompt(), true);

  // The two view tails of select0925.js, run as the page runs the script.
  const videoShown = () => page.evaluate(() => [document.body.className, getComputedStyle(videoElement).visibility]);
  await page.evaluate(() => (0, eval)("videoElement.style.visibility = 'hidden';\nhideSDVideoController();\n" +
    'showSDVideo = true;\nshowSDVideoFirsttime = true;\n'));
  assert.deepEqual(await videoShown(), ['mode-sd', 'hidden']);
  await page.evaluate(() => (0, eval)("videoElement.style.visibility = 'visible';\nshowSDVideoController();\n" +
    'showSDVideo = false\n'));
  assert.deepEqual(await videoShown(), ['mode-ts', 'visible']);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the card placeholder shows the loading state until SDCardListshow brings the card list', async () => {
  const { page, requests, errors } = await openMainPage(browser, server.port);
  const chunk = '/home/user/Documents/tmpVideo.sd';
  let conf = startupConf(server.port, [['+ 2013/10/3 上午8:39', 'ReadUnpartitionedSpace.sd', '0']]);
  await answer(page, '/conf.html', () => conf);
  let releaseRead;
  const cardRead = new Promise((resolve) => { releaseRead = resolve; });
  await answer(page, '/init_sd_file.html', async () => { await cardRead; return ''; });
  await answer(page, '/start_sd_player.html', () => '');
  await answer(page, '/video_end.html', () => 'false');
  await answer(page, '/sd_player_GPS.html', () => '<?xml version="1.0" encoding="UTF-8"?><GPS><nochange/></GPS>');
  await page.reload();

  await page.click('#rec-0');
  await page.waitForSelector('#list-status.loading');
  assert.match(await page.textContent('#list-status'), /card/i);
  assert.equal(commands(requests, '/init_sd_file.html').at(-1).search,
    '?log=' + encodeURIComponent('ReadUnpartitionedSpace.sd'));

  // The program has read the card: the card list form has no address table.
  conf = listTail([
    ['+ 2014/05/01 16:30:00', chunk + '?24', '30'],
    ['2014/05/01 16:30:30', chunk + '?25', '30'],
    ['+ 2014/05/01 17:00:00', chunk + '?26', '30'],
  ], 0);
  releaseRead();
  await page.evaluate(() => SDCardListshow('updateUI_List'));
  await until(async () => (await entries(page)).length === 3, 'the card list');
  assert.equal(await page.getAttribute('#list-status', 'class'), 'list-status');
  const shown = await entries(page);
  assert.deepEqual(shown.map((e) => e.kind), ['unit', 'unit', 'unit']);
  assert.deepEqual(shown.map((e) => e.label), ['2014/05/01 16:30:00', '2014/05/01 16:30:30', '2014/05/01 17:00:00']);
  assert.deepEqual(await page.$$eval('.trip', (trips) => trips.length), 2);

  // The addresses of the first load still serve; the unit path travels percent-encoded.
  await page.click('#rec-1');
  await until(() => commands(requests, '/start_sd_player.html').length === 1, 'the start');
  assert.equal(commands(requests, '/start_sd_player.html')[0].search, '?filepath=' + encodeURIComponent(chunk + '?25'));
  await page.waitForSelector('#rec-1.playing');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the stages lie where the GTK window puts its picture buttons, at every size', async () => {
  const sizes = [[1280, 800], [1920, 1080], [1440, 900], [1366, 768], [2560, 1440], [1280, 1024]];
  const expected = windowFrames(sizes);
  const { page } = await openMainPage(browser, server.port);
  for (const frames of expected) {
    await page.setViewportSize({ width: frames.width, height: frames.height });
    await page.waitForFunction(([w, h]) => innerWidth === w && innerHeight === h, [frames.width, frames.height]);
    // Resize events are dispatched with the next rendering update.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const box = (id) => page.$eval(id, (e) => {
      const r = e.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    });
    const size = `${frames.width}x${frames.height}`;
    assert.deepEqual(await box('#stage-main'), frames.main, size);
    assert.deepEqual(await box('#stage-sub'), frames.sub, size);
    // Nothing of the page's own falls outside the window or under the pictures.
    const parts = Object.fromEntries(await page.$$eval('#transport, #map-panel, #telemetry-panel, #info-card',
      (items) => items.map((e) => [e.id, e.getBoundingClientRect().toJSON()])));
    for (const r of Object.values(parts)) assert.ok(r.bottom <= frames.height && r.right <= frames.width, size);
    assert.ok(parts['info-card'].top >= frames.sub.y + frames.sub.height, size);
    assert.ok(parts['info-card'].bottom <= parts.transport.top, size);
    assert.ok(parts.transport.top >= frames.main.y + frames.main.height, size);
    assert.ok(parts['map-panel'].top >= parts.transport.bottom, size);
  }
  await page.close();
});

test('the page speaks French for fr and fr-CA and English otherwise', async () => {
  const cases = [
    ['fr', 'fr', 'Enregistrements', 'Lecture (espace)'],
    ['fr-CA', 'fr', 'Enregistrements', 'Lecture (espace)'],
    ['en-US', 'en', 'Recordings', 'Play (space)'],
    ['de', 'en', 'Recordings', 'Play (space)'],
  ];
  for (const [lang, htmlLang, heading, play] of cases) {
    const { page } = await openMainPage(browser, server.port, lang);
    await page.waitForSelector('#recording-list .recording');
    assert.equal(await page.getAttribute('html', 'lang'), htmlLang, lang);
    assert.equal(await page.textContent('.sidebar-head h2'), heading, lang);
    assert.equal(await page.getAttribute('#btn-play', 'title'), play, lang);
    assert.equal(await page.getAttribute('#btn-play', 'aria-label'), play, lang);
    if (htmlLang === 'fr') {
      assert.equal(await page.textContent('.trip-count'), '2 enregistrements');
      assert.equal(await page.textContent('#tele-fix'), 'Aucune donnée');
    }
    await page.close();
  }
});

test('about and quit send their commands', async () => {
  const { page, requests } = await openMainPage(browser, server.port);
  await page.waitForSelector('#recording-list .recording');
  await answer(page, '/setting.html', () => '');
  await answer(page, '/quit.html', () => '');  // the real one would end the server
  await page.click('#btn-about');
  await page.click('#btn-quit');
  await until(() => commands(requests, '/quit.html').length === 1, 'quit');
  assert.equal(commands(requests, '/setting.html').length, 1);
  await page.close();
});
