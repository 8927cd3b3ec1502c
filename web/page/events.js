// Events of the playing trip (shocks, hard braking, hard acceleration) from
// "/events.html?trip=": marks on the seek bar and on the route, a list under the
// recordings with time, kind and strength, and a count beside the trip's title. A click on
// an event plays from 5 s before it; "Export event" exports 15 s either side of it the way
// the trip's export does.
import { byId } from './dom.js';
import { text } from './texts.js';
import { send, serverUrl } from './server.js';
import { now } from './playback.js';
import { formatTime, markRange, rawDuration, seekTo } from './timeline.js';
import { leafletMap } from './map.js';
import { setGForce } from './chart.js';

export const SEEK_BEFORE_SECONDS = 5;
export const EXPORT_EITHER_SIDE_SECONDS = 15;
const EVENTS_POLL_MS = 1000;
const EVENTS_ASK_EVERY = 5;  // polls
const EVENTS_ASKS = 12;

const KINDS = ['shock', 'braking', 'acceleration'];

const state = {
  path: null,     // the recording whose events are shown
  events: [],     // { time, kind, peak, unit, position }
  mapLayer: null
};

// The reply of "/events.html", or null when it is none; events of unknown kinds or without
// a time are left out.
export function parseEvents(reply) {
  if (reply === null) return null;
  let value;
  try {
    value = JSON.parse(reply);
  } catch (error) {
    return null;
  }
  if (!Array.isArray(value)) return null;
  return value
    .filter((e) => e && Number.isFinite(e.time) && e.time >= 0 && KINDS.includes(e.kind) && Number.isFinite(e.peak))
    .map((e) => ({
      time: e.time,
      kind: e.kind,
      peak: e.peak,
      unit: e.unit === 'g' ? 'g' : 'm/s2',
      position: Array.isArray(e.position) && e.position.length === 2 && e.position.every(Number.isFinite)
        ? [e.position[0], e.position[1]] : null
    }))
    .sort((a, b) => a.time - b.time);
}

// Where each event's mark stands on the seek bar: a share of its length from 0 to 1.
export function markShares(events, duration) {
  if (!(duration > 0)) return [];
  return events.map((e) => ({ kind: e.kind, time: e.time, share: Math.min(1, Math.max(0, e.time / duration)) }));
}

// Where a click on an event plays from.
export function seekTimeOf(event) {
  return Math.max(0, event.time - SEEK_BEFORE_SECONDS);
}

// The range "Export event" marks, within the recording.
export function exportRangeOf(event, duration) {
  const from = Math.max(0, event.time - EXPORT_EITHER_SIDE_SECONDS);
  const to = duration > 0 ? Math.min(duration, event.time + EXPORT_EITHER_SIDE_SECONDS) : event.time + EXPORT_EITHER_SIDE_SECONDS;
  return { from, to };
}

// The strength as the list shows it: "1.23 g", "-4.1 m/s²".
export function strengthText(event) {
  return event.unit === 'g' ? event.peak.toFixed(2) + ' g' : event.peak.toFixed(1) + ' m/s²';
}

function element(tag, className, content) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (content !== undefined) node.textContent = content;
  return node;
}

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

function showMarks() {
  const seek = byId('seek-bar');
  const marks = container('event-marks', 'event-marks', seek);
  marks.replaceChildren();
  // The seek bar's thumb is 14 pixels wide: its centre travels 7 pixels inside each end.
  for (const mark of markShares(state.events, rawDuration())) {
    const tick = element('button', 'event-mark event-' + mark.kind);
    tick.type = 'button';
    tick.dataset.time = mark.time.toFixed(2);
    tick.title = text('event_' + mark.kind) + ' · ' + formatTime(mark.time);
    tick.style.left = `calc(7px + (100% - 14px) * ${mark.share})`;
    tick.addEventListener('click', () => seekTo(seekTimeOf(mark)));
    marks.appendChild(tick);
  }
}

