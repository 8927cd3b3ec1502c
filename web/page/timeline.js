// The timeline: the seek bar with the position and length as m:ss for either kind of
// recording, the raw player's position polled from the server, and seeking.
import { byId, delay } from './dom.js';
import { text } from './texts.js';
import { send, serverUrl } from './server.js';
import { idle, now } from './playback.js';
import { markPlaying } from './list.js';
import { videoElement } from './ts.js';
import { onRouteIndexed } from './map.js';
import { showChartMarker } from './chart.js';

// The raw player's timeline, asked for five times a second while a raw recording is on.
const TIMELINE_POLL_MS = 200;

const timeline = {
  position: 0,        // the raw player's, in seconds
  duration: 0,
  playing: false,
  trip: false,        // position and duration are the trip's: seeks go in trip time
  member: 0,          // the trip's member playing
  polling: false,
  pendingSeek: null,  // a time to seek to once the recording just started can seek
  seeking: false,     // the user is dragging the seek bar
  // The raw recording's marked range for export: its ends in seconds, null where unmarked.
  marks: { from: null, to: null },
  markDrag: null      // { from }: a Shift-drag on the seek bar marking a range
};

// The seek bar's thumb is 14 pixels wide: its centre travels 7 pixels inside each end.
const THUMB_INSET = 7;

// The raw recording's length, 0 while unknown.
export function rawDuration() {
  return timeline.duration;
}

// "m:ss", or "h:mm:ss" from an hour on; whole seconds, rounded down.
export function formatTime(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return '0:00';
  const whole = Math.floor(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = String(whole % 60).padStart(2, '0');
  return h > 0 ? h + ':' + String(m).padStart(2, '0') + ':' + s : m + ':' + s;
}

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

// Whether the timeline counts in trip time.
export function inTripTime() {
  return timeline.trip;
}

// The trip's member playing (0 outside a trip).
export function tripMember() {
  return timeline.member;
}

export async function pollTimeline() {
  if (timeline.polling) return;
  timeline.polling = true;
  try {
    while (now.mode === 'sd' && !idle()) {
      const mine = now.session;
      const reply = await send(serverUrl('/position_sd_player.html'));
      if (mine !== now.session || now.mode !== 'sd') continue;
      const value = parseTimeline(reply);
      if (value) {
        timeline.position = value.position;
        timeline.duration = value.duration;
        timeline.playing = value.playing;
        timeline.trip = value.trip;
        timeline.member = value.trip ? value.member : 0;
        if (timeline.member !== (now.member ?? 0)) {
          // The player went on into another member: the list follows it.
          now.member = timeline.member;
          markPlaying();
        }
        showTimes(value.position, value.duration);
        if (value.duration > 0) onRawIndexed(mine);
      }
      await delay(TIMELINE_POLL_MS);
    }
  } finally {
    timeline.polling = false;
  }
}

// The recording can seek once it knows its length; a card unit's route can be read once
// its unit has been copied.
function onRawIndexed(mine) {
  if (timeline.pendingSeek !== null) {
    const seconds = timeline.pendingSeek;
    timeline.pendingSeek = null;
    seekTo(seconds);
  }
  onRouteIndexed(mine);
}

// Seeks the recording that starts now as soon as it can.
export function seekWhenIndexed(seconds) {
  timeline.pendingSeek = seconds;
}

export function clearPendingSeek() {
  timeline.pendingSeek = null;
}

// Seeks the playing recording: the page's own video, or the raw player (to the key frame
// at or before the time).
export function seekTo(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return;
  if (now.mode === 'ts') {
    videoElement().currentTime = seconds;
  } else if (now.mode === 'sd') {
    timeline.position = seconds;
    showTimes(seconds, timeline.duration);
    send(serverUrl((timeline.trip ? '/seek_sd_player.html?trip=' : '/seek_sd_player.html?set=') + seconds.toFixed(3)));
  }
}

// The seek bar, its m:ss texts and the chart's marker, for either kind of recording.
export function showTimes(position, duration) {
  const bar = byId('seek-bar');
  const lengthChanged = bar.max !== String(duration);
  bar.max = String(duration);
  if (!timeline.seeking) bar.value = String(position);
  bar.style.setProperty('--progress', duration > 0 ? (100 * Math.min(position, duration) / duration) + '%' : '0%');
  if (!timeline.seeking) byId('time-current').textContent = formatTime(position);
  byId('time-total').textContent = formatTime(duration);
  showChartMarker(position);
  if (lengthChanged) showMarks();
}

// --- the marked range ---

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
  return now.mode === 'sd' ? markedRange(timeline.marks, timeline.duration) : null;
}

