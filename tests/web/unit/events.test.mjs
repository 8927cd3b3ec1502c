// The events module's logic: the reply read, marks placed on the seek bar, where a click
// plays from and what "Export event" marks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { exportRangeOf, markShares, parseEvents, parseGForce, seekTimeOf, strengthText } from '../../../web/page/events.js';
import { feedOf } from '../../../web/page/eventdata.js';
import { gForceScaleOf } from '../../../web/page/chart.js';

test('the reply: events in time order, damaged entries left out, no reply none', () => {
  const reply = JSON.stringify([
    { time: 30.5, kind: 'braking', peak: -4.2, unit: 'm/s2', position: null },
    { time: 12.25, kind: 'shock', peak: 1.3, unit: 'g', position: [121.5, 25.03] },
    { time: 'soon', kind: 'shock', peak: 1, unit: 'g', position: null },
    { time: 3, kind: 'explosion', peak: 1, unit: 'g', position: null },
    { time: 4, kind: 'acceleration', peak: 3.2, unit: 'm/s2', position: [1, 'x'] }
  ]);
  assert.deepEqual(parseEvents(reply), [
    { time: 4, kind: 'acceleration', peak: 3.2, unit: 'm/s2', position: null },
    { time: 12.25, kind: 'shock', peak: 1.3, unit: 'g', position: [121.5, 25.03] },
    { time: 30.5, kind: 'braking', peak: -4.2, unit: 'm/s2', position: null }
  ]);
  for (const bad of [null, '', 'not json', '{"time": 1}']) assert.equal(parseEvents(bad), null, String(bad));
  assert.deepEqual(parseEvents('[]'), []);
});

test('a trip still being read (202) shows nothing yet; a final answer shows what it holds, none as no events', () => {
  const shock = JSON.stringify([{ time: 2, kind: 'shock', peak: 1, unit: 'g', position: null }]);
  const line = JSON.stringify({ times: [0, 1], g: [0.1, 0.2] });
  const cases = [
    { name: 'both not final', events: { text: '[]', final: false }, line: { text: line, final: false }, shown: null },
    { name: 'events not final', events: { text: '[]', final: false }, line: { text: line, final: true }, shown: null },
    { name: 'line not final', events: { text: shock, final: true }, line: { text: line, final: false }, shown: null },
    { name: 'both final', events: { text: shock, final: true }, line: { text: line, final: true }, shown: 1 },
    { name: 'final without events', events: { text: '[]', final: true }, line: { text: line, final: true }, shown: 0 },
    { name: 'no answer', events: null, line: null, shown: 0 }
  ];
  for (const c of cases) {
    const found = feedOf(c.events, c.line);
    if (c.shown === null) {
      assert.equal(found, null, c.name);
    } else {
      assert.equal(found.events.length, c.shown, c.name);
    }
  }
});

test('marks stand at their share of the length; none while the length is unknown', () => {
  const events = [{ time: 0, kind: 'shock' }, { time: 15, kind: 'braking' }, { time: 90, kind: 'shock' }];
  assert.deepEqual(markShares(events, 60).map((m) => m.share), [0, 0.25, 1]);
  assert.deepEqual(markShares(events, 0), []);
});

test('a click plays from 5 s before; an export takes 15 s either side within the recording', () => {
  const cases = [
    { time: 20, duration: 60, seek: 15, range: { from: 5, to: 35 } },
    { time: 3, duration: 60, seek: 0, range: { from: 0, to: 18 } },
    { time: 55, duration: 60, seek: 50, range: { from: 40, to: 60 } },
    { time: 55, duration: 0, seek: 50, range: { from: 40, to: 70 } }
  ];
  for (const c of cases) {
    assert.equal(seekTimeOf({ time: c.time }), c.seek, JSON.stringify(c));
    assert.deepEqual(exportRangeOf({ time: c.time }, c.duration), c.range, JSON.stringify(c));
  }
});

test('strengths with their units', () => {
  assert.equal(strengthText({ peak: 1.234, unit: 'g' }), '1.23 g');
  assert.equal(strengthText({ peak: -4.06, unit: 'm/s2' }), '-4.1 m/s²');
});

test('the G-force line: read whole or not at all, on a scale of whole g', () => {
  assert.deepEqual(parseGForce('{"times":[0,0.1],"g":[0.2,1.4]}'), { times: [0, 0.1], g: [0.2, 1.4] });
  for (const bad of [null, '', '{"times":[0],"g":[]}', '{"times":[0],"g":["x"]}', '[]']) assert.equal(parseGForce(bad), null, String(bad));
  assert.equal(gForceScaleOf({ times: [0, 1], g: [0.2, 0.4] }), 1);
  assert.equal(gForceScaleOf({ times: [0, 1], g: [0.2, 1.4] }), 2);
  assert.equal(gForceScaleOf(null), 1);
});
