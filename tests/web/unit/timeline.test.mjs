// The timeline's texts and the raw player's position replies.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatTime, parseTimeline } from '../../../web/page/timeline.js';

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
    ['{"position": 12.5, "duration": 20, "playing": true}', { position: 12.5, duration: 20, playing: true }],
    ['{"position": 0, "duration": 0, "playing": false}', { position: 0, duration: 0, playing: false }],
    ['{"position": 3, "duration": 20}', { position: 3, duration: 20, playing: false }],
    ['{"position": 3, "duration": 20, "playing": "yes"}', { position: 3, duration: 20, playing: false }],
    ['{"position": "3", "duration": 20}', null],
    ['{"position": 3}', null],
    ['false', null],
    ['', null],
    [null, null],
  ];
  for (const [reply, value] of cases) assert.deepEqual(parseTimeline(reply), value, String(reply));
});
