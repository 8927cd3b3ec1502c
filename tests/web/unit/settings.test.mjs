// The page's settings conversions: speeds in the chosen unit, instants in the chosen zone
// (a daylight-saving change included), and fixed offsets as the panel reads them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DEFAULT_SETTINGS, clockText, parseOffset, speedUnitLabel, speedValue } from '../../../web/page/settings.js';

const withZone = (timeZone, speedUnit = 'kmh') => ({ ...DEFAULT_SETTINGS, speedUnit, timeZone });

test('speeds in km/h or mph', () => {
  const cases = [['kmh', 100, 100, 'km/h'], ['mph', 100, 62.137, 'mph'], ['mph', 0, 0, 'mph']];
  for (const [unit, kmh, shown, label] of cases) {
    const s = withZone(DEFAULT_SETTINGS.timeZone, unit);
    assert.ok(Math.abs(speedValue(kmh, s) - shown) < 1e-3, unit + ' ' + kmh);
    assert.equal(speedUnitLabel(s), label);
  }
});

test('instants in UTC, a fixed offset, and a desktop zone across its daylight-saving change', () => {
  const may1 = 1398961800;  // 2014-05-01 16:30:00 UTC
  const dstStart = 1396141200;  // 2014-03-30 01:00:00 UTC, Paris to summer time
  const cases = [
    [may1, { mode: 'utc', offsetMinutes: 0 }, undefined, '2014-05-01 16:30:00 UTC'],
    [may1 + 0.9, { mode: 'fixed', offsetMinutes: -330 }, undefined, '2014-05-01 11:00:00 UTC-05:30'],
    [may1, { mode: 'fixed', offsetMinutes: 840 }, undefined, '2014-05-02 06:30:00 UTC+14:00'],
    [dstStart - 1, { mode: 'local', offsetMinutes: 0 }, 'Europe/Paris', '2014-03-30 01:59:59 UTC+01:00'],
    [dstStart, { mode: 'local', offsetMinutes: 0 }, 'Europe/Paris', '2014-03-30 03:00:00 UTC+02:00']
  ];
  for (const [utc, zone, name, expected] of cases) assert.equal(clockText(utc, withZone(zone), name), expected);
});

test('offsets as typed', () => {
  const cases = [['+02:00', 120], ['-5:30', -330], ['+2', 120], [' -00:45 ', -45], ['2', NaN], ['+1:75', NaN], ['', NaN]];
  for (const [typed, minutes] of cases) assert.ok(Object.is(parseOffset(typed), minutes), typed);
});
