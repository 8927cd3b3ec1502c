// The page's shared state: what plays, the list, the position, the marks, the route, the
// events and the rest that more than one module reads. Modules that act put what they
// learn here; modules that draw subscribe and redraw. No document here: node tests import it.

const initial = () => ({
  // The list of recordings ({ label, path, size, kind }) and the keyboard's place in it.
  recordings: [],
  selected: -1,
  listStatus: { message: '', kind: '' },  // loading, empty and error text of the list
  listLoading: false,
  tripFigures: null,    // { index, trip }: the figures of the trip holding the recording at index

  // What plays: 'ts', 'sd' or 'none'; its path and place in the list; the play state
  // (starting, loading, playing, paused, stopped, reverse, ended, failed); the session,
  // which grows with every start so that older loops and replies see they are stale; the
  // member of a trip the player shows.
  mode: 'none',
  path: null,
  index: -1,
  state: '',
  session: 0,
  member: 0,
  rate: 1,
  started: null,        // { index, session }: the recording that began, and its session

  // The timeline of what plays, in seconds; trip: position and duration are the trip's.
  position: 0,
  duration: 0,
  trip: false,
  marks: { from: null, to: null },   // the raw recording's range marked for export
  pendingSeek: null,    // a time to seek to once the recording just started can seek

  telemetry: null,      // the last telemetry values shown, null: none yet
  route: null,          // { path, points, complete, trip }: the playing recording's route
  routeReading: null,   // { read, total }: a trip's members read so far for its route
  tripRoutes: [],       // [{ index, points }]: the trip's other recordings' routes
  events: [],           // the playing trip's events
  gForce: null,         // { times, g }: the change the event detector sees

  settings: null,       // the user's settings (units.js gives the defaults)

  backupRunning: false, // a backup flow is followed
  exportRunning: false, // an export is followed
  snapshotBusy: false,
  layout: 0             // grows when the page's frames change size
});

let state = initial();
const listeners = [];  // { keys: Set or null (every key), fn }

export function get(key) {
  return state[key];
}

// The whole state as it is now, to draw a view the first time.
export function snapshot() {
  return state;
}

// Sets one key (set('mode', 'ts')) or several at once (set({ mode: 'ts', index: 3 })); each
// listener of a changed key is called once, after all of them are set, with the state.
export function set(keyOrValues, value) {
  const values = typeof keyOrValues === 'string' ? { [keyOrValues]: value } : keyOrValues;
  const keys = Object.keys(values);
  for (const key of keys) if (!(key in state)) throw new Error('unknown state key ' + key);
  const changed = [];
  for (const key of keys) {
    if (Object.is(state[key], values[key])) continue;
    state = { ...state, [key]: values[key] };
    changed.push(key);
  }
  if (changed.length === 0) return;
  for (const listener of listeners.slice()) {
    if (listener.keys === null || changed.some((key) => listener.keys.has(key))) listener.fn(state, changed);
  }
}

// Sets a key to fn(its value).
export function update(key, fn) {
  set(key, fn(state[key]));
}

// Calls fn(state, changedKeys) after every change of a key: key is one name, a list of
// names, or '*' for all. Gives the function that ends the subscription.
export function subscribe(keys, fn) {
  const listener = { keys: keys === '*' ? null : new Set(Array.isArray(keys) ? keys : [keys]), fn };
  listeners.push(listener);
  return () => {
    const at = listeners.indexOf(listener);
    if (at >= 0) listeners.splice(at, 1);
  };
}

// Back to the first state with no listener (tests).
export function reset() {
  state = initial();
  listeners.length = 0;
}
