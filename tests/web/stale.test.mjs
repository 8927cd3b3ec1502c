// What the page shows of a raw recording is what plays: a seek on a stopped recording plays
// it and says so, every start plays at the rate shown, a drive's end stops there with the
// next drive selected (or plays it when the settings say so), and the events stay when an
// ask for them gets no answer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openMainPage, startupConf, answer, until, commands } from './harness.mjs';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const settingsJson = (playNextDrive) => JSON.stringify({
  events: { shock: { on: true, thresholdG: 0.5 }, braking: { on: true, threshold: 3.5 },
    acceleration: { on: true, threshold: 3.0 } },
  speedUnit: 'kmh', timeZone: { mode: 'utc', offsetMinutes: 0, name: '' }, positionFormat: 'dms', playNextDrive
});
const FIX = '<?xml version="1.0" encoding="UTF-8"?><GPS><dts>0.000100</dts><gyroX>0</gyroX><gyroY>0</gyroY>' +
  '<gyroZ>0</gyroZ><speed>41</speed><pos>48° 07′ 03.80″ N&lt;br/&gt;011° 31′ 00.00″ E</pos>' +
  '<longitude>48.117298</longitude><latitude>11.516666</latitude><time>t</time><date>d</date>' +
  '<direction>rotate(84deg)</direction><direction_str>E</direction_str><angle>84</angle></GPS>';
const ROUTE = JSON.stringify({ type: 'FeatureCollection', features: [{ type: 'Feature',
  geometry: { type: 'LineString', coordinates: [[11.5, 48.1], [11.6, 48.2]] },
  properties: { times: [0, 60], speeds: [41, 80], start: '2014-05-01T16:30:00Z' } }] });
const EVENTS = JSON.stringify([{ time: 20, kind: 'shock', peak: 0.9, unit: 'g', position: [11.55, 48.15] }]);
const GFORCE = JSON.stringify({ times: [0, 20, 40], g: [0.1, 0.9, 0.2] });

// The page of a list of [label, path] entries, with the player's answers given by the
// test; ended() tells whether the recording has reached its end.
async function rawPage({ entries, playNextDrive = false, ended = () => false, events = () => EVENTS }) {
  const { page, requests, errors } = await openMainPage(browser, server.port);
  await answer(page, '/conf.html', () => startupConf(server.port, entries.map(([label, path]) => [label, path, '40'])));
  await answer(page, '/settings.html', () => settingsJson(playNextDrive));
  await answer(page, '/starts.html', () => '{}');
  for (const name of ['/start_sd_player.html', '/play_sd_player.html', '/stop_sd_player.html', '/pause_sd_player.html',
    '/playrate_sd_player.html', '/seek_sd_player.html'])
    await answer(page, name, () => '');
  await answer(page, '/sd_player_GPS.html', () => FIX);
  await answer(page, '/video_end.html', (url) => (url.search.endsWith('&updata=false') && ended() ? 'true' : 'false'));
  await answer(page, '/position_sd_player.html', () => '{"position":5,"duration":60,"playing":true}');
  await answer(page, '/route.html', () => ROUTE);
  await page.route((url) => url.pathname === '/events.html' || url.pathname === '/gforce.html', async (route) => {
    const url = new URL(route.request().url());
    const body = url.pathname === '/events.html' ? await events(url) : GFORCE;
    if (body === null) return route.fulfill({ status: 503, body: '', headers: { 'Access-Control-Allow-Origin': '*' } });
    return route.fulfill({ status: 200, contentType: 'application/json', body,
      headers: { 'Access-Control-Allow-Origin': '*' } });
  });
  await page.reload();
  await until(() => commands(requests, '/settings.html').length > 0, 'the settings read');
  await page.waitForSelector('#rec-0');
  return { page, requests, errors };
}

// The place of the first request to the command after the place from, -1: none.
function placeOf(requests, name, from = 0) {
  const paths = requests.map((url) => new URL(url).pathname);
  return paths.indexOf(name, from);
}

