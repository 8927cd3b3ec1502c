// Snapshots. The program makes the picture from the recording itself, at the position
// shown, named by the recording's time with the position in its EXIF tags, and asks where
// to save it. When it cannot read a .TS file the page plays, the page's own picture of the
// video is sent in pieces of the address instead (without a position).
import { toast, videoElement } from './dom.js';
import { text } from './texts.js';
import { address, command, send, serverUrl } from './server.js';
import { get, set } from './store.js';

// The server refuses request lines of more than 8190 bytes; each piece keeps the whole
// line below that, the longer one of the browser's preflight for the key header included
// ("OPTIONS " + target + " HTTP/1.1").
export const MAX_REQUEST_LINE = 8190;

// The longest piece that may follow base (a command address ending in its key).
export function pieceLength(base) {
  const url = new URL(base);
  const overhead = 'OPTIONS '.length + url.pathname.length + url.search.length + ' HTTP/1.1'.length;
  return MAX_REQUEST_LINE - 1 - overhead;
}

export function splitPieces(textToSend, length) {
  const pieces = [];
  for (let at = 0; at < textToSend.length; at += length) pieces.push(textToSend.slice(at, at + length));
  return pieces;
}

// The address of the program's snapshot of a .TS recording at seconds of its video.
export function tsSnapshotAddress(path, seconds) {
  return '/snapshot_ts.html?file=' + encodeURIComponent(path) + '&at=' + Math.max(0, seconds || 0).toFixed(3);
}

// Asks the program for its snapshot; true when it made one (its save dialog follows).
async function programSnapshot(address) {
  const reply = await send(serverUrl(address));
  try {
    const answer = reply === null ? null : JSON.parse(reply);
    return Boolean(answer && answer.ok);
  } catch (error) {
    return false;
  }
}

// A raw recording's snapshot: both cameras' pictures at the player's position.
async function takeRawSnapshot() {
  set('snapshotBusy', true);
  try {
    toast(text(await programSnapshot('/snapshot_sd.html') ? 'snapshotReady' : 'snapshotFailed'));
  } finally {
    set('snapshotBusy', false);
  }
}

export async function takeSnapshot() {
  if (get('mode') === 'sd') {
    if (!get('snapshotBusy')) await takeRawSnapshot();
    return;
  }
  const video = videoElement();
  if (get('mode') !== 'ts' || !video.videoWidth) {
    toast(text('snapshotTsOnly'));
    return;
  }
  if (get('snapshotBusy')) return;
  set('snapshotBusy', true);
  try {
    const recording = get('recordings')[get('index')];
    if (recording && await programSnapshot(tsSnapshotAddress(recording.path, video.currentTime))) {
      toast(text('snapshotReady'));
      return;
    }
    const canvas = document.createElement('canvas');
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    canvas.getContext('2d').drawImage(video, 0, 0, canvas.width, canvas.height);
    const dataUrl = canvas.toDataURL('image/jpeg', 0.92);
    const base64 = dataUrl.slice(dataUrl.indexOf(',') + 1);
    const base = address('url_save_pic', '/save.html?pic=');
    toast(text('snapshotSending'));
    // In order, one at a time: the server joins the pieces as they arrive.
    for (const piece of splitPieces(base64, pieceLength(base)))
      if (!await command(base + piece)) throw new Error('no answer');
    if (!await command(base + 'end')) throw new Error('no answer');
    await command(address('url_shot_path', '/shotpath.html?set='));
    toast(text('snapshotReady'));
  } catch (error) {
    toast(text('snapshotFailed'));
  } finally {
    set('snapshotBusy', false);
  }
}
