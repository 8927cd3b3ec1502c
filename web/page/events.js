// Events of the playing trip (shocks, hard braking, hard acceleration) as the store holds
// them: marks on the seek bar, a list under the recordings with time, kind and strength,
// and a count beside the trip's title (the map draws their spots). A click on an event
// plays from 5 s before it; "Export event" exports 15 s either side of it the way the
// trip's export does.
import { byId, element } from './dom.js';
import { text } from './texts.js';
import { get, subscribe } from './store.js';
import { formatTime } from './clock.js';
import { currentSettings, instantAt, timeText } from './units.js';
import { markRange } from './marks.js';
import { exportRangeOf, markShares, seekTimeOf, strengthText } from './eventdata.js';

export { EXPORT_EITHER_SIDE_SECONDS, SEEK_BEFORE_SECONDS, exportRangeOf, markShares, parseEvents, parseGForce,
  seekTimeOf, strengthText } from './eventdata.js';

const handlers = { onSeek: () => {} };

// The container beside a fixed node of the page, made once.
function container(id, className, beside) {
  let node = document.getElementById(id);
  if (!node) {
    node = element('div', className);
    node.id = id;
    beside.after(node);
  }
  return node;
}

// An event's time in the trip, with the clock time in the chosen zone when the route knows
// its first fix's instant: "0:20 · 16:30:18 UTC". localZone stands for the desktop's zone
// (tests).
export function eventTimeText(event, route, settings = currentSettings(), localZone) {
  const instant = instantAt(route, event.time);
  return formatTime(event.time) + (instant === null ? '' : ' · ' + timeText(instant, settings, localZone));
}

function showMarks(events, duration) {
  const seek = byId('seek-bar');
  const marks = container('event-marks', 'event-marks', seek);
  marks.replaceChildren();
  // The seek bar's thumb is 14 pixels wide: its centre travels 7 pixels inside each end.
  for (const mark of markShares(events, duration)) {
    const tick = element('button', 'event-mark event-' + mark.kind);
    tick.type = 'button';
    tick.dataset.time = mark.time.toFixed(2);
    tick.title = text('event_' + mark.kind) + ' · ' + eventTimeText(mark, get('route'));
    tick.style.left = `calc(7px + (100% - 14px) * ${mark.share})`;
    tick.addEventListener('click', () => handlers.onSeek(seekTimeOf(mark)));
    marks.appendChild(tick);
  }
}

function showList(events) {
  const list = container('event-list', 'event-list', byId('recording-list'));
  list.replaceChildren();
  list.hidden = events.length === 0;
  if (list.hidden) return;
  list.appendChild(element('div', 'event-list-title', text('events', { count: events.length })));
  for (const event of events) {
    const row = element('div', 'event-row event-' + event.kind);
    row.dataset.time = event.time.toFixed(2);
    const play = element('button', 'event-play');
    play.type = 'button';
    play.append(element('span', 'event-time', formatTime(event.time)), element('span', 'event-kind', text('event_' + event.kind)),
      element('span', 'event-strength', strengthText(event)));
    play.title = eventTimeText(event, get('route'));
    play.addEventListener('click', () => handlers.onSeek(seekTimeOf(event)));
    const exportButton = element('button', 'event-export', text('exportEvent'));
    exportButton.type = 'button';
    exportButton.addEventListener('click', () => exportEvent(event));
    row.append(play, exportButton);
    list.appendChild(row);
  }
}

// The count on the title row of the trip that holds the playing recording.
function showCount(events) {
  for (const badge of document.querySelectorAll('.event-count')) badge.remove();
  if (events.length === 0) return;
  const playing = document.querySelector('#recording-list [aria-selected="true"]');
  const title = playing?.closest('.trip')?.querySelector('.trip-title');
  const row = title || playing;
  if (!row) return;
  const badge = element('span', 'event-count', String(events.length));
  badge.title = text('events', { count: events.length });
  row.appendChild(badge);
}

// Marks the event's range and presses the export button, as the user would.
export function exportEvent(event) {
  const range = exportRangeOf(event, get('duration'));
  markRange(range.from, range.to);
  byId('btn-export').click();
}

// onSeek(seconds): a click on an event.
export function wireEvents({ onSeek }) {
  handlers.onSeek = onSeek;
  subscribe('events', (state) => {
    showMarks(state.events, state.duration);
    showList(state.events);
    showCount(state.events);
  });
  // The list is drawn again when it or the settings change: the count goes back on its row.
  subscribe(['recordings', 'settings'], (state) => showCount(state.events));
  // The clock times follow the zone and the route's first fix.
  subscribe(['settings', 'route'], (state) => {
    showMarks(state.events, state.duration);
    showList(state.events);
  });
  // The marks follow the recording's length as it becomes known.
  subscribe('duration', (state) => showMarks(state.events, state.duration));
}
