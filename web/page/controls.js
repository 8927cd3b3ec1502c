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

// Keys that work also while the seek bar or the rate has the focus (neither uses them).
const KEYS_IN_CONTROLS = [' ', '[', ']', 'Escape'];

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

function onKey(event) {
  if (event.ctrlKey || event.altKey || event.metaKey) return;
  const target = event.target;
  if (target instanceof HTMLInputElement || target instanceof HTMLSelectElement) {
    if (!KEYS_IN_CONTROLS.includes(event.key)) return;
  }
  const actions = {
    ' ': () => transport(now.state === 'playing' || now.state === 'reverse' ? 'pause' : 'play'),
    ArrowLeft: () => transport('back'),
    ArrowRight: () => transport('forward'),
    ArrowUp: () => select(Math.max(0, selectedIndex() - 1)),
    ArrowDown: () => select(Math.min(recordings().length - 1, selectedIndex() + 1)),
    Enter: () => play(selectedIndex()),
    r: () => transport('reverse'),
    R: () => transport('reverse'),
    ',': () => transport('stepBack'),
    '.': () => transport('stepForward'),
    '+': () => stepRate(1),
    '=': () => stepRate(1),
    '-': () => stepRate(-1),
    '_': () => stepRate(-1),
    // The range to export of a raw recording.
    '[': () => markHere('from'),
    ']': () => markHere('to'),
    Escape: () => clearMarks()
  };
  const action = actions[event.key];
  if (!action) return;
  event.preventDefault();
  action();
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
  byId('btn-export').addEventListener('click', exportRecording);
  byId('btn-export-cancel').addEventListener('click', cancelExport);
  byId('btn-open').addEventListener('click', openFiles);
  byId('btn-open-prompt').addEventListener('click', openFiles);
  byId('btn-about').addEventListener('click', about);
  byId('btn-quit').addEventListener('click', quit);
  document.addEventListener('keydown', onKey);
  // A space released on a focused button would press it as well.
  document.addEventListener('keyup', (event) => { if (event.key === ' ') event.preventDefault(); });
  window.addEventListener('resize', applyLayout);
}
