// The events of the playing recording on the page: marks on the seek bar, the list under
// the recordings with a count on the trip's title, a click that plays from 5 s before, and
// "Export event" sending 15 s either side.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startServer, launchBrowser, openMainPage, tempFolder, dated, fixture, commands, answer, until } from './harness.mjs';

let server;
let browser;
let recording;

// Two events of a 60 s recording as the program answers them.
const EVENTS = [
  { time: 12.5, kind: 'shock', peak: 1.23, unit: 'g', position: [121.5654, 25.033] },
  { time: 40, kind: 'braking', peak: -4.1, unit: 'm/s2', position: null }
];

before(async () => {
  recording = join(tempFolder(), 'drive.sd');
  fixture('sd', '--out', recording, '--main', '320x240', '--sub', '160x120', '--frames', '600', '--fps', '10',
    '--gop', '10', '--start', '2014-05-01-16-30-00');
  dated(recording, 2014, 5, 1, 16, 30);
  server = await startServer(['--recording', recording]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('events show as marks and a list; a click plays from 5 s before; Export event sends 15 s either side', async () => {
  const { page, requests, errors } = await openMainPage(browser, server.port);
  await answer(page, '/events.html', (url) => (url.searchParams.get('trip') === recording ? JSON.stringify(EVENTS) : '[]'));
  await answer(page, '/gforce.html', () => JSON.stringify({ times: [0, 30, 60], g: [0.1, 1.2, 0.1] }));
  await answer(page, '/export_sd.html', () => JSON.stringify({ state: 'cancelled', done: 0, files: [], message: '' }));
  await page.click('#rec-0');
  await page.waitForFunction(() => document.getElementById('time-total').textContent === '1:00', null, { timeout: 20000 });

  const marks = await until(async () => {
    const found = await page.$$eval('#event-marks .event-mark', (all) => all.map((m) => ({
      time: Number(m.dataset.time), kind: m.className, left: m.getBoundingClientRect().left
    })));
    return found.length === 2 ? found : null;
  }, 'two marks on the seek bar', 20000);
  assert.deepEqual(marks.map((m) => m.time), [12.5, 40]);
  assert.match(marks[0].kind, /event-shock/);
  assert.match(marks[1].kind, /event-braking/);
  const bar = await page.$eval('#seek-bar', (b) => { const box = b.getBoundingClientRect(); return { left: box.left, right: box.right }; });
  assert.ok(marks[0].left > bar.left && marks[1].left > marks[0].left && marks[1].left < bar.right, JSON.stringify({ bar, marks }));

  const rows = await page.$$eval('#event-list .event-row', (all) => all.map((r) => r.textContent));
  assert.equal(rows.length, 2);
  assert.match(rows[0], /0:12.*Shock.*1\.23 g/);
  assert.match(rows[1], /0:40.*Hard braking.*-4\.1 m\/s²/);
  assert.equal(await page.textContent('.trip-title .event-count'), '2');

  await page.click('#event-list .event-row:nth-child(3) .event-play');  // the braking, after the title
  // In trip time while a trip plays ("?trip="), else in the recording's ("?set=").
  const seeks = () => commands(requests, '/seek_sd_player.html')
    .map((url) => Number(url.searchParams.get('trip') ?? url.searchParams.get('set')));
  await until(() => seeks().includes(35), 'a seek to 5 s before the braking');
  await page.click('#event-marks .event-mark >> nth=0');
  await until(() => seeks().includes(7.5), 'a seek to 5 s before the shock');

  await page.click('#event-list .event-row:nth-child(2) .event-export');
  const exports = () => commands(requests, '/export_sd.html');
  await until(() => exports().length === 1, 'the export');
  const sent = exports()[0];
  assert.equal(sent.searchParams.get('filepath'), recording);
  assert.equal(Number(sent.searchParams.get('from')), 0);
  assert.equal(Number(sent.searchParams.get('to')), 27.5);
  assert.deepEqual(errors, []);
});

// While the trip is still being read the program answers 202 with no events: the page shows
// none and asks again until the answer is final.
test('events not final yet (202) show nothing and are asked again until they are', async () => {
  const { page, errors } = await openMainPage(browser, server.port);
  const NOT_FINAL_ASKS = 2;
  let asked = 0;
  let shownBeforeFinal = false;
  await answer(page, '/events.html', () => {
    ++asked;
    return asked <= NOT_FINAL_ASKS ? { status: 202, body: '[]' } : JSON.stringify(EVENTS);
  });
  await answer(page, '/gforce.html', () => (asked <= NOT_FINAL_ASKS ? { status: 202, body: '{"times":[],"g":[]}' }
    : JSON.stringify({ times: [0, 30, 60], g: [0.1, 1.2, 0.1] })));
  await page.click('#rec-0');
  await until(async () => {
    if (asked <= NOT_FINAL_ASKS && (await page.$$('#event-marks .event-mark')).length > 0) shownBeforeFinal = true;
    return (await page.$$('#event-marks .event-mark')).length === 2;
  }, 'the marks of the final answer', 40000);
  assert.equal(shownBeforeFinal, false);
  assert.ok(asked > NOT_FINAL_ASKS, String(asked));
  assert.deepEqual(errors, []);
});
