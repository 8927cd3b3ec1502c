// What plays, as the store holds it: the mode, the play state, the rate and the session.
// Each start opens a new session; the loops and replies of older sessions see that and end.
// No document here.
import { get, set, update } from './store.js';
import { nextPlayable, tripOf } from './recordings.js';
import { NO_MARKS } from './marks.js';
import { telemetryOf } from './telemetry.js';

export const RATES = [0.25, 0.5, 1, 2, 4];

export function currentRate() {
  const rate = get('rate');
  return RATES.includes(rate) ? rate : 1;
}

export function setMode(mode) {
  if (mode === 'none') set({ mode, route: null, routeReading: null, tripRoutes: [], pendingSeek: null });
  else set('mode', mode);
}

export function setPlayState(state) {
  set('state', state);
}

// Whether the recording has stopped or reached its end (no loop polls it then).
export function idle() {
  const state = get('state');
  return state === 'stopped' || state === 'ended';
}

// Whether a reply or a loop of session mine is still the current one's.
export function current(mine) {
  return mine === get('session');
}

// Opens the session of the recording at index; gives its number. The telemetry, the
// route, the trip time and the marks of the recording before go.
export function beginSession(index) {
  const session = get('session') + 1;
  set({
    session, index, path: get('recordings')[index].path, member: 0, trip: false,
    telemetry: null, route: null, routeReading: null, tripRoutes: [], pendingSeek: null, marks: NO_MARKS,
    position: 0, duration: 0,
    started: { index, session }
  });
  return session;
}

// A new session for the same recording: the program starts it again after a stop.
export function renewSession() {
  update('session', (session) => session + 1);
}

// Nothing plays any more (the card is being read); the caller stops the video.
export function leaveSession() {
  set({ session: get('session') + 1, index: -1, path: null, state: '', member: 0, marks: NO_MARKS });
  setMode('none');
}

// The place in a new list of the recording playing, found again by its path; -1: none.
export function playingIndexIn(list) {
  return get('index') >= 0 && get('path') !== null ? list.findIndex((r) => r.path === get('path')) : -1;
}

// The old list's recording no longer counts as playing (a new list replaces it).
export function forgetPlaying() {
  set('index', -1);
}

// The next recording of the list to go on with, past the card's placeholder; -1 at the end.
export function nextIndex() {
  return nextPlayable(get('recordings'), get('index'));
}

// Whether the recordings at two places of the list belong to one drive (one trip of the
// list).
export function sameDrive(index, other) {
  const trip = tripOf(get('recordings'), index);
  return Boolean(trip) && trip.items.some((item) => item.index === other);
}

// A telemetry reply into the store; <nochange/> and no reply keep the last values.
export function takeTelemetry(xml) {
  const values = xml === null ? null : telemetryOf(xml);
  if (values) set('telemetry', values);
}