function canMark() {
  return now.mode === 'sd' && timeline.duration > 0;
}

// Marks the start or the end of the range at the raw player's position.
export function markHere(end) {
  if (!canMark()) return;
  timeline.marks = withMark(timeline.marks, end, Math.min(timeline.duration, Math.max(0, timeline.position)));
  showMarks();
}

// Marks the range from..to (seconds) of the raw recording, within its length.
export function markRange(from, to) {
  if (!canMark()) return;
  const clamp = (seconds) => Math.min(timeline.duration, Math.max(0, seconds));
  timeline.marks = { from: clamp(from), to: clamp(to) };
  showMarks();
}

// A new recording starts: its first position says whether it plays as a trip.
export function leaveTripTime() {
  timeline.trip = false;
  timeline.member = 0;
  now.member = 0;
}

export function clearMarks() {
  timeline.marks = { from: null, to: null };
  timeline.markDrag = null;
  showMarks();
}

// The marked range as a band over the seek bar, with its times and a clear button above.
function showMarks() {
  const band = byId('seek-marks');
  const label = byId('marks-label');
  const range = now.mode === 'sd' && timeline.duration > 0 ? markedRange(timeline.marks, timeline.duration) : null;
  band.hidden = !range;
  label.hidden = !range;
  if (!range) return;
  const place = (seconds) => `calc(${THUMB_INSET}px + (100% - ${2 * THUMB_INSET}px) * ${seconds / timeline.duration})`;
  band.style.left = place(range.from);
  band.style.width = `calc((100% - ${2 * THUMB_INSET}px) * ${(range.to - range.from) / timeline.duration})`;
  band.dataset.from = range.from.toFixed(3);
  band.dataset.to = range.to.toFixed(3);
  label.style.left = place(range.from);
  byId('marks-text').textContent = text('marked', { from: formatTime(range.from), to: formatTime(range.to) });
}

// The recording's time under a place of the seek bar.
function timeAtX(bar, clientX) {
  const box = bar.getBoundingClientRect();
  const share = (clientX - box.left - THUMB_INSET) / Math.max(1, box.width - 2 * THUMB_INSET);
  return Math.min(1, Math.max(0, share)) * timeline.duration;
}

export function wireSeekBar() {
  const bar = byId('seek-bar');
  bar.addEventListener('input', () => {
    if (timeline.markDrag) return;
    timeline.seeking = true;
    byId('time-current').textContent = formatTime(Number(bar.value));
  });
  bar.addEventListener('change', () => {
    if (timeline.markDrag) return;
    timeline.seeking = false;
    seekTo(Number(bar.value));
  });
  // Shift-drag across the bar marks a range instead of seeking.
  bar.addEventListener('pointerdown', (event) => {
    if (!event.shiftKey || !canMark()) return;
    event.preventDefault();
    bar.setPointerCapture(event.pointerId);
    const at = timeAtX(bar, event.clientX);
    timeline.markDrag = { from: at };
    timeline.marks = { from: at, to: null };
    showMarks();
  });
  bar.addEventListener('pointermove', (event) => {
    if (!timeline.markDrag) return;
    const a = timeline.markDrag.from;
    const b = timeAtX(bar, event.clientX);
    timeline.marks = { from: Math.min(a, b), to: Math.max(a, b) };
    showMarks();
  });
  const endDrag = () => {
    if (!timeline.markDrag) return;
    timeline.markDrag = null;
    // A Shift-click without a drag marks nothing.
    if (timeline.marks.to === null || timeline.marks.to - timeline.marks.from < 0.05) clearMarks();
    // Put the bar back on the position, should the browser have moved it.
    bar.value = String(timeline.position);
  };
  bar.addEventListener('pointerup', endDrag);
  bar.addEventListener('pointercancel', endDrag);
  byId('btn-marks-clear').addEventListener('click', clearMarks);
}
