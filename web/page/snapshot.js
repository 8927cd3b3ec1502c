// Snapshots. A .TS picture is taken from the page's video and sent to the program in
// pieces of the address; a raw recording's is made by the program itself. Either way the
// program then asks where to save it.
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

// A raw recording's snapshot is made by the program: both cameras' pictures at the
// player's position, with the position in their EXIF tags, then the same save dialog.
async function takeRawSnapshot() {
  set('snapshotBusy', true);
  try {
    const reply = await send(serverUrl('/snapshot_sd.html'));
    let answer = null;
    try {
      answer = reply === null ? null : JSON.parse(reply);
    } catch (error) {
      answer = null;
    }
    toast(text(answer && answer.ok ? 'snapshotReady' : 'snapshotFailed'));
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
