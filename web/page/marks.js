// The raw recording's range marked for export, kept in the store in seconds: its ends are
// set from the keys, the seek bar and the events' list. No document here.
import { get, set } from './store.js';

export const NO_MARKS = Object.freeze({ from: null, to: null });

// The marks after one end ('from' or 'to') is set at seconds; the other end goes when the
// two would cross.
export function withMark(marks, end, seconds) {
  const next = { ...marks, [end]: seconds };
  if (next.from !== null && next.to !== null && next.to <= next.from) next[end === 'from' ? 'to' : 'from'] = null;
  return next;
}

// The marked range in seconds, { from, to }: from the start or to the end where only one end
// is marked; null without a mark (the whole recording).
export function markedRange(marks, duration) {
  if (marks.from === null && marks.to === null) return null;
  const from = marks.from ?? 0;
  const to = marks.to ?? duration;
  return to > from ? { from, to } : null;
}

// The range the export takes, or null for the whole recording.
export function exportMarks() {
  return get('mode') === 'sd' ? markedRange(get('marks'), get('duration')) : null;
}

export function canMark() {
  return get('mode') === 'sd' && get('duration') > 0;
}

// Marks the start or the end of the range at the raw player's position.
export function markHere(end) {
  if (!canMark()) return;
  const duration = get('duration');
  set('marks', withMark(get('marks'), end, Math.min(duration, Math.max(0, get('position')))));
}

// Marks the range from..to (seconds) of the raw recording, within its length.
export function markRange(from, to) {
  if (!canMark()) return;
  const duration = get('duration');
  const clamp = (seconds) => Math.min(duration, Math.max(0, seconds));
  set('marks', { from: clamp(from), to: clamp(to) });
}

export function clearMarks() {
  set('marks', NO_MARKS);
}
