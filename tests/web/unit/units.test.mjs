// The chosen unit and zone, and the page's language, in every place the page writes a
// speed, a distance, a number or a clock time: the telemetry panel's date and time, a trip
// row's figures, the speed chart's axis and tips, the events' strengths and the map
// legend. One table of unit × zone × language, so that no place writes its own way.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { DEFAULT_SETTINGS, hourText, startText } from '../../../web/page/units.js';
import { instantAt, telemetryClock, telemetrySpeed, localNumber } from '../../../web/page/telemetry.js';
import { tripFiguresText } from '../../../web/page/list.js';
import { axisSpeeds, chartScaleOf, chartTipText } from '../../../web/page/chart.js';
import { strengthText } from '../../../web/page/eventdata.js';
import { legendRows, speedClassesFor } from '../../../web/page/route.js';
import { setLanguage, text } from '../../../web/page/texts.js';

afterEach(() => setLanguage('en'));

const settings = (speedUnit, timeZone) => ({ ...DEFAULT_SETTINGS, speedUnit, timeZone });

// The document's own texts, as the program writes them in the desktop's zone.
const documentClock = { date: 'May 1, 2014', time: '6:30:00 PM Central European Summer Time' };
// A recording whose first fix, 2 s in, was at 16:30:00 UTC, played at 7 s; its fastest point
// 100.6 km/h at 60 s (16:30:58 UTC).
const route = { start: '2014-05-01T16:30:00Z', points: [{ t: 2, v: 0 }, { t: 60, v: 100.6 }] };
const trip = { start: '2014-05-01T16:30:00Z', duration: 754, distance: 12345, topSpeed: 100.6 };
// The desktop's zone for 'local' in this table.
const DESKTOP = 'Asia/Kolkata';

const ZONES = [
  { name: 'UTC', zone: { mode: 'utc', offsetMinutes: 0, name: '' },
    date: { en: 'May 1, 2014', fr: '1 mai 2014' }, time: '16:30:05 UTC', hours: '16:30–16:42', tip: '16:30:58 UTC' },
  { name: 'two hours east', zone: { mode: 'fixed', offsetMinutes: 120, name: '' },
    date: { en: 'May 1, 2014', fr: '1 mai 2014' }, time: '18:30:05 UTC+02:00', hours: '18:30–18:42',
    tip: '18:30:58 UTC+02:00' },
  { name: 'far east, where it is the next day', zone: { mode: 'fixed', offsetMinutes: 570, name: '' },
    date: { en: 'May 2, 2014', fr: '2 mai 2014' }, time: '02:00:05 UTC+09:30', hours: '02:00–02:12',
    tip: '02:00:58 UTC+09:30' },
  { name: 'New York by name, in summer time', zone: { mode: 'named', offsetMinutes: 0, name: 'America/New_York' },
    date: { en: 'May 1, 2014', fr: '1 mai 2014' }, time: '12:30:05 UTC-04:00', hours: '12:30–12:42',
    tip: '12:30:58 UTC-04:00' },
  { name: 'the desktop\'s zone', zone: { mode: 'local', offsetMinutes: 0, name: '' },
    date: { en: 'May 1, 2014', fr: '1 mai 2014' }, time: '22:00:05 UTC+05:30', hours: '22:00–22:12',
    tip: '22:00:58 UTC+05:30' }
];
const UNITS = [
  { unit: 'kmh', label: 'km/h', distance: { en: '12.3 km', fr: '12,3 km' }, top: '101', axis: [0, 60, 120],
    legend: ['0–20', '20–40', '40–60', '60–80', '80–100', '100+'] },
  { unit: 'mph', label: 'mph', distance: { en: '7.7 mi', fr: '7,7 mi' }, top: '63', axis: [0, 40, 80],
    legend: ['0–15', '15–25', '25–35', '35–50', '50–65', '65+'] }
];
const LANGUAGES = [
  { language: 'en', top: 'top', strength: '0.91 g', braking: '-4.1 m/s²', gyro: '-0.125', legend: 'Speed' },
  { language: 'fr', top: 'max.', strength: '0,91 g', braking: '-4,1 m/s²', gyro: '-0,125', legend: 'Vitesse' }
];

