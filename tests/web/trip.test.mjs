// The trip view of a raw recording played by the real player of the command server: the
// two recordings of the list's group play as one trip, with its timeline and seeking in
// trip time, the whole trip's route on the map with the speed chart under it, and the base
// map drawn when no tiles load.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startServer, launchBrowser, openMainPage, tempFolder, dated, fixture, commands, until } from './harness.mjs';

let server;
let browser;
let first;
let second;

// Twenty seconds at ten pictures a second, a key frame every second.
function recording(path, start, from = '25.0330,121.5654') {
  fixture('sd', '--out', path, '--main', '320x240', '--sub', '160x120', '--frames', '200', '--fps', '10',
    '--gop', '10', '--start', start, '--from', from);
  return path;
}

before(async () => {
  const dir = tempFolder();
  first = dated(recording(join(dir, 'first.sd'), '2014-05-01-16-30-00'), 2014, 5, 1, 16, 30);
  // A minute later, a few hundred metres on.
  second = dated(recording(join(dir, 'second.sd'), '2014-05-01-16-31-00', '25.0360,121.5690'), 2014, 5, 1, 16, 31);
  server = await startServer(['--recording', first, '--recording', second]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// Opens the page with the tiles unreachable, as on a machine without network, and plays
// the first recording.
const noTiles = (page) => page.route((url) => url.hostname.endsWith('openstreetmap.org'), (route) => route.abort());

async function playFirst() {
  const opened = await openMainPage(browser, server.port, 'en', undefined, noTiles);
  await opened.page.waitForSelector('#rec-1');
  await opened.page.click('#rec-0');
  return opened;
}

// Seeks in trip time, or in the recording's own while the first position has not come.
function seeks(requests) {
  return commands(requests, '/seek_sd_player.html').map((url) => Number(url.searchParams.get('trip') ?? url.searchParams.get('set')));
}

const barValue = (page) => page.$eval('#seek-bar', (bar) => Number(bar.value));

// The events' spots sit on the route and take their own clicks: these clicks are for the route.
const routeClicksOnly = (page) => page.addStyleTag({ content: '.event-spot { pointer-events: none !important; }' });

test('the timeline shows the trip\'s length and position and seeks both ways', async () => {
  const { page, requests, errors } = await playFirst();
  // Two recordings of 20 s each, end to end in trip time.
  await page.waitForFunction(() => document.getElementById('time-total').textContent === '0:40', null, { timeout: 20000 });
  assert.equal(await page.$eval('#seek-bar', (bar) => bar.disabled), false);
  await until(async () => await barValue(page) >= 1, 'the position advances', 20000);

  for (const [target, key] of [[12.5, 12], [3.7, 3]]) {
    await page.$eval('#seek-bar', (bar, value) => {
      bar.value = String(value);
      bar.dispatchEvent(new Event('input'));
      bar.dispatchEvent(new Event('change'));
    }, target);
    await until(() => seeks(requests).includes(target), 'the seek request');
    // The bar holds the value set above, and a position asked for before the seek may still
    // come back: look once the page has asked for the position a few times since.
    const seekAt = requests.findIndex((url) => url.includes('/seek_sd_player.html') && url.includes('=' + target));
    await until(() => requests.slice(seekAt).filter((url) => url.includes('/position_sd_player.html')).length >= 3,
      'positions asked for after the seek', 20000);
    // The player lands on the key frame at or before the time and plays on from there.
    let shown = null;
    await until(async () => {
      const now = await barValue(page);
      shown = /^0:(\d\d)$/.exec(await page.textContent('#time-current'));
      return now >= key && now < key + 3 && shown && Number(shown[1]) >= key && Number(shown[1]) < key + 3;
    }, `the position near ${key}`, 20000);
    assert.ok(shown && Number(shown[1]) >= key, 'm:ss of the position');
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('the route is drawn coloured by speed and fitted; clicks on it and on the chart seek', async () => {
  const { page, requests, errors } = await playFirst();
  await page.waitForSelector('path.route-line', { timeout: 20000 });
  // The trip's route is drawn again until both recordings have been read.
  await page.waitForFunction(() => route && route.complete, null, { timeout: 20000 });
  await until(() => page.evaluate(() => map.getBounds().contains(route.layer.getBounds())), 'the map fits the route');
  assert.ok(await page.evaluate(() => route.points.length > 10));
  await page.waitForSelector('#speed-legend');
  assert.equal(await page.$eval('#chart-box', (box) => box.hidden), false);

  // The chart's marker follows playback.
  const marker = () => page.$eval('#speed-chart', (canvas) => Number(canvas.dataset.marker || -1));
  const before = await until(async () => { const m = await marker(); return m > 0 ? m : 0; }, 'a marker');
  await until(async () => await marker() > before + 0.5, 'the marker moves', 20000);

  // A click on the route seeks to the time of the nearest point.
  const spot = await page.evaluate(() => {
    const point = route.points[Math.floor(route.points.length * 0.75)];
    const at = map.latLngToContainerPoint([point.lat, point.lon]);
    const box = document.getElementById('map').getBoundingClientRect();
    return { x: box.left + at.x, y: box.top + at.y, t: point.t };
  });
  await routeClicksOnly(page);
  await page.mouse.click(spot.x, spot.y);
  await until(() => seeks(requests).some((t) => Math.abs(t - spot.t) < 0.6), 'a seek to the clicked point');

  // Hovering the chart tells speed and time; a click there seeks too.
  const chart = await page.$eval('#speed-chart', (canvas) => {
    const box = canvas.getBoundingClientRect();
    return { x: box.left + box.width * 0.3, y: box.top + box.height / 2 };
  });
  await page.mouse.move(chart.x, chart.y);
  await page.waitForSelector('#chart-tip:not([hidden])');
  // With the clock time there in the desktop's zone.
  assert.match(await page.textContent('#chart-tip'), /^4[78] km\/h · 0:\d\d · \d\d:\d\d:\d\d UTC(?:[+-]\d\d:\d\d)?$/);
  const count = seeks(requests).length;
  await page.mouse.click(chart.x, chart.y);
  await until(() => seeks(requests).length > count, 'a seek from the chart');
  const fromChart = seeks(requests).at(-1);
  assert.ok(fromChart > 9 && fromChart < 15, `about 30% of 40 s: ${fromChart}`);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the trip\'s route goes on into the second recording; a click there plays it at that point', async () => {
  const { page, requests, errors } = await playFirst();
  await page.waitForFunction(() => typeof route !== 'undefined' && route && route.complete && route.points.some((p) => p.t > 25),
    null, { timeout: 20000 });
  const spot = await page.evaluate(() => {
    const point = route.points.find((p) => p.t > 30);
    map.fitBounds(route.layer.getBounds(), { animate: false });
    const at = map.latLngToContainerPoint([point.lat, point.lon]);
    const box = document.getElementById('map').getBoundingClientRect();
    return { x: box.left + at.x, y: box.top + at.y, t: point.t };
  });
  await until(async () => await barValue(page) >= 1, 'the trip plays', 20000);
  await routeClicksOnly(page);
  await page.mouse.click(spot.x, spot.y);
  await until(() => seeks(requests).some((t) => Math.abs(t - spot.t) < 0.6), 'a seek into the second recording');
  // The player goes on in the second recording: the timeline stands past the first one's 20 s.
  await until(async () => await barValue(page) >= 20, 'the position in the second recording', 20000);
  assert.deepEqual(errors, []);
  await page.close();
});

test('without tiles the Natural Earth base map and a scale bar are drawn', async () => {
  const { page, errors } = await openMainPage(browser, server.port, 'fr', undefined, noTiles);
  await page.waitForSelector('path.basemap-land', { state: 'attached', timeout: 20000 });
  assert.ok(await page.$$eval('path.basemap-land', (paths) => paths.length > 100), 'the countries');
  await page.waitForSelector('path.basemap-border', { state: 'attached' });
  assert.match(await page.getAttribute('#map-panel', 'class'), /offline-map/);
  assert.ok(await page.$('.leaflet-control-scale'), 'a scale bar');
  assert.match(await page.textContent('.leaflet-control-attribution'), /Natural Earth · Carte hors ligne/);
  assert.deepEqual(errors, []);
  await page.close();
});
