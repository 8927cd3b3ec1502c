// Reading the playing trip's events and its G-force line into the store. The program reads
// a trip's members on a worker and answers 202 until all are read, so the events are asked
// again now and then: for as long as the answer is not final, then for a minute more
// (a change of the thresholds shows).
import { sendPolled, serverUrl } from './server.js';
import { get, set } from './store.js';
import { feedOf } from './eventdata.js';

const EVENTS_POLL_MS = 1000;
const EVENTS_ASK_EVERY = 5;  // polls
const EVENTS_ASKS = 12;

const feed = { path: null };  // the recording whose events are in the store

// Resolves to whether the answer counts among the asks: a final one, or none at all.
async function load(path) {
  const trip = encodeURIComponent(path);
  const [events, line] = await Promise.all([sendPolled(serverUrl('/events.html?trip=' + trip)),
    sendPolled(serverUrl('/gforce.html?trip=' + trip))]);
  if (feed.path !== path) return false;
  const found = feedOf(events, line);
  if (!found) return false;  // not read yet: nothing shown yet
  set(found);
  return true;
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
      load(path).then((counted) => {
        if (!counted && feed.path === path) --asks;
      });
    }
  }, EVENTS_POLL_MS);
}
