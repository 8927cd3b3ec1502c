// The recordings of PlayerConf.js's lists: their kinds, names, trips and default. No
// document here: node tests import it.
import { labelText, text } from './texts.js';

// Names the list tails and select0925.js forms define; cleared before each run so an
// older form leaves nothing behind. The command addresses are kept.
const LIST_NAMES = ['ts_display', 'ts_path', 'ts_duration', 'defaultVideo', 'defaultVideoDuration',
  'haveChoose', 'selectedVideo', 'selectedVideoDuration', 'doCancel', 'showSDVideo', 'showSDVideoFirsttime'];

export function clearListNames() {
  for (const name of LIST_NAMES) globalThis[name] = undefined;
}

export function isRawPath(path) {
  return path.indexOf('.sd') >= 0;
}

// "ts", "sd" (a raw recording file), "unit" (a card unit: the chunk file's path, "?" and
// the unit) or "card" (the placeholder that reads the card).
export function kindOf(path) {
  if (path.indexOf('ReadUnpartitionedSpace') >= 0) return 'card';
  if (!isRawPath(path)) return 'ts';
  return /\?\d+$/.test(path) ? 'unit' : 'sd';
}

export function fileName(path) {
  return path.split('/').pop() || path;
}

export function isMarked(label) {
  return label.charAt(0) === '+';
}

export function withoutMark(label) {
  return isMarked(label) ? label.replace(/^\+ ?/, '') : label;
}

// The recordings of the globals a list script defined (PlayerConf.js's lists, or the
// choice form of select0925.js, which names one file).
export function recordingsFrom(globals) {
  const list = (value) => (Array.isArray(value) ? value : []);
  if (Array.isArray(globals.ts_display)) {
    const paths = list(globals.ts_path);
    const sizes = list(globals.ts_duration);
    return globals.ts_display.map((label, index) => {
      const path = String(paths[index] ?? '');
      return { label: String(label), path, size: String(sizes[index] ?? ''), kind: kindOf(path) };
    });
  }
  if (globals.haveChoose === true && typeof globals.defaultVideo === 'string') {
    const path = globals.defaultVideo;
    return [{ label: '+ ' + fileName(path), path, size: String(globals.defaultVideoDuration ?? ''), kind: kindOf(path) }];
  }
  return [];
}

// The recordings with the instant each label writes (seconds since 1970), from the
// program's { path: seconds } table; those it does not name keep none.
export function withStarts(recordings, starts) {
  if (!starts || typeof starts !== 'object') return recordings;
  return recordings.map((r) => {
    const start = Object.hasOwn(starts, r.path) ? starts[r.path] : undefined;
    return Number.isFinite(start) ? { ...r, start } : r;
  });
}

export function recordingsFromGlobals() {
  return recordingsFrom(globalThis);
}

// The trips of a list: a new trip starts at every label with the start mark. Each trip has
// the first label without its mark as title ('' when the list does not start with a mark)
// and its recordings with their places in the list.
export function tripsOf(recordings) {
  const trips = [];
  let current = null;
  recordings.forEach((recording, index) => {
    if (isMarked(recording.label) || current === null) {
      current = { title: isMarked(recording.label) ? withoutMark(recording.label) : '', items: [] };
      trips.push(current);
    }
    current.items.push({ recording, index });
  });
  return trips;
}

// The trip that holds the recording at index, or undefined.
export function tripOf(recordings, index) {
  return tripsOf(recordings).find((trip) => trip.items.some((item) => item.index === index));
}

// The entry's second line: the file and its size, or the card unit.
export function metaText(recording) {
  switch (recording.kind) {
    case 'card': return text('cardHint');
    case 'unit': return text('unit', { unit: recording.path.slice(recording.path.lastIndexOf('?') + 1) });
    default: {
      const size = recording.size !== '' ? ' · ' + text('sizeMB', { size: recording.size }) : '';
      return fileName(recording.path) + size;
    }
  }
}

// The default is the recording at the last start mark whose path is defaultVideo, as the
// program chose it; else the first with that path, else the first of the list.
export function defaultIndex(recordings, defaultVideo) {
  for (let i = recordings.length - 1; i >= 0; --i)
    if (isMarked(recordings[i].label) && recordings[i].path === defaultVideo) return i;
  const found = recordings.findIndex((r) => r.path === defaultVideo);
  return found >= 0 ? found : (recordings.length > 0 ? 0 : -1);
}

// The title a recording is shown with.
export function titleOf(recording) {
  return recording.kind === 'card' ? text('cardEntry') : labelText(withoutMark(recording.label));
}

// The next recording of the list after index to go on with, past the card's placeholder;
// -1 at the end.
export function nextPlayable(recordings, index) {
  for (let i = index + 1; i < recordings.length; ++i)
    if (recordings[i].kind !== 'card') return i;
  return -1;
}
