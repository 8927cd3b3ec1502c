// The transport bar, the rate, the other buttons and the keyboard.
import { byId, toast } from './dom.js';
import { text } from './texts.js';
import { address, command } from './server.js';
import { play, now, RATES, currentRate, setPlayState } from './playback.js';
import { recordings, select, selectedIndex } from './list.js';
import { RAW_ACTIONS, rawCommand } from './raw.js';
import { TS_ACTIONS, videoElement } from './ts.js';
import { takeSnapshot } from './snapshot.js';
import { backup, cancelBackup } from './backup.js';
import { cancelExport, exportRecording } from './export.js';
import { openFiles } from './open.js';
import { applyLayout } from './layout.js';
import { clearMarks, markHere } from './timeline.js';
import { keyAction, isTextField } from './keys.js';

// Play, pause, stop, skip, reverse and step for the kind of recording loaded; play with
// nothing loaded plays the selected recording.
export function transport(action) {
  if (now.mode === 'ts') TS_ACTIONS[action]();
  else if (now.mode === 'sd') RAW_ACTIONS[action]();
  else if (action === 'play' && selectedIndex() >= 0) play(selectedIndex());
}

function applyRate() {
  const rate = currentRate();
  if (now.mode === 'ts') videoElement().playbackRate = rate;
  else if (now.mode === 'sd') rawCommand('url_playrate_sd_player', '/playrate_sd_player.html?set=', String(rate));
  setPlayState(now.state);
}

function stepRate(direction) {
  const index = RATES.indexOf(currentRate()) + direction;
  if (index < 0 || index >= RATES.length) return;
  byId('rate-select').value = String(RATES[index]);
  applyRate();
}

function about() {
  command(address('url_setting', '/setting.html?set='));
}

function quit() {
  toast(text('quitting'));
  command(address('url_quit_app', '/quit.html'));
}

const KEY_HANDLERS = {
  togglePlay: () => transport(now.state === 'playing' || now.state === 'reverse' ? 'pause' : 'play'),
  back: () => transport('back'),
  forward: () => transport('forward'),
  selectPrevious: () => select(Math.max(0, selectedIndex() - 1)),
  selectNext: () => select(Math.min(recordings().length - 1, selectedIndex() + 1)),
  playSelected: () => play(selectedIndex()),
  reverse: () => transport('reverse'),
  stepBack: () => transport('stepBack'),
  stepForward: () => transport('stepForward'),
  faster: () => stepRate(1),
  slower: () => stepRate(-1),
  markFrom: () => markHere('from'),
  markTo: () => markHere('to'),
  clearMarks: () => clearMarks()
};

// Taken before the focused element sees the key, so that a focused list entry, button,
// seek bar, rate or map does not act on it as well.
function onKey(event) {
  const action = keyAction(event);
  if (!action) return;
  event.preventDefault();
  event.stopPropagation();
  KEY_HANDLERS[action]();
}

// A space released on a focused button or list entry would press it as well.
function onKeyUp(event) {
  if (event.key === ' ' && !isTextField(event.target)) {
    event.preventDefault();
    event.stopPropagation();
  }
}

export function wireControls() {
  const actions = ['back', 'reverse', 'play', 'pause', 'stop', 'forward'];
  for (const action of actions) byId('btn-' + action).addEventListener('click', () => transport(action));
  byId('btn-step-back').addEventListener('click', () => transport('stepBack'));
  byId('btn-step-forward').addEventListener('click', () => transport('stepForward'));
  byId('rate-select').addEventListener('change', applyRate);
  byId('btn-snapshot').addEventListener('click', takeSnapshot);
  byId('btn-backup').addEventListener('click', backup);
  byId('btn-backup-cancel').addEventListener('click', cancelBackup);
  byId('btn-export').addEventListener('click', () => exportRecording(false));
  byId('btn-evidence').addEventListener('click', () => exportRecording(true));
  byId('btn-export-cancel').addEventListener('click', cancelExport);
  byId('btn-open').addEventListener('click', openFiles);
  byId('btn-open-prompt').addEventListener('click', openFiles);
  byId('btn-about').addEventListener('click', about);
  byId('btn-quit').addEventListener('click', quit);
  document.addEventListener('keydown', onKey, true);
  document.addEventListener('keyup', onKeyUp, true);
  window.addEventListener('resize', applyLayout);
}
