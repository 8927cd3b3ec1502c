// Reading the playing trip's events and its G-force line into the store. The program reads
// a trip's members on a worker and answers with those read so far, so the events are asked
// again now and then for a minute.
import { send, serverUrl } from './server.js';
import { get, set } from './store.js';
import { parseEvents, parseGForce } from './eventdata.js';

const EVENTS_POLL_MS = 1000;
const EVENTS_ASK_EVERY = 5;  // polls
const EVENTS_ASKS = 12;

const feed = { path: null };  // the recording whose events are in the store

async function load(path) {
  const trip = encodeURIComponent(path);
  const [events, line] = await Promise.all([send(serverUrl('/events.html?trip=' + trip)),
    send(serverUrl('/gforce.html?trip=' + trip))]);
  if (feed.path !== path) return;
  set({ events: parseEvents(events) || [], gForce: parseGForce(line) });
}

// Follows what plays: a raw recording gets its trip's events, anything else none.
export function followEvents() {
  let asks = 0;
  let ticks = 0;
  setInterval(() => {
    const path = get('mode') === 'sd' ? get('path') : null;
    if (path !== feed.path) {
      feed.path = path;
      asks = 0;
      set({ events: [], gForce: null });
    }
    if (path && asks < EVENTS_ASKS && ticks++ % EVENTS_ASK_EVERY === 0) {
      ++asks;
      load(path);
    }
  }, EVENTS_POLL_MS);
}
