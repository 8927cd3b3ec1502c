// The transport bar and the page's mode as the store gives them: the body's mode class,
// which buttons can act, the pressed play, pause and reverse buttons, the play state line
// and the seek bar's tooltip.
import { byId, videoElement } from './dom.js';
import { text } from './texts.js';
import { subscribe } from './store.js';

function showMode(mode) {
  document.body.classList.remove('mode-ts', 'mode-sd', 'mode-none');
  document.body.classList.add('mode-' + mode);
  // The stylesheet shows the video in the .TS mode only. select0925.js's open-file form
  // sets an inline visibility for its first choice, which would outlast that choice: a
  // .TS played after a raw first choice would play hidden.
  videoElement().style.visibility = '';
}

// Enables the button when nothing stands in its way (why is null), else disables it with
// why as its tip.
function canAct(id, why) {
  const button = byId(id);
  button.disabled = why !== null;
  button.title = text(why ?? button.dataset.title);
  button.setAttribute('aria-label', button.title);
}

function showControls({ mode, backupRunning, exportRunning, snapshotBusy }) {
  const active = mode !== 'none';
  for (const id of ['btn-back', 'btn-reverse', 'btn-play', 'btn-pause', 'btn-stop', 'btn-forward',
    'btn-step-back', 'btn-step-forward'])
    byId(id).disabled = !active;
  // Snapshots, backups and exports serve raw and .TS recordings alike; a button that
  // cannot act says why in its tip.
  const none = mode !== 'sd' && mode !== 'ts';
  canAct('btn-snapshot', none ? 'tipNoRecording' : snapshotBusy ? 'tipSnapshotBusy' : null);
  canAct('btn-backup', none ? 'tipNoRecording' : backupRunning ? 'tipBackupRunning' : null);
  canAct('btn-export', none ? 'tipNoRecording' : exportRunning ? 'tipExportRunning' : null);
  canAct('btn-evidence', none ? 'tipNoRecording' : exportRunning ? 'tipExportRunning' : null);
  byId('seek-bar').disabled = mode === 'none';
  // Raw recordings can mark a range for export on their timeline.
  const bar = byId('seek-bar');
  bar.title = text(mode === 'sd' ? 'seekMarks' : 'seek');
  bar.setAttribute('aria-label', bar.title);
}

function showState({ state, rate }) {
  const line = byId('play-state');
  line.dataset.state = state;
  line.textContent = state ? text('state_' + state) + (state === 'playing' && rate !== 1 ? ' · ' + text('rateShown', { rate }) : '') : '';
  byId('btn-play').setAttribute('aria-pressed', state === 'playing' ? 'true' : 'false');
  byId('btn-pause').setAttribute('aria-pressed', state === 'paused' ? 'true' : 'false');
  byId('btn-reverse').setAttribute('aria-pressed', state === 'reverse' ? 'true' : 'false');
}

export function wireTransportBar(state) {
  subscribe('mode', (s) => showMode(s.mode));
  subscribe(['mode', 'backupRunning', 'exportRunning', 'snapshotBusy'], showControls);
  subscribe(['state', 'rate'], showState);
  showMode(state.mode);
  showControls(state);
  showState(state);
}
