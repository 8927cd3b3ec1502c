// Backing a recording up: the program asks for the folder and copies (a card unit, or the
// card trip playing, into one .sd recording file); the page follows the copy with its
// progress and a cancel button (the store says one runs).
import { byId, delay, toast } from './dom.js';
import { text } from './texts.js';
import { address, command, send, serverUrl } from './server.js';
import { get, set } from './store.js';

const BACKUP_POLL_MS = 300;

// The address value the program reads the source from: three characters of the page's
// own ("trp" asks for the whole trip holding the recording, "src" for it alone), then the
// path with its spaces as "%20"; the browser escapes the other characters outside ASCII.
// "%", "#" and "?" are escaped here too, or the server would read an escape, or the
// address would end or take a key, inside a name (a card unit path holds a "?").
export function backupSource(path, wholeTrip = false) {
  return (wholeTrip ? 'trp' : 'src') +
    path.replaceAll('%', '%25').replaceAll('#', '%23').replaceAll('?', '%3F').replaceAll(' ', '%20');
}

export async function backup() {
  const recording = get('recordings')[get('index')];
  if (get('mode') === 'none' || !recording) {
    toast(text('backupNothing'));
    return;
  }
  if (get('backupRunning')) return;
  const before = await backupProgress();
  const wholeTrip = get('mode') === 'sd' && get('trip') === true;
  await command(address('url_copy_TSFile', '/copyTSFile.html?log=') + backupSource(recording.path, wholeTrip));
  await command(address('url_copyfile', '/copyfile.html?set='));
  toast(text('backupAsked'));
  followBackup(before ? before.flow : 0);
}

// The backup flow as the program reports it: its number, its state ("choosing" while the
// dialog is open, then "copying", and "done", "failed", "cancelled", or "idle" when the
// dialog was closed without a copy), the copy's name and bytes. Null when unreadable.
async function backupProgress() {
  const body = await send(serverUrl('/backup_progress.html'));
  try {
    const progress = body === null ? null : JSON.parse(body);
    return progress && typeof progress.flow === 'number' ? progress : null;
  } catch (error) {
    return null;
  }
}

export function formatBytes(bytes) {
  if (bytes >= 1e9) return (bytes / 1e9).toFixed(2) + ' GB';
  if (bytes >= 1e6) return (bytes / 1e6).toFixed(1) + ' MB';
  return Math.round(bytes / 1e3) + ' kB';
}

function showBackupProgress(progress) {
  const box = byId('backup-progress');
  box.hidden = false;
  byId('backup-name').textContent = progress.name;
  byId('backup-amount').textContent =
    text('backupCopying', { copied: formatBytes(progress.copied), total: formatBytes(progress.total) });
  const bar = byId('backup-bar');
  bar.max = Math.max(progress.total, 1);
  bar.value = progress.copied;
}

// Follows the flow numbered after previous: the dialog (however long it stays open), then
// the copy with its progress and cancel button. The program shows its own alert when the
// copy succeeds; the page says when nothing was kept.
async function followBackup(previous) {
  set('backupRunning', true);
  let unanswered = 0;
  let notStarted = 0;
  try {
    for (;;) {
      await delay(BACKUP_POLL_MS);
      const progress = await backupProgress();
      if (!progress) {
        if (++unanswered > 20) return;
        continue;
      }
      unanswered = 0;
      // The dialog opens a moment after "/copyfile.html"; a flow that never begins (no
      // recording named, a copy still running) is given up.
      if (progress.flow <= previous) {
        if (++notStarted > 30) return;
        continue;
      }
      if (progress.state === 'choosing') continue;
      if (progress.state === 'copying') {
        showBackupProgress(progress);
        continue;
      }
      if (progress.state === 'cancelled') toast(text('backupCancelled'));
      if (progress.state === 'failed') toast(text('backupFailed'));
      return;
    }
  } finally {
    byId('backup-progress').hidden = true;
    set('backupRunning', false);
  }
}

export async function cancelBackup() {
  byId('btn-backup-cancel').disabled = true;
  await send(serverUrl('/backup_cancel.html'));
  byId('btn-backup-cancel').disabled = false;
}
