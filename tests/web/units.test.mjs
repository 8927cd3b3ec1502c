// The user's unit, zone and position form, and the page's language, across the page: a raw
// recording's telemetry panel, its list title, its trip row's figures, its speed chart's
// axis and the map legend follow them, and all of them are drawn again when the settings
// are changed in the panel.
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

const settingsJson = (speedUnit, timeZone, positionFormat) => JSON.stringify({
  events: { shock: { on: true, thresholdG: 0.5 }, braking: { on: true, threshold: 3.5 },
    acceleration: { on: true, threshold: 3.0 } },
  speedUnit, timeZone: { offsetMinutes: 0, name: '', ...timeZone }, positionFormat, playNextDrive: false
});
// 41 km/h at 16:30:00 UTC, as the program writes it in the desktop's zone.
const FIX = '<?xml version="1.0" encoding="UTF-8"?><GPS><dts>0.000100</dts><gyroX>0</gyroX><gyroY>0</gyroY>' +
  '<gyroZ>0</gyroZ><speed>41</speed><pos>48° 07′ 03.80″ N&lt;br/&gt;011° 31′ 00.00″ E</pos>' +
  '<longitude>48.117298</longitude><latitude>11.516666</latitude><time>6:30:05 PM Central European Summer Time</time>' +
  '<date>May 1, 2014</date><direction>rotate(84deg)</direction><direction_str>E</direction_str><angle>84</angle></GPS>';
// A trip of one member: its first fix at 16:30:00 UTC, 12.345 km in 754 s, at most 100.6 km/h.
const ROUTE = JSON.stringify({ type: 'FeatureCollection', features: [{ type: 'Feature',
  geometry: { type: 'LineString', coordinates: [[11.5, 48.1], [11.6, 48.2]] },
  properties: { times: [0, 60], speeds: [41, 100.6], start: '2014-05-01T16:30:00Z', members: [0], read: 1, total: 1,
    complete: true, tripStart: '2014-05-01T16:30:00Z', tripDuration: 754, distance: 12345, topSpeed: 100.6 } }] });

// What the page shows, in each language, for a setting the test starts with and one it
// changes to in the panel.
const CASES = [
  { language: 'en',
    first: { settings: settingsJson('mph', { mode: 'utc' }, 'dms'),
      shown: { speed: '25', unit: 'mph', date: 'May 1, 2014', time: '16:30:05 UTC',
        pos: ['48° 07′ 02.27″ N', '011° 31′ 00.00″ E'], title: 'May 1, 2014 16:30:00',
        figures: '16:30–16:42 · 12:34 · 7.7 mi · top 63 mph', axis: '0 40 80 mph', legend: 'Speed (mph)' } },
    changed: { panel: { unit: 'kmh', zone: 'named', name: 'America/New_York', position: 'decimal' },
      settings: settingsJson('kmh', { mode: 'named', name: 'America/New_York' }, 'decimal'),
      shown: { speed: '41', unit: 'km/h', date: 'May 1, 2014', time: '12:30:05 UTC-04:00',
        pos: ['48.117298° N', '11.516666° E'], title: 'May 1, 2014 12:30:00',
        figures: '12:30–12:42 · 12:34 · 12.3 km · top 101 km/h', axis: '0 60 120 km/h', legend: 'Speed (km/h)' } } },
  { language: 'fr',
    first: { settings: settingsJson('kmh', { mode: 'named', name: 'Asia/Tokyo' }, 'decimal'),
      shown: { speed: '41', unit: 'km/h', date: '2 mai 2014', time: '01:30:05 UTC+09:00',
        pos: ['48,117298° N', '11,516666° E'], title: '2 mai 2014 01:30:00',
        figures: '01:30–01:42 · 12:34 · 12,3 km · max. 101 km/h', axis: '0 60 120 km/h', legend: 'Vitesse (km/h)' } },
    changed: { panel: { unit: 'mph', zone: 'fixed', offset: '+02:00', position: 'dms' },
      settings: settingsJson('mph', { mode: 'fixed', offsetMinutes: 120 }, 'dms'),
      shown: { speed: '25', unit: 'mph', date: '1 mai 2014', time: '18:30:05 UTC+02:00',
        pos: ['48° 07′ 02,27″ N', '011° 31′ 00,00″ E'], title: '1 mai 2014 18:30:00',
        figures: '18:30–18:42 · 12:34 · 7,7 mi · max. 63 mph', axis: '0 40 80 mph', legend: 'Vitesse (mph)' } } }
];

