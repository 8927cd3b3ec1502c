// What the page plays: ".TS" files in the page's own video, raw recordings through the
// player into the program's picture buttons, or nothing; the card's placeholder reads the
// card. Starting, going on at the end, seeking and leaving playback.
import { delay, videoElement } from './dom.js';
import { address, command } from './server.js';
import { get, set } from './store.js';
import { beginCardRead, loadConf, loadGeneration } from './conf.js';
import { leaveSession, nextIndex, sameDrive, setPlayState } from './session.js';
import { currentSettings } from './units.js';
import { playTs, seekTs, stopTs } from './ts.js';
import { playRaw, seekRaw } from './raw.js';

// Plays the recording at index of the list (the card's placeholder reads the card).
export function play(index) {
  const recording = get('recordings')[index];
  if (!recording) return;
  if (recording.kind === 'card') {
    readCard(recording.path);
    return;
  }
  if (recording.kind === 'ts') playTs(index);
  else playRaw(index);
}

// Selects the recording at index in the list and plays it.
export function choose(index) {
  set('selected', index);
  play(index);
}

// Seeks the playing recording: the page's own video, or the raw player (to the key frame
// at or before the time).
export function seekTo(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return;
  if (get('mode') === 'ts') seekTs(seconds);
  else if (get('mode') === 'sd') seekRaw(seconds);
}

// Starts a recording of the list and moves it to a time once it can seek.
export function startAt(index, seconds) {
  choose(index);
  if (get('recordings')[index].kind === 'ts') {
    const video = videoElement();
    const apply = () => { if (get('mode') === 'ts') video.currentTime = seconds; };
    if (video.readyState >= 1) apply();
    else video.addEventListener('loadedmetadata', apply, { once: true });
  } else {
    set('pendingSeek', seconds);
  }
}

// The video reached its end: the drive's next recording plays on; at the drive's end the
// next drive is selected and plays when the user picks it, or at once when the settings
// say to play on.
export function onTsEnded() {
  const next = nextIndex();
  if (next >= 0 && (sameDrive(get('index'), next) || currentSettings().playNextDrive)) {
    choose(next);
    return;
  }
  setPlayState('ended');
  if (next >= 0) set('selected', next);
}

// Nothing plays any more (the card is being read).
export function leavePlayback() {
  stopTs();
  leaveSession();
}

// Opening the card's placeholder reads the card's list: the request returns after the
// read, and the program then calls SDCardListshow. Should that call not come (the read
// was refused), the list is fetched again all the same.
export async function readCard(path) {
  if (!beginCardRead()) return;
  // The program stops any playback for the read; the page leaves it too, so that the old
  // recording's end is not taken for a reason to go on in the new list.
  leavePlayback();
  const generation = loadGeneration();
  await command(address('url_init_sd_file', '/init_sd_file.html?log=') + encodeURIComponent(path));
  await delay(1500);
  if (generation === loadGeneration()) loadConf();
}