test('every view writes speeds, distances, numbers and times in the same unit, zone and language', () => {
  for (const z of ZONES) for (const u of UNITS) for (const l of LANGUAGES) {
    const name = `${u.unit}, ${z.name}, ${l.language}`;
    setLanguage(l.language);
    const s = settings(u.unit, z.zone);
    // The telemetry panel: the instant under the playing position, in the zone.
    assert.deepEqual(telemetryClock(documentClock, instantAt(route, 7), s, DESKTOP),
      { date: z.date[l.language], time: z.time }, name);
    assert.equal(telemetrySpeed({ speed: '41' }, s), u.unit === 'mph' ? '25' : '41', name);
    assert.equal(localNumber('-0.125'), l.gyro, name);
    // The trip row.
    assert.equal(tripFiguresText(trip, s, DESKTOP),
      `${z.hours} · 12:34 · ${u.distance[l.language]} · ${l.top} ${u.top} ${u.label}`, name);
    // The chart's axis and its tip over the fastest point.
    const scale = chartScaleOf(338, 116, route.points, 60, (kmh) => (u.unit === 'mph' ? kmh / 1.609344 : kmh));
    assert.deepEqual(axisSpeeds(scale), u.axis, name);
    assert.equal(chartTipText(route, route.points[1], s, DESKTOP), `${u.top} ${u.label} · 1:00 · ${z.tip}`, name);
    // The events' strengths and the map's legend.
    assert.equal(strengthText({ peak: 0.9123, unit: 'g' }), l.strength, name);
    assert.equal(strengthText({ peak: -4.06, unit: 'm/s2' }), l.braking, name);
    assert.deepEqual(legendRows(speedClassesFor(u.unit)).map((row) => row.range), u.legend, name);
    assert.equal(text('speedLegend', { unit: u.label }), `${l.legend} (${u.label})`, name);
    // A recording's start as the list's titles write it.
    assert.equal(startText(Date.parse(trip.start) / 1000, s, DESKTOP), `${z.date[l.language]} ${z.hours.slice(0, 5)}:00`, name);
  }
});

test('a named zone keeps daylight saving, whatever the desktop\'s zone', () => {
  const paris = settings('kmh', { mode: 'named', offsetMinutes: 0, name: 'Europe/Paris' });
  const dstStart = 1396141200;  // 2014-03-30 01:00:00 UTC, Paris to summer time
  assert.equal(hourText(dstStart - 60, paris, 'America/New_York'), '01:59');
  assert.equal(hourText(dstStart, paris, 'America/New_York'), '03:00');
  // A name the database does not know counts as the desktop's zone, never as UTC unsaid.
  const unknown = settings('kmh', { mode: 'named', offsetMinutes: 0, name: 'Europe/Atlantis' });
  assert.equal(telemetryClock(documentClock, dstStart, unknown, 'Asia/Kolkata').time, '06:30:00 UTC+05:30');
});

test('without a route\'s first fix the panel keeps the document\'s date and time', () => {
  for (const noRoute of [null, { start: null, points: [] }, { start: 'not a time', points: [{ t: 0 }] }])
    assert.deepEqual(telemetryClock(documentClock, instantAt(noRoute, 7), settings('kmh', { mode: 'utc' })), documentClock);
  // The no-fix dashes stay dashes in any unit.
  assert.equal(telemetrySpeed({ speed: '---' }, settings('mph', { mode: 'utc' })), '---');
  assert.equal(localNumber('0x10'), '0x10');
});

test('titles write the label\'s instant in the zone once the program gives it, and keep names', async () => {
  const { shownTitle } = await import('../../../web/page/list.js');
  const { withStarts } = await import('../../../web/page/recordings.js');
  const list = [
    { label: '+ 2014/05/01 16:30:00', path: '/c/a.sd', size: '30', kind: 'sd' },
    { label: '2014/05/01 16:31:00', path: '/c/b.sd', size: '30', kind: 'sd' },
    { label: '+ Recovered recording', path: '/tmp/tmpVideo.sd?31', size: '30', kind: 'unit' },
    { label: '+ 2000/01/01 00:00:00', path: '/x/ReadUnpartitionedSpace.sd', size: '0', kind: 'card' }
  ];
  const started = withStarts(list, { '/c/a.sd': 1398961800, '/tmp/tmpVideo.sd?31': 1398962000,
    '/x/ReadUnpartitionedSpace.sd': 0, '/c/b.sd': 'soon' });
  const paris = settings('kmh', { mode: 'named', offsetMinutes: 0, name: 'Europe/Paris' });
  setLanguage('fr');
  assert.deepEqual(started.map((r) => shownTitle(r, paris)),
    ['1 mai 2014 18:30:00', '2014/05/01 16:31:00', 'Enregistrement récupéré', 'Carte de la caméra']);
  assert.equal(withStarts(list, null), list);
});

test('an event tells its trip time and its clock time in the zone', async () => {
  const { eventTimeText } = await import('../../../web/page/events.js');
  const event = { time: 20, kind: 'shock' };
  for (const z of ZONES) {
    const expected = z.tip.replace(':58', ':18');  // 20 s in, the first fix 2 s in: 18 s after 16:30:00 UTC
    assert.equal(eventTimeText(event, route, settings('kmh', z.zone), DESKTOP), '0:20 · ' + expected, z.name);
  }
  assert.equal(eventTimeText(event, null, settings('kmh', { mode: 'utc' })), '0:20');
});