async function shown(page) {
  return page.evaluate(() => {
    const t = (selector) => document.querySelector(selector)?.textContent;
    return { speed: t('#tele-speed'), unit: t('#tele-speed-unit'), date: t('#tele-date'), time: t('#tele-time'),
      pos: [t('#tele-pos-1'), t('#tele-pos-2')], title: t('#rec-0 .label'),
      figures: t('.trip-figures'), axis: document.getElementById('speed-chart').dataset.axis,
      legend: t('#speed-legend .legend-title') };
  });
}

async function expectShown(page, expected, what) {
  try {
    await until(async () => JSON.stringify(await shown(page)) === JSON.stringify(expected), what);
  } catch (error) {
    assert.deepEqual(await shown(page), expected, what);
    throw error;
  }
}

for (const { language, first, changed } of CASES) {
  test(`one unit, zone and position form in every view, in ${language}, and again after a change`, async () => {
    const { page, requests, errors } = await openMainPage(browser, server.port, language);
    let settings = first.settings;
    await answer(page, '/conf.html', () => startupConf(server.port, [['+ 2014/05/01 16:30:00', '/rec/trip.sd', '40']]));
    await answer(page, '/starts.html', () => JSON.stringify({ '/rec/trip.sd': 1398961800 }));
    await answer(page, '/settings.html', (url) => {
      if (url.search.startsWith('?set=')) settings = changed.settings;
      return settings;
    });
    await answer(page, '/start_sd_player.html', () => '');
    await answer(page, '/sd_player_GPS.html', () => FIX);
    await answer(page, '/video_end.html', () => 'false');
    await answer(page, '/position_sd_player.html', () => '{"position":5,"duration":754,"playing":true}');
    await answer(page, '/route.html', () => ROUTE);
    await answer(page, '/events.html', () => '[]');
    await page.reload();
    await until(() => commands(requests, '/settings.html').length > 0, 'the settings read');
    await page.click('#rec-0');
    await expectShown(page, first.shown, 'the first settings');
    // The time under the pointer on the seek bar, with its clock time in the zone.
    const bar = await page.locator('#seek-bar').boundingBox();
    await page.mouse.move(bar.x + bar.width / 2, bar.y + bar.height / 2);
    await page.waitForSelector('#seek-hover:not([hidden])');
    const hover = await page.evaluate(() => ({ text: document.getElementById('seek-hover').textContent,
      time: Number(document.getElementById('seek-hover').dataset.time) }));
    assert.ok(Math.abs(hover.time - 377) < 10, String(hover.time));
    assert.match(hover.text, new RegExp('^6:\\d\\d · \\d\\d:\\d\\d:\\d\\d ' +
      first.shown.time.split(' ')[1].replace('+', '\\+') + '$'));
    await page.mouse.move(bar.x + bar.width / 2, bar.y - 200);
    await page.waitForSelector('#seek-hover[hidden]', { state: 'attached' });

    await page.click('#btn-settings');
    await page.selectOption('#set-unit', changed.panel.unit);
    await page.selectOption('#set-zone', changed.panel.zone);
    if (changed.panel.name) await page.fill('#set-zone-name', changed.panel.name);
    if (changed.panel.offset) await page.fill('#set-offset', changed.panel.offset);
    await page.selectOption('#set-position', changed.panel.position);
    await page.click('#btn-settings-save');
    await expectShown(page, changed.shown, 'the changed settings');
    const sent = JSON.parse(decodeURIComponent(commands(requests, '/settings.html').pop().search.slice('?set='.length)));
    assert.equal(sent.timeZone.mode, changed.panel.zone);
    assert.equal(sent.positionFormat, changed.panel.position);
    assert.deepEqual(errors, []);
    await page.close();
  });
}
