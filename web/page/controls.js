// The transport bar, the rate, the other buttons and the keyboard: each sends its action.
import { byId, element, toast, videoElement } from './dom.js';
import { text } from './texts.js';
import { address, command, send, serverUrl } from './server.js';
import { KEY_HELP, SEEK_SECONDS, isTextField, keyAction, seekTarget } from './keys.js';
import { get, set } from './store.js';
import { clearMarks, markHere } from './marks.js';
import { RATES, currentRate } from './session.js';
import { TS_ACTIONS } from './ts.js';
import { RAW_ACTIONS, rawCommand } from './raw.js';
import { play, seekTo } from './playback.js';
import { checkCovers } from './covers.js';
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

// The arrows' seeks from the position shown, in the recording or the trip that plays; the
// player keeps its pause or play and its direction.
function seekBy(action) {
  const target = seekTarget(get('position'), get('duration'), SEEK_SECONDS[action]);
  if (target !== null) seekTo(target);
}

function seekToEdge(end) {
  const duration = get('duration');
  const target = end ? seekTarget(duration, duration, 0) : seekTarget(0, duration, 0);
  if (target !== null) seekTo(target);
}

// The window in full screen and back: the program does it, the page keeps its layout rule.
export function toggleFullscreen() {
  send(serverUrl('/window.html?fullscreen=toggle'));
}

function toggleMute() {
  if (get('mode') !== 'ts') {
    toast(text('noSound'));
    return;
  }
  const video = videoElement();
  video.muted = !video.muted;
  toast(text(video.muted ? 'soundOff' : 'soundOn'));
}

function fillKeysHelp() {
  const list = byId('keys-list');
  list.replaceChildren();
  for (const [keys, name] of KEY_HELP) list.append(element('dt', 'keys-keys', keys), element('dd', '', text(name)));
}

function toggleKeysHelp() {
  const help = byId('keys-help');
  if (help.hidden) fillKeysHelp();
  help.hidden = !help.hidden;
}

export function setDrawerOpen(open) {
  document.body.classList.toggle('drawer-open', open);
  byId('btn-drawer').setAttribute('aria-expanded', open ? 'true' : 'false');
  checkCovers();
}

// Escape backs out of everything at once: marks, panels, the drawer and full screen.
function escape() {
  clearMarks();
  byId('keys-help').hidden = true;
  byId('settings-panel').hidden = true;
  setDrawerOpen(false);
  send(serverUrl('/window.html?fullscreen=0'));
}

const KEY_HANDLERS = {
  togglePlay: () => transport(get('state') === 'playing' || get('state') === 'reverse' ? 'pause' : 'play'),
  seekBack: () => seekBy('seekBack'),
  seekForward: () => seekBy('seekForward'),
  seekBackLong: () => seekBy('seekBackLong'),
  seekForwardLong: () => seekBy('seekForwardLong'),
  toStart: () => seekToEdge(false),
  toEnd: () => seekToEdge(true),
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
  fullscreen: toggleFullscreen,
  mute: toggleMute,
  keysHelp: toggleKeysHelp,
  escape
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
  byId('btn-keys').addEventListener('click', toggleKeysHelp);
  byId('btn-keys-close').addEventListener('click', () => { byId('keys-help').hidden = true; });
  byId('btn-drawer').addEventListener('click', () => setDrawerOpen(!document.body.classList.contains('drawer-open')));
  // A double click on a picture the page shows itself (a .TS) toggles full screen, as one
  // on the program's picture buttons does.
  for (const id of ['stage-main', 'stage-sub']) byId(id).addEventListener('dblclick', toggleFullscreen);
  document.addEventListener('keydown', onKey, true);
  document.addEventListener('keyup', onKeyUp, true);
}
