// Reading the playing trip's events and its G-force line into the store. The program reads
// a trip's members on a worker and answers 202 until all are read, so the events are asked
// again now and then, until a dozen final answers have come; a changed setting (the
// thresholds) asks again. A request that gets no answer (the server busy with an export, a
// reverse reading) keeps what is shown: the events stay until the trip changes.
import { sendPolled, serverUrl } from './server.js';
import { get, set, subscribe } from './store.js';
import { feedOf } from './eventdata.js';

const EVENTS_POLL_MS = 1000;
const EVENTS_ASK_EVERY = 5;  // polls
const EVENTS_ASKS = 12;

const feed = { path: null };  // the recording whose events are in the store

// Asks for the trip's events and line; gives whether a final answer to both came.
async function load(path) {
  const trip = encodeURIComponent(path);
  const [events, line] = await Promise.all([sendPolled(serverUrl('/events.html?trip=' + trip)),
    sendPolled(serverUrl('/gforce.html?trip=' + trip))]);
  if (feed.path !== path) return false;
  if (!events || !line) return false;  // no answer: what is shown stays
  const found = feedOf(events, line);
  if (!found) return false;  // not read yet: nothing new shown yet
  set(found);
  return true;
}

// Follows what plays: a raw recording gets its trip's events, anything else none.
export function followEvents() {
  let answers = 0;
  let ticks = 0;
  let asking = false;
  subscribe('settings', () => { answers = 0; });
  setInterval(async () => {
    // Only a start of another trip changes the path: reverse play, steps, seeks and exports
    // keep it, and with it the events.
    const path = get('mode') === 'sd' ? get('path') : null;
    if (path !== feed.path) {
      feed.path = path;
      answers = 0;
      ticks = 0;
      set({ events: [], gForce: null });
    }
    if (!path || asking || answers >= EVENTS_ASKS || ticks++ % EVENTS_ASK_EVERY !== 0) return;
    asking = true;
    try {
      if (await load(path)) ++answers;
    } finally {
      asking = false;
    }
  }, EVENTS_POLL_MS);
}
