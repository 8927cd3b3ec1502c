// Reading routes: each start asks the server for its recording's route (a raw recording's
// trip route, read again as the card's units are copied for it, until complete), then for
// the faint routes of the trip's other recordings, and puts them into the store.
import { delay } from './dom.js';
import { send, serverUrl } from './server.js';
import { get, set, subscribe } from './store.js';
import { parseRoute } from './route.js';
import { tripOf } from './recordings.js';
import { current } from './session.js';

// How often a trip's route is asked for again while its members are read.
const TRIP_ROUTE_POLL_MS = 1000;

async function fetchRoute(path) {
  return parseRoute(await send(serverUrl('/route.html?path=' + encodeURIComponent(path))));
}

// start: the first fix's instant (ISO), which the panel's clock counts from.
function routeOf(path, data) {
  return { path, points: data.points, complete: !data.trip || data.trip.complete, trip: data.trip ?? null,
    start: data.trip?.start ?? data.start ?? null };
}

// A raw recording's trip route, in trip time, put again as its members are read until it
// is complete; then the trip's figures for its row.
async function loadTripRoute(path, index, mine) {
  let shownPoints = -1;
  for (;;) {
    const data = parseRoute(await send(serverUrl('/route.html?trip=' + encodeURIComponent(path))));
    if (!current(mine) || !data) return;
    const reading = data.trip && !data.trip.complete;
    const values = { routeReading: reading ? { read: data.trip.read, total: data.trip.total } : null };
    if (data.points.length !== shownPoints || !reading) values.route = routeOf(path, data);
    set(values);
    shownPoints = data.points.length;
    if (!reading) {
      if (data.trip) set('tripFigures', { index, trip: data.trip });
      return;
    }
    await delay(TRIP_ROUTE_POLL_MS);
  }
}

async function loadRoute(path, index, mine) {
  const data = await fetchRoute(path);
  if (!current(mine) || !data) return;
  set('route', routeOf(path, data));
  loadTripRoutes(index, mine);
}

// The trip's other recordings' routes, for the map to draw faintly.
async function loadTripRoutes(playing, mine) {
  const list = get('recordings');
  const trip = tripOf(list, playing);
  if (!trip) return;
  const routes = [];
  for (const { recording, index } of trip.items) {
    if (index === playing || (recording.kind !== 'sd' && recording.kind !== 'ts')) continue;
    const data = await fetchRoute(recording.path);
    if (!current(mine)) return;
    if (!data || data.points.length < 2) continue;
    routes.push({ index, points: data.points });
    set('tripRoutes', routes.slice());
  }
}

// A new session shows its recording's route: a raw recording's trip route at once (the
// trips read the card's units themselves), a .TS file's own.
function showRouteOf({ index, session }) {
  const recording = get('recordings')[index];
  if (!recording || recording.kind === 'card') return;
  if (recording.kind === 'sd' || recording.kind === 'unit') loadTripRoute(recording.path, index, session);
  else loadRoute(recording.path, index, session);
}

export function followRoutes() {
  subscribe('started', (state) => { if (state.started) showRouteOf(state.started); });
}
