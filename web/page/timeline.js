// The timeline: the seek bar with the position and length as m:ss for either kind of
// recording, and the raw recording's range marked for export over it. It draws the store's
// position, duration and marks; a seek goes to the handler main.js gives.
import { byId } from './dom.js';
import { text } from './texts.js';
import { get, set, subscribe } from './store.js';
import { formatTime } from './clock.js';
import { canMark, clearMarks, markedRange } from './marks.js';
import { currentSettings, instantAt, timeText } from './units.js';

export { formatTime } from './clock.js';
export { markedRange, withMark } from './marks.js';

// The seek bar's thumb is 14 pixels wide: its centre travels 7 pixels inside each end.
const THUMB_INSET = 7;

const bar = {
  seeking: false,     // the user is dragging the seek bar
  markDrag: null      // { from }: a Shift-drag on the seek bar marking a range
};

// The reply of "/position_sd_player.html", or null when it is none. While a trip plays,
// its "trip" object gives the position and length in trip time (trip: true), and the
// member playing.
export function parseTimeline(reply) {
  if (reply === null) return null;
  try {
    const value = JSON.parse(reply);
    if (!Number.isFinite(value.position) || !Number.isFinite(value.duration)) return null;
    const trip = value.trip;
    if (trip && Number.isFinite(trip.position) && Number.isFinite(trip.duration) && Number.isInteger(trip.member)) {
      return { position: trip.position, duration: trip.duration, playing: value.playing === true, trip: true,
        member: trip.member };
    }
    return { position: value.position, duration: value.duration, playing: value.playing === true, trip: false };
  } catch (error) {
    return null;
  }
}

// The seek bar and its m:ss texts.
function showTimes({ position, duration }) {
  const seek = byId('seek-bar');
  seek.max = String(duration);
  if (!bar.seeking) seek.value = String(position);
  seek.style.setProperty('--progress', duration > 0 ? (100 * Math.min(position, duration) / duration) + '%' : '0%');
  if (!bar.seeking) byId('time-current').textContent = formatTime(position);
  byId('time-total').textContent = formatTime(duration);
}

// The marked range as a band over the seek bar, with its times and a clear button above.
function showMarks({ mode, duration, marks }) {
  const band = byId('seek-marks');
  const label = byId('marks-label');
  const range = mode === 'sd' && duration > 0 ? markedRange(marks, duration) : null;
  band.hidden = !range;
  label.hidden = !range;
  if (!range) return;
  const place = (seconds) => `calc(${THUMB_INSET}px + (100% - ${2 * THUMB_INSET}px) * ${seconds / duration})`;
  band.style.left = place(range.from);
  band.style.width = `calc((100% - ${2 * THUMB_INSET}px) * ${(range.to - range.from) / duration})`;
  band.dataset.from = range.from.toFixed(3);
  band.dataset.to = range.to.toFixed(3);
  label.style.left = place(range.from);
  byId('marks-text').textContent = text('marked', { from: formatTime(range.from), to: formatTime(range.to) });
}

// The recording's time under a place of the seek bar.
function timeAtX(seek, clientX) {
  const box = seek.getBoundingClientRect();
  const share = (clientX - box.left - THUMB_INSET) / Math.max(1, box.width - 2 * THUMB_INSET);
  return Math.min(1, Math.max(0, share)) * get('duration');
}

// The hover tip's text at a time of the timeline: "1:05", and with the route's first fix
// known, the clock time there in the chosen zone: "1:05 · 18:31:03 UTC+02:00".
// localZone stands for the desktop's zone (tests).
export function hoverText(seconds, route, settings, localZone) {
  const instant = instantAt(route, seconds);
  return formatTime(seconds) + (instant === null ? '' : ' · ' + timeText(instant, settings, localZone));
}

// The tip over the seek bar that tells the time under the pointer.
function showHover(seek, clientX) {
  const tip = byId('seek-hover');
  if (seek.disabled || !(get('duration') > 0)) {
    tip.hidden = true;
    return;
  }
  const at = timeAtX(seek, clientX);
  tip.textContent = hoverText(at, get('route'), currentSettings());
  tip.dataset.time = at.toFixed(2);
  tip.hidden = false;
  const box = seek.getBoundingClientRect();
  const half = tip.offsetWidth / 2;
  tip.style.left = Math.min(Math.max(clientX - box.left, half), Math.max(half, box.width - half)) + 'px';
}

// onSeek(seconds): the user let the bar go at a time.
export function wireSeekBar({ onSeek }) {
  subscribe(['position', 'duration'], showTimes);
  subscribe(['mode', 'duration', 'marks'], showMarks);
  const seek = byId('seek-bar');
  seek.addEventListener('input', () => {
    if (bar.markDrag) return;
    bar.seeking = true;
    byId('time-current').textContent = formatTime(Number(seek.value));
  });
  seek.addEventListener('change', () => {
    if (bar.markDrag) return;
    bar.seeking = false;
    onSeek(Number(seek.value));
  });
  // Shift-drag across the bar marks a range instead of seeking.
  seek.addEventListener('pointerdown', (event) => {
    if (!event.shiftKey || !canMark()) return;
    event.preventDefault();
    seek.setPointerCapture(event.pointerId);
    const at = timeAtX(seek, event.clientX);
    bar.markDrag = { from: at };
    set('marks', { from: at, to: null });
  });
  const tip = document.createElement('div');
  tip.id = 'seek-hover';
  tip.className = 'seek-hover';
  tip.hidden = true;
  seek.after(tip);
  seek.addEventListener('pointermove', (event) => showHover(seek, event.clientX));
  seek.addEventListener('pointerleave', () => { tip.hidden = true; });
  seek.addEventListener('pointermove', (event) => {
    if (!bar.markDrag) return;
    const a = bar.markDrag.from;
    const b = timeAtX(seek, event.clientX);
    set('marks', { from: Math.min(a, b), to: Math.max(a, b) });
  });
  const endDrag = () => {
    if (!bar.markDrag) return;
    bar.markDrag = null;
    // A Shift-click without a drag marks nothing.
    const marks = get('marks');
    if (marks.to === null || marks.to - marks.from < 0.05) clearMarks();
    // Put the bar back on the position, should the browser have moved it.
    seek.value = String(get('position'));
  };
  seek.addEventListener('pointerup', endDrag);
  seek.addEventListener('pointercancel', endDrag);
  byId('btn-marks-clear').addEventListener('click', clearMarks);
}