test('a seek on a stopped recording plays it again and says so, at the rate the page shows', async () => {
  const { page, requests, errors } = await rawPage({ entries: [['+ 2014/05/01 16:30:00', '/rec/a.sd']] });
  await page.selectOption('#rate-select', '2');
  await page.click('#rec-0');
  await page.waitForSelector('#play-state[data-state="playing"]');
  // The player starts at 1×: the page's 2× is sent after the start.
  const started = placeOf(requests, '/start_sd_player.html');
  await until(() => placeOf(requests, '/playrate_sd_player.html', started) > started, 'the rate after the start');
  assert.equal(commands(requests, '/playrate_sd_player.html').pop().search, '?set=2');
  await page.waitForSelector('#speed-chart');
  await until(() => page.evaluate(() => document.getElementById('map-panel').classList.contains('with-chart')),
    'the chart of the route');

  await page.click('#btn-stop');
  await page.waitForSelector('#play-state[data-state="stopped"]');
  const stopped = requests.length;
  // A click on the route's chart seeks; on a stopped recording it plays from there.
  const box = await page.locator('#speed-chart').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await page.waitForSelector('#play-state[data-state="playing"]');
  const played = placeOf(requests, '/play_sd_player.html', stopped);
  assert.ok(played >= stopped, 'play was sent');
  await until(() => placeOf(requests, '/seek_sd_player.html', played) > played, 'the seek after the play');
  await until(() => placeOf(requests, '/playrate_sd_player.html', played) > played, 'the rate after the play');
  assert.equal(await page.inputValue('#rate-select'), '2');
  assert.deepEqual(errors, []);
  await page.close();
});

for (const playNextDrive of [false, true]) {
  test(`a drive's end ${playNextDrive ? 'plays the next drive as a trip of its own' : 'stops with the next drive selected'}`,
    async () => {
      let atEnd = false;
      const { page, requests, errors } = await rawPage({
        entries: [['+ 2014/05/01 16:30:00', '/rec/a.sd'], ['+ 2014/05/01 18:00:00', '/rec/b.sd']],
        playNextDrive, ended: () => atEnd
      });
      await page.click('#rec-0');
      await page.waitForSelector('#play-state[data-state="playing"]');
      atEnd = true;
      if (playNextDrive) {
        await until(() => commands(requests, '/start_sd_player.html').length === 2, 'the next drive started');
        assert.equal(commands(requests, '/start_sd_player.html')[1].search, '?filepath=' + encodeURIComponent('/rec/b.sd'));
        await page.waitForSelector('#rec-1.playing');
      } else {
        await page.waitForSelector('#play-state[data-state="ended"]');
        await page.waitForSelector('#rec-1[aria-selected="true"]');
        assert.equal(commands(requests, '/start_sd_player.html').length, 1);
        assert.equal(await page.getAttribute('#rec-0', 'aria-current'), 'true');
      }
      // The next drive never plays unit by unit outside a trip.
      const restarts = commands(requests, '/video_end.html').filter((url) => url.search.endsWith('&updata=true'));
      assert.deepEqual(restarts, []);
      assert.deepEqual(errors, []);
      await page.close();
    });
}

test('the events and the G-force line stay when an ask for them gets no answer', async () => {
  let asks = 0;
  const shownAtAsk = [];
  let page;
  const session = await rawPage({
    entries: [['+ 2014/05/01 16:30:00', '/rec/a.sd']],
    // The first ask is answered; the second gets none (the server busy with an export);
    // the third one looks at what the page shows after it.
    events: async () => {
      ++asks;
      if (asks === 3) {
        shownAtAsk.push(await page.evaluate(() => ({ rows: document.querySelectorAll('.event-row').length,
          ticks: document.querySelectorAll('.event-mark').length, line: window.pageStore.get('gForce') !== null })));
      }
      return asks === 2 ? null : EVENTS;
    }
  });
  page = session.page;
  await page.click('#rec-0');
  await page.waitForSelector('.event-row');
  await until(() => shownAtAsk.length > 0, 'the third ask', 30000);
  assert.deepEqual(shownAtAsk[0], { rows: 1, ticks: 1, line: true });
  assert.deepEqual(session.errors, []);
  await page.close();
});
