// The user's unit and zone across the page: with mph and UTC chosen, a raw recording's
// telemetry panel, its trip row's figures and its speed chart's axis follow them.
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

const SETTINGS = JSON.stringify({
  events: { shock: { on: true, thresholdG: 0.5 }, braking: { on: true, threshold: 3.5 },
    acceleration: { on: true, threshold: 3.0 } },
  speedUnit: 'mph', timeZone: { mode: 'utc', offsetMinutes: 0 }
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

test('mph and UTC in the telemetry panel, the trip row and the speed chart', async () => {
  const { page, requests, errors } = await openMainPage(browser, server.port);
  await answer(page, '/conf.html', () => startupConf(server.port, [['+ 2014/05/01 16:30:00', '/rec/trip.sd', '40']]));
  await answer(page, '/settings.html', () => SETTINGS);
  await answer(page, '/start_sd_player.html', () => '');
  await answer(page, '/sd_player_GPS.html', () => FIX);
  await answer(page, '/video_end.html', () => 'false');
  await answer(page, '/position_sd_player.html', () => '{"position":5,"duration":754,"playing":true}');
  await answer(page, '/route.html', () => ROUTE);
  await answer(page, '/events.html', () => '[]');
  await page.reload();
  await until(() => commands(requests, '/settings.html').length > 0, 'the settings read');
  await page.click('#rec-0');

  const shown = () => page.evaluate(() => {
    const t = (id) => document.getElementById(id)?.textContent;
    return { speed: t('tele-speed'), unit: t('tele-speed-unit'), date: t('tele-date'), time: t('tele-time'),
      figures: document.querySelector('.trip-figures')?.textContent,
      axis: document.getElementById('speed-chart').dataset.axis };
  });
  const expected = { speed: '25', unit: 'mph', date: '2014-05-01', time: '16:30:05 UTC',
    figures: '16:30–16:42 · 12:34 · 7.7 mi · top 63 mph', axis: '0 40 80 mph' };
  try {
    await until(async () => JSON.stringify(await shown()) === JSON.stringify(expected), 'the page in mph and UTC');
  } catch (error) {
    assert.deepEqual(await shown(), expected);
    throw error;
  }
  assert.deepEqual(errors, []);
});
