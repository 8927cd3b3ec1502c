// What the page plays now: ".TS" files in the page's own video, raw recordings through
// the player into the program's picture buttons, or nothing. Each start opens a new
// session; the loops and replies of older sessions see that and end.
import { byId } from './dom.js';
import { text } from './texts.js';
import { markPlaying, readCard, recordings } from './list.js';
import { playRaw } from './raw.js';
import { playTs, stopTs, videoElement } from './ts.js';
import { resetTelemetry } from './telemetry.js';
import { clearRoute, showRouteOf } from './map.js';
import { backupFollowed } from './backup.js';
import { exportFollowed } from './export.js';
import { clearMarks, leaveTripTime } from './timeline.js';

export const now = {
  mode: 'none',     // 'ts', 'sd' or 'none'
  path: null,       // the recording loaded or playing
  index: -1,        // its place in the list
  state: '',        // starting, loading, playing, paused, stopped, reverse, ended, failed
  session: 0
};

export const RATES = [0.25, 0.5, 1, 2, 4];

export function currentRate() {
  const value = Number(byId('rate-select').value);
  return RATES.includes(value) ? value : 1;
}

export function setMode(next) {
  if (next === 'none') clearRoute();
  now.mode = next;
  document.body.classList.remove('mode-ts', 'mode-sd', 'mode-none');
  document.body.classList.add('mode-' + next);
  // The stylesheet shows the video in the .TS mode only. select0925.js's open-file form
  // sets an inline visibility for its first choice, which would outlast that choice: a
  // .TS played after a raw first choice would play hidden.
  videoElement().style.visibility = '';
  updateControls();
}

export function setPlayState(state) {
  now.state = state;
  const line = byId('play-state');
  line.dataset.state = state;
  const rate = currentRate();
  line.textContent = state ? text('state_' + state) + (state === 'playing' && rate !== 1 ? ' · ' + text('rateShown', { rate }) : '') : '';
  byId('btn-play').setAttribute('aria-pressed', state === 'playing' ? 'true' : 'false');
  byId('btn-pause').setAttribute('aria-pressed', state === 'paused' ? 'true' : 'false');
  byId('btn-reverse').setAttribute('aria-pressed', state === 'reverse' ? 'true' : 'false');
}

// Whether the recording has stopped or reached its end (no loop polls it then).
export function idle() {
  return now.state === 'stopped' || now.state === 'ended';
}

export function updateControls() {
  const active = now.mode !== 'none';
  for (const id of ['btn-back', 'btn-reverse', 'btn-play', 'btn-pause', 'btn-stop', 'btn-forward',
    'btn-step-back', 'btn-step-forward'])
    byId(id).disabled = !active;
  byId('btn-snapshot').disabled = now.mode === 'none';
  byId('btn-backup').disabled = now.mode !== 'ts' || backupFollowed();
  byId('btn-export').disabled = now.mode !== 'sd' || exportFollowed();
  byId('btn-evidence').disabled = byId('btn-export').disabled;
  byId('seek-bar').disabled = now.mode === 'none';
  // Raw recordings can mark a range for export on their timeline.
  const bar = byId('seek-bar');
  bar.title = text(now.mode === 'sd' ? 'seekMarks' : 'seek');
  bar.setAttribute('aria-label', bar.title);
}

// Plays the recording at index of the list (the card's placeholder reads the card).
export function play(index) {
  const recording = recordings()[index];
  if (!recording) return;
  if (recording.kind === 'card') {
    readCard(recording.path);
    return;
  }
  if (recording.kind === 'ts') playTs(index);
  else playRaw(index);
}

// Opens the session of the recording at index; resolves to its number.
export function beginSession(index) {
  ++now.session;
  now.index = index;
  now.path = recordings()[index].path;
  markPlaying();
  resetTelemetry();
  leaveTripTime();
  showRouteOf(index, now.session);
  clearMarks();
  return now.session;
}

// A new session for the same recording: the program starts it again after a stop.
export function renewSession() {
  ++now.session;
}

// Nothing plays any more (the card is being read).
export function leavePlayback() {
  ++now.session;
  stopTs();
  now.index = -1;
  now.path = null;
  setPlayState('');
  setMode('none');
  markPlaying();
  clearMarks();
}

// A new list: the recording playing is found in it again by its path, or none plays.
export function playingPathIn(list) {
  now.index = now.index >= 0 && now.path !== null ? list.findIndex((r) => r.path === now.path) : -1;
  return now.index;
}

// The old list's recording no longer counts as playing (a new list replaces it).
export function forgetPlaying() {
  now.index = -1;
}

// The next recording of the list to go on with, past the card's placeholder; -1 at the end.
export function nextIndex() {
  const list = recordings();
  for (let i = now.index + 1; i < list.length; ++i)
    if (list[i].kind !== 'card') return i;
  return -1;
}
