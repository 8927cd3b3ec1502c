// The timeline's texts, the raw player's position replies and the range marked for export.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatTime, markedRange, parseTimeline, withMark } from '../../../web/page/timeline.js';

test('times as m:ss, and h:mm:ss from an hour on', () => {
  const cases = [
    [0, '0:00'], [0.999, '0:00'], [5, '0:05'], [59.9, '0:59'], [60, '1:00'], [185.4, '3:05'],
    [3599, '59:59'], [3600, '1:00:00'], [3661, '1:01:01'], [36000, '10:00:00'],
    [-1, '0:00'], [NaN, '0:00'], [Infinity, '0:00'],
  ];
  for (const [seconds, shown] of cases) assert.equal(formatTime(seconds), shown, String(seconds));
});

test('position replies', () => {
  const cases = [
    ['{"position": 12.5, "duration": 20, "playing": true}', { position: 12.5, duration: 20, playing: true, trip: false }],
    ['{"position": 0, "duration": 0, "playing": false}', { position: 0, duration: 0, playing: false, trip: false }],
    ['{"position": 3, "duration": 20}', { position: 3, duration: 20, playing: false, trip: false }],
    ['{"position": 3, "duration": 20, "playing": "yes"}', { position: 3, duration: 20, playing: false, trip: false }],
    // A trip: its own position and length, and the member playing.
    ['{"position": 3, "duration": 12, "playing": true, "trip": {"position": 27.5, "duration": 60, "member": 2}}',
      { position: 27.5, duration: 60, playing: true, trip: true, member: 2 }],
    ['{"position": 3, "duration": 12, "trip": {"position": "27", "duration": 60, "member": 2}}',
      { position: 3, duration: 12, playing: false, trip: false }],
    ['{"position": 3, "duration": 12, "trip": {"position": 27, "duration": 60}}',
      { position: 3, duration: 12, playing: false, trip: false }],
    ['{"position": "3", "duration": 20}', null],
    ['{"position": 3}', null],
    ['false', null],
    ['', null],
    [null, null],
  ];
  for (const [reply, value] of cases) assert.deepEqual(parseTimeline(reply), value, String(reply));
});

test('marking one end keeps the other unless they would cross', () => {
  const none = { from: null, to: null };
  const cases = [
    { name: 'a start', marks: none, end: 'from', at: 3, out: { from: 3, to: null } },
    { name: 'an end', marks: none, end: 'to', at: 9, out: { from: null, to: 9 } },
    { name: 'the end after the start', marks: { from: 3, to: null }, end: 'to', at: 9, out: { from: 3, to: 9 } },
    { name: 'a later start', marks: { from: 3, to: 9 }, end: 'from', at: 5, out: { from: 5, to: 9 } },
    { name: 'a start past the end', marks: { from: 3, to: 9 }, end: 'from', at: 12, out: { from: 12, to: null } },
    { name: 'an end before the start', marks: { from: 3, to: 9 }, end: 'to', at: 1, out: { from: null, to: 1 } },
    { name: 'an end on the start', marks: { from: 3, to: null }, end: 'to', at: 3, out: { from: null, to: 3 } },
    { name: 'a start at zero', marks: { from: null, to: 9 }, end: 'from', at: 0, out: { from: 0, to: 9 } },
  ];
  for (const { name, marks, end, at, out } of cases) assert.deepEqual(withMark(marks, end, at), out, name);
});

test('the marked range runs from the start or to the end where one end is unmarked', () => {
  const cases = [
    [{ from: null, to: null }, null],
    [{ from: 3, to: 9 }, { from: 3, to: 9 }],
    [{ from: 3, to: null }, { from: 3, to: 20 }],
    [{ from: null, to: 9 }, { from: 0, to: 9 }],
    [{ from: 20, to: null }, null],
    [{ from: null, to: 0 }, null],
  ];
  for (const [marks, range] of cases) assert.deepEqual(markedRange(marks, 20), range, JSON.stringify(marks));
});

test('the hover tip tells the time under the pointer, with the clock time once the route knows it', async () => {
  const { hoverText } = await import('../../../web/page/timeline.js');
  const { DEFAULT_SETTINGS } = await import('../../../web/page/units.js');
  const route = { start: '2014-05-01T16:30:00Z', points: [{ t: 2, v: 0 }] };
  const zone = (timeZone) => ({ ...DEFAULT_SETTINGS, timeZone });
  const cases = [
    [65, route, zone({ mode: 'fixed', offsetMinutes: 120 }), '1:05 · 18:31:03 UTC+02:00'],
    [3725, route, zone({ mode: 'named', name: 'America/New_York' }), '1:02:05 · 13:32:03 UTC-04:00'],
    [0, route, zone({ mode: 'utc' }), '0:00 · 16:29:58 UTC'],
    [65, null, zone({ mode: 'utc' }), '1:05'],
    [65, { start: null, points: [] }, zone({ mode: 'utc' }), '1:05']
  ];
  for (const [seconds, r, settings, expected] of cases) assert.equal(hoverText(seconds, r, settings), expected, expected);
});
