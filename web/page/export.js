// Exporting a recording: a raw one's cameras, a .TS one's video as it is (stream copy),
// with the route. The export runs in the program; the page starts it (the program asks
// for the folder), shows its progress with a cancel button while it runs, and the
// program's alert names the files at the end.
import { byId, delay, toast } from './dom.js';
import { text } from './texts.js';
import { send, serverUrl } from './server.js';
import { get, set } from './store.js';
import { exportMarks } from './marks.js';

const EXPORT_POLL_MS = 400;

// "&from=S&to=S" for the timeline's marked range ({ from, to } in seconds), when there is
// one; empty for the whole recording.
export function exportRange(marks) {
  if (!marks || !Number.isFinite(marks.from) || !Number.isFinite(marks.to) || marks.to <= marks.from) return '';
  return '&from=' + marks.from.toFixed(3) + '&to=' + marks.to.toFixed(3);
}

// The reply of the export commands, or null when it is none.
export function exportStatus(reply) {
  try {
    const status = JSON.parse(reply);
    return status && typeof status.state === 'string' ? status : null;
  } catch (error) {
    return null;
  }
}

function showExportProgress(status) {
  const panel = byId('export-panel');
  panel.hidden = !status || status.state !== 'running';
  if (panel.hidden) return;
  const done = Math.max(0, Math.min(1, Number(status.done) || 0));
  byId('export-progress').value = done;
  byId('export-text').textContent = text('exportRunning', { percent: Math.floor(done * 100) });
}

// evidence: one evidence video (both cameras re-encoded with the time, speed and place in a
// bar) instead of the lossless files.
export async function exportRecording(evidence = false) {
  const recording = get('recordings')[get('index')];
  const mode = get('mode');
  if (!recording || (mode !== 'sd' && mode !== 'ts')) {
    toast(text('exportNothing'));
    return;
  }
  if (get('exportRunning')) return;
  // A trip exports whole, its marked range in trip time. A .TS file's lossless export is
  // its own file copied: one recording.
  const wholeTrip = get('trip') && (mode === 'sd' || evidence === true);
  const range = exportRange(exportMarks()) + (wholeTrip ? '&trip=1' : '') + (evidence === true ? '&evidence=1' : '');
  const reply = await send(serverUrl('/export_sd.html?filepath=' + encodeURIComponent(recording.path) + range));
  const status = reply === null ? null : exportStatus(reply);
  if (!status) {
    toast(text('exportNoAnswer'));
    return;
  }
  followExport(status);
}

// Polls the export's status until it has ended (or the folder dialog was cancelled).
async function followExport(status) {
  set('exportRunning', true);
  if (status.state === 'choosing') toast(text('exportChoosing'));
  try {
    while (status && (status.state === 'choosing' || status.state === 'running')) {
      showExportProgress(status);
      await delay(EXPORT_POLL_MS);
      const reply = await send(serverUrl('/export_progress.html'));
      status = reply === null ? null : exportStatus(reply);
    }
    if (status && status.state === 'cancelled') toast(text('exportCancelled'));
  } finally {
    showExportProgress(null);
    set('exportRunning', false);
  }
}

export async function cancelExport() {
  await send(serverUrl('/export_cancel.html'));
}