function showList() {
  const list = container('event-list', 'event-list', byId('recording-list'));
  list.replaceChildren();
  list.hidden = state.events.length === 0;
  if (list.hidden) return;
  list.appendChild(element('div', 'event-list-title', text('events', { count: state.events.length })));
  for (const event of state.events) {
    const row = element('div', 'event-row event-' + event.kind);
    row.dataset.time = event.time.toFixed(2);
    const play = element('button', 'event-play');
    play.type = 'button';
    play.append(element('span', 'event-time', formatTime(event.time)), element('span', 'event-kind', text('event_' + event.kind)),
      element('span', 'event-strength', strengthText(event)));
    play.addEventListener('click', () => seekTo(seekTimeOf(event)));
    const exportButton = element('button', 'event-export', text('exportEvent'));
    exportButton.type = 'button';
    exportButton.addEventListener('click', () => exportEvent(event));
    row.append(play, exportButton);
    list.appendChild(row);
  }
}

// The count on the title row of the trip that holds the playing recording.
function showCount() {
  for (const badge of document.querySelectorAll('.event-count')) badge.remove();
  if (state.events.length === 0) return;
  const playing = document.querySelector('#recording-list [aria-selected="true"]');
  const title = playing?.closest('.trip')?.querySelector('.trip-title');
  const row = title || playing;
  if (!row) return;
  const badge = element('span', 'event-count', String(state.events.length));
  badge.title = text('events', { count: state.events.length });
  row.appendChild(badge);
}

function showOnMap() {
  const map = leafletMap();
  if (!map || typeof L === 'undefined') return;
  if (state.mapLayer) state.mapLayer.remove();
  state.mapLayer = L.layerGroup();
  for (const event of state.events) {
    if (!event.position) continue;
    L.circleMarker([event.position[1], event.position[0]], { radius: 7, className: 'event-spot event-' + event.kind })
      .bindTooltip(text('event_' + event.kind) + ' · ' + strengthText(event))
      .on('click', () => seekTo(seekTimeOf(event)))
      .addTo(state.mapLayer);
  }
  state.mapLayer.addTo(map);
}

function show() {
  showMarks();
  showList();
  showCount();
  showOnMap();
}

export function exportEvent(event) {
  const range = exportRangeOf(event, rawDuration());
  markRange(range.from, range.to);
  byId('btn-export').click();
}

// The reply of "/gforce.html", or null when it is none.
export function parseGForce(reply) {
  try {
    const line = JSON.parse(reply);
    if (!line || !Array.isArray(line.times) || !Array.isArray(line.g) || line.times.length !== line.g.length) return null;
    return line.times.every(Number.isFinite) && line.g.every(Number.isFinite) ? line : null;
  } catch (error) {
    return null;
  }
}

async function load(path) {
  const trip = encodeURIComponent(path);
  const [events, line] = await Promise.all([send(serverUrl('/events.html?trip=' + trip)),
    send(serverUrl('/gforce.html?trip=' + trip))]);
  if (state.path !== path) return;
  state.events = parseEvents(events) || [];
  setGForce(parseGForce(line));
  show();
}

// Follows what plays: a raw recording gets its trip's events, anything else none. The
// program reads a trip's members on a worker and answers with those read so far, so the
// events are asked again now and then for a minute; the marks follow the recording's
// length as it becomes known.
export function followEvents() {
  let shownDuration = 0;
  let asks = 0;
  let ticks = 0;
  setInterval(() => {
    const path = now.mode === 'sd' ? now.path : null;
    if (path !== state.path) {
      state.path = path;
      state.events = [];
      asks = 0;
      setGForce(null);
      show();
    }
    if (path && asks < EVENTS_ASKS && ticks++ % EVENTS_ASK_EVERY === 0) {
      ++asks;
      load(path);
    }
    if (rawDuration() !== shownDuration) {
      shownDuration = rawDuration();
      showMarks();
    }
  }, EVENTS_POLL_MS);
}
