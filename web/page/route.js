// A recording's whole route as the server's "/route.html" gives it, and the speed classes
// that colour it on the map and in the chart. No document here: node tests import it.

// Speeds in classes of 20 km/h, slow to fast.
export const SPEED_CLASSES = [
  { below: 20, color: '#3fb68b' },
  { below: 40, color: '#9acd32' },
  { below: 60, color: '#f2c744' },
  { below: 80, color: '#f39c3d' },
  { below: 100, color: '#e8553e' },
  { below: Infinity, color: '#c040c0' }
];

export function speedClass(speed) {
  return SPEED_CLASSES.findIndex((c) => speed < c.below);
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
export function speedRuns(points) {
  const runs = [];
  let run = null;
  points.forEach((point, i) => {
    const previous = points[i - 1];
    const latlng = [point.lat, point.lon];
    const cls = speedClass(point.v);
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
// complete trip route's properties. units writes the hours and converts the distance (from
// metres) and the speed (from km/h); by default local time, km and km/h.
const METRIC_LOCAL = {
  hour: (utcSeconds) => new Date(utcSeconds * 1000).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' }),
  distance: (metres) => metres / 1000,
  speed: (kmh) => kmh
};

export function tripFigures(trip, format, units = METRIC_LOCAL) {
  if (!trip || !trip.start) return null;
  const start = Date.parse(trip.start) / 1000;
  if (Number.isNaN(start)) return null;
  return format({ from: units.hour(start), to: units.hour(start + trip.duration), duration: trip.duration,
    distance: units.distance(trip.distance).toFixed(1), speed: Math.round(units.speed(trip.topSpeed)) });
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
