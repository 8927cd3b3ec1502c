// Routes: the server's GeoJSON read into points, the runs that colour the line by speed,
// and the chart's scale.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SPEED_CLASSES, parseRoute, pointAtTime, routeLines, speedClass, speedRuns, tripFigures } from '../../../web/page/route.js';
import { chartScaleOf } from '../../../web/page/chart.js';

const reply = (geometry, properties) => JSON.stringify({ type: 'FeatureCollection',
  features: [{ type: 'Feature', geometry, properties }] });

test('route replies become points in [latitude, longitude] with their times, speeds and lines', () => {
  const cases = [
    { name: 'one line',
      body: reply({ type: 'LineString', coordinates: [[121.5, 25.0], [121.6, 25.1]] },
        { times: [0, 1.5], speeds: [10, 20], start: '2014-05-01T16:30:00Z' }),
      points: [{ lat: 25.0, lon: 121.5, t: 0, v: 10, line: 0 }, { lat: 25.1, lon: 121.6, t: 1.5, v: 20, line: 0 }],
      lineCount: 1, start: '2014-05-01T16:30:00Z' },
    { name: 'a gap in the fixes',
      body: reply({ type: 'MultiLineString', coordinates: [[[1, 2], [3, 4]], [[5, 6]]] },
        { times: [0, 1, 9], speeds: [5, 6, 7] }),
      points: [{ lat: 2, lon: 1, t: 0, v: 5, line: 0 }, { lat: 4, lon: 3, t: 1, v: 6, line: 0 },
        { lat: 6, lon: 5, t: 9, v: 7, line: 1 }],
      lineCount: 2, start: null },
    { name: 'fixes too far apart to make a line',
      body: reply({ type: 'MultiPoint', coordinates: [[1, 2], [3, 4]] }, { times: [0, 7], speeds: [5, 6] }),
      points: [{ lat: 2, lon: 1, t: 0, v: 5, line: 0 }, { lat: 4, lon: 3, t: 7, v: 6, line: 1 }],
      lineCount: 2, start: null },
    { name: 'no fix', body: reply({ type: 'LineString', coordinates: [] }, { times: [], speeds: [] }),
      points: [], lineCount: 0, start: null },
    { name: 'times and speeds missing',
      body: reply({ type: 'LineString', coordinates: [[1, 2]] }, {}),
      points: [{ lat: 2, lon: 1, t: 0, v: 0, line: 0 }], lineCount: 1, start: null },
  ];
  for (const { name, body, points, lineCount, start } of cases)
    assert.deepEqual(parseRoute(body), { points, lineCount, start, trip: null }, name);
  // A trip's route tells where its members begin and how far it has been read.
  const trip = parseRoute(reply({ type: 'LineString', coordinates: [[1, 2], [3, 4]] },
    { times: [0, 11], speeds: [5, 6], members: [0, 1, 2], read: 2, total: 3, complete: false }));
  assert.deepEqual(trip.trip, { members: [0, 1, 2], read: 2, total: 3, complete: false, start: null, duration: 0,
    distance: 0, topSpeed: 0 });
  const done = parseRoute(reply({ type: 'LineString', coordinates: [[1, 2]] },
    { times: [0], speeds: [5], members: [0], read: 1, total: 1, complete: true, tripStart: '2014-05-01T16:30:00Z',
      tripDuration: 754.5, distance: 12345, topSpeed: 88.6 }));
  const units = { hour: (s) => s, distance: (m) => (m / 1000).toFixed(1), speed: (v) => Math.round(v) };
  const figures = tripFigures(done.trip, (v) => `${v.duration}|${v.distance}|${v.speed}|${v.from !== v.to}`, units);
  assert.equal(figures, '754.5|12.3|89|true');
  assert.equal(tripFigures(trip.trip, () => 'x'), null, 'no start: no figures');
  for (const body of [null, '', 'not json', '{}', '{"features": []}']) assert.equal(parseRoute(body), null, String(body));
});

test('speed classes of 20 km/h', () => {
  const cases = [[0, 0], [19.9, 0], [20, 1], [59, 2], [60, 3], [99.9, 4], [100, 5], [250, 5]];
  for (const [speed, cls] of cases) assert.equal(speedClass(speed), cls, String(speed));
  assert.equal(SPEED_CLASSES.length, 6);
});

const point = (t, v, line = 0) => ({ lat: t, lon: -t, t, v, line });

test('the route\'s runs of one colour join without gaps and break only where the fix was lost', () => {
  const cases = [
    { name: 'one speed', points: [point(0, 10), point(1, 12), point(2, 15)],
      runs: [[0, [0, 1, 2]]] },
    { name: 'faster', points: [point(0, 10), point(1, 12), point(2, 30), point(3, 35)],
      runs: [[0, [0, 1]], [1, [1, 2, 3]]] },
    // Each point in another class than the one before: every step still drawn.
    { name: 'changing at every point', points: [point(0, 19), point(1, 21), point(2, 19), point(3, 21)],
      runs: [[0, [0]], [1, [0, 1]], [0, [1, 2]], [1, [2, 3]]].filter(([, p]) => p.length > 1) },
    { name: 'a lost fix', points: [point(0, 10), point(1, 10), point(5, 10, 1), point(6, 10, 1)],
      runs: [[0, [0, 1]], [0, [5, 6]]] },
    { name: 'a lost fix and a new speed', points: [point(0, 10), point(1, 10), point(5, 50, 1), point(6, 50, 1)],
      runs: [[0, [0, 1]], [2, [5, 6]]] },
    { name: 'a lone point', points: [point(0, 10)], runs: [] },
    { name: 'a lone point after a gap', points: [point(0, 10), point(1, 10), point(5, 10, 1)],
      runs: [[0, [0, 1]]] },
    { name: 'nothing', points: [], runs: [] },
  ];
  for (const { name, points, runs } of cases) {
    const shown = speedRuns(points).map((run) => [run.speedClass, run.latlngs.map(([lat]) => lat)]);
    assert.deepEqual(shown, runs, name);
  }
});

test('the lines of a route and the point nearest in time', () => {
  const points = [point(0, 10), point(1, 10), point(5, 10, 1), point(7, 10, 1)];
  assert.deepEqual(routeLines(points), [[[0, -0], [1, -1]], [[5, -5], [7, -7]]]);
  const cases = [[-3, 0], [0, 0], [2.9, 1], [3.1, 5], [6.1, 7], [100, 7]];
  for (const [seconds, t] of cases) assert.equal(pointAtTime(points, seconds).t, t, String(seconds));
  assert.equal(pointAtTime([], 3), null);
});

test('the chart\'s scale: speeds up to the next 20 km/h, times inside the recording', () => {
  const cases = [[[], 20], [[point(0, 0)], 20], [[point(0, 19)], 20], [[point(0, 20)], 20], [[point(0, 21)], 40],
    [[point(0, 5), point(1, 99)], 100]];
  for (const [points, maxSpeed] of cases) assert.equal(chartScaleOf(338, 116, points, 60).maxSpeed, maxSpeed);

  // 300 × 92 pixels of plot for a minute.
  const scale = chartScaleOf(338, 116, [point(0, 40)], 60);
  const places = [[0, 30], [30, 180], [60, 330], [-5, 30], [90, 330]];
  for (const [t, x] of places) assert.equal(scale.x(t), x, `x(${t})`);
  for (const [x, t] of [[30, 0], [180, 30], [330, 60], [0, 0], [400, 60]]) assert.equal(scale.time(x), t, `time(${x})`);
  assert.equal(scale.y(0), 100);
  assert.equal(scale.y(40), 8);
  assert.equal(scale.y(80), 8);
});
