// The chosen unit and zone in every place the page writes a speed or a clock time: the
// telemetry panel's date and time, a trip row's figures, and the speed chart's axis.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DEFAULT_SETTINGS } from '../../../web/page/units.js';
import { instantAt, telemetryClock } from '../../../web/page/telemetry.js';
import { tripFiguresText } from '../../../web/page/list.js';
import { axisSpeeds, chartScaleOf } from '../../../web/page/chart.js';

const settings = (speedUnit, mode, offsetMinutes = 0) => ({ ...DEFAULT_SETTINGS, speedUnit, timeZone: { mode, offsetMinutes } });

// The document's own texts, as the program writes them in the desktop's zone.
const documentClock = { date: 'May 1, 2014', time: '6:30:00 PM Central European Summer Time' };
// A recording whose first fix, 2 s in, was at 16:30:00 UTC, played at 7 s.
const route = { start: '2014-05-01T16:30:00Z', points: [{ t: 2, v: 0 }, { t: 60, v: 100.6 }] };
const trip = { start: '2014-05-01T16:30:00Z', duration: 754, distance: 12345, topSpeed: 100.6 };

test('the panel\'s clock, the trip figures and the chart axis follow the unit and the zone', () => {
  const cases = [
    { name: 'km/h in UTC', settings: settings('kmh', 'utc'),
      clock: { date: '2014-05-01', time: '16:30:05 UTC' },
      figures: '16:30–16:42 · 12:34 · 12.3 km · top 101 km/h', axis: [0, 60, 120] },
    { name: 'mph two hours east', settings: settings('mph', 'fixed', 120),
      clock: { date: '2014-05-01', time: '18:30:05 UTC+02:00' },
      figures: '18:30–18:42 · 12:34 · 7.7 mi · top 63 mph', axis: [0, 40, 80] },
    { name: 'km/h far east, where it is the next day', settings: settings('kmh', 'fixed', 9 * 60 + 30),
      clock: { date: '2014-05-02', time: '02:00:05 UTC+09:30' },
      figures: '02:00–02:12 · 12:34 · 12.3 km · top 101 km/h', axis: [0, 60, 120] },
    // The desktop's zone keeps the document's texts and the desktop's way of writing hours.
    { name: 'km/h in the desktop\'s zone', settings: settings('kmh', 'local'),
      clock: documentClock, figures: / · 12:34 · 12\.3 km · top 101 km\/h$/, axis: [0, 60, 120] }
  ];
  for (const c of cases) {
    assert.deepEqual(telemetryClock(documentClock, instantAt(route, 7), c.settings), c.clock, c.name);
    const figures = tripFiguresText(trip, c.settings);
    if (c.figures instanceof RegExp) assert.match(figures, c.figures, c.name);
    else assert.equal(figures, c.figures, c.name);
    const scale = chartScaleOf(338, 116, route.points, 60, (kmh) => (c.settings.speedUnit === 'mph' ? kmh / 1.609344 : kmh));
    assert.deepEqual(axisSpeeds(scale), c.axis, c.name);
    // The line reaches the axis' top label where the speed is that label's.
    assert.equal(scale.y(c.settings.speedUnit === 'mph' ? 80 * 1.609344 : 120), scale.yOfShown(c.axis[2]), c.name);
  }
});

test('without a route\'s first fix the panel keeps the document\'s date and time', () => {
  for (const noRoute of [null, { start: null, points: [] }, { start: 'not a time', points: [{ t: 0 }] }])
    assert.deepEqual(telemetryClock(documentClock, instantAt(noRoute, 7), settings('kmh', 'utc')), documentClock);
});
