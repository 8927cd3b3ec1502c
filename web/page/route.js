// A recording's whole route as the server's "/route.html" gives it, and the speed classes
// that colour it on the map and in the chart. No document here: node tests import it.

// Speeds in classes of 20 km/h, slow to fast; below is in km/h, the route's unit, and
// shown the class's bound in the unit the classes are made for.
export const SPEED_CLASSES = [
  { below: 20, shown: 20, color: '#3fb68b' },
  { below: 40, shown: 40, color: '#9acd32' },
  { below: 60, shown: 60, color: '#f2c744' },
  { below: 80, shown: 80, color: '#f39c3d' },
  { below: 100, shown: 100, color: '#e8553e' },
  { below: Infinity, shown: Infinity, color: '#c040c0' }
];

// The same colours at bounds a reader of miles per hour knows (15, 25, 35, 50, 65 mph).
export const MPH_SPEED_CLASSES = [15, 25, 35, 50, 65, Infinity].map((mph, i) =>
  ({ below: mph * 1.609344, shown: mph, color: SPEED_CLASSES[i].color }));

// The classes for a speed unit ('kmh' or 'mph').
export function speedClassesFor(unit) {
  return unit === 'mph' ? MPH_SPEED_CLASSES : SPEED_CLASSES;
}

// The class of a speed in km/h.
export function speedClass(speed, classes = SPEED_CLASSES) {
  return classes.findIndex((c) => speed < c.below);
}

// The legend's rows: { color, range: "0–20", "100+" } in the classes' unit.
export function legendRows(classes) {
  let from = 0;
  return classes.map((c) => {
    const row = { color: c.color, range: c.shown === Infinity ? from + '+' : from + '–' + c.shown };
    from = c.shown;
    return row;
  });
}

// The route reply: GeoJSON with [longitude, latitude] positions and times and speeds for
// every position in order, a MultiLineString where the fix was lost, a MultiPoint when no
// two fixes make a line. Gives { points: [{ lat, lon, t, v, line }], lineCount, start },
// or null for a reply that is none.
export function parseRoute(body) {
  if (body === null) return null;
  try {
    const feature = JSON.parse(body).features[0];
    const geometry = feature.geometry;
    const lines = geometry.type === 'MultiLineString' ? geometry.coordinates
      : geometry.type === 'MultiPoint' ? geometry.coordinates.map((position) => [position])
        : geometry.coordinates.length > 0 ? [geometry.coordinates] : [];
    const times = feature.properties.times || [];
    const speeds = feature.properties.speeds || [];
    const points = [];
    lines.forEach((line, lineIndex) => {
      for (const [lon, lat] of line) {
        const i = points.length;
        points.push({ lat, lon, t: Number(times[i]) || 0, v: Number(speeds[i]) || 0, line: lineIndex });
      }
    });
    // A trip's route also tells where each member begins and how many have been read.
    const p = feature.properties;
    const trip = Array.isArray(p.members)
      ? { members: p.members, read: Number(p.read) || 0, total: Number(p.total) || 0, complete: p.complete === true,
        start: typeof p.tripStart === 'string' ? p.tripStart : null, duration: Number(p.tripDuration) || 0,
        distance: Number(p.distance) || 0, topSpeed: Number(p.topSpeed) || 0 }
      : null;
    return { points, lineCount: lines.length, start: p.start ?? null, trip };
  } catch (error) {
    return null;
  }
}

// The route as runs of one speed class each, so a long route stays a few dozen paths:
// [{ speedClass, latlngs: [[lat, lon], ...] }]. A run goes on from the last point of the
// run before it, so the line has no gap where the speed changes class; it breaks only
// where the fix was lost. A lone point makes no run.
export function speedRuns(points, classes = SPEED_CLASSES) {
  const runs = [];
  let run = null;
  points.forEach((point, i) => {
    const previous = points[i - 1];
    const latlng = [point.lat, point.lon];
    const cls = speedClass(point.v, classes);
    if (!previous || previous.line !== point.line) {
      run = { speedClass: cls, latlngs: [latlng] };
      runs.push(run);
      return;
    }
    if (cls !== run.speedClass) {
      run = { speedClass: cls, latlngs: [[previous.lat, previous.lon]] };
      runs.push(run);
    }
    run.latlngs.push(latlng);
  });
  return runs.filter((r) => r.latlngs.length > 1);
}

// The figures of a trip's row: start and end, length, distance and top speed, from a
// complete trip route's properties. units writes the hours in the chosen zone, the distance
// (from metres) and the speed (from km/h) in the chosen unit and language: every row
// passes the same units, so no row writes its hours its own way.
export function tripFigures(trip, format, units) {
  if (!trip || !trip.start) return null;
  const start = Date.parse(trip.start) / 1000;
  if (Number.isNaN(start)) return null;
  return format({ from: units.hour(start), to: units.hour(start + trip.duration), duration: trip.duration,
    distance: units.distance(trip.distance), speed: units.speed(trip.topSpeed) });
}

// The lines of the route without the speeds: [[[lat, lon], ...], ...].
export function routeLines(points) {
  const lines = [];
  for (const point of points) {
    if (!lines[point.line]) lines[point.line] = [];
    lines[point.line].push([point.lat, point.lon]);
  }
  return lines.filter(Boolean);
}

// The point of the route nearest in time, or null for an empty route.
export function pointAtTime(points, seconds) {
  if (points.length === 0) return null;
  let best = points[0];
  for (const point of points) if (Math.abs(point.t - seconds) < Math.abs(best.t - seconds)) best = point;
  return best;
}
