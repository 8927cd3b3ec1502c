// Events of a trip (shocks, hard braking, hard acceleration) as "/events.html?trip=" gives
// them, and the G-force line of "/gforce.html": read, placed and written. No document
// here: node tests import it.
import { numberText } from './texts.js';

export const SEEK_BEFORE_SECONDS = 5;
export const EXPORT_EITHER_SIDE_SECONDS = 15;
const KINDS = ['shock', 'braking', 'acceleration'];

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

// What the two replies of a trip's events give the store: none while either is not final
// (the trip is still being read: nothing is shown yet, and the page asks again), else the
// events and the line. A reply that did not come reads as no events.
export function feedOf(events, line) {
  if ((events && !events.final) || (line && !line.final)) return null;
  return { events: parseEvents(events ? events.text : null) || [], gForce: parseGForce(line ? line.text : null) };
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

// The strength as the list shows it, in the page's language: "1.23 g", "-4.1 m/s²"
// ("1,23 g" in French).
export function strengthText(event) {
  return event.unit === 'g' ? numberText(event.peak, 2) + ' g' : numberText(event.peak, 1) + ' m/s²';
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

