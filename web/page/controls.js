// The transport bar, the rate, the other buttons and the keyboard: each sends its action.
import { byId, toast, videoElement } from './dom.js';
import { text } from './texts.js';
import { address, command } from './server.js';
import { keyAction, isTextField } from './keys.js';
import { get, set } from './store.js';
import { clearMarks, markHere } from './marks.js';
import { RATES, currentRate } from './session.js';
import { TS_ACTIONS } from './ts.js';
import { RAW_ACTIONS, rawCommand } from './raw.js';
import { play } from './playback.js';
import { takeSnapshot } from './snapshot.js';
import { backup, cancelBackup } from './backup.js';
import { cancelExport, exportRecording } from './export.js';
import { openFiles } from './open.js';

function selectedIndex() {
  return get('selected');
}

// Play, pause, stop, skip, reverse and step for the kind of recording loaded; play with
// nothing loaded plays the selected recording.
export function transport(action) {
  if (get('mode') === 'ts') TS_ACTIONS[action]();
  else if (get('mode') === 'sd') RAW_ACTIONS[action]();
  else if (action === 'play' && selectedIndex() >= 0) play(selectedIndex());
}

// The rate select's value into the store and to what plays.
function applyRate() {
  const value = Number(byId('rate-select').value);
  set('rate', RATES.includes(value) ? value : 1);
  const rate = currentRate();
  if (get('mode') === 'ts') videoElement().playbackRate = rate;
  else if (get('mode') === 'sd') rawCommand('url_playrate_sd_player', '/playrate_sd_player.html?set=', String(rate));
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
  togglePlay: () => transport(get('state') === 'playing' || get('state') === 'reverse' ? 'pause' : 'play'),
  back: () => transport('back'),
  forward: () => transport('forward'),
  selectPrevious: () => set('selected', Math.max(0, selectedIndex() - 1)),
  selectNext: () => set('selected', Math.min(get('recordings').length - 1, selectedIndex() + 1)),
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
}
