// The recording list: PlayerConf.js's lists read into recordings, grouped into trips at
// their start marks, shown as buttons, and read again when the program says the list
// changed (the camera card's list after a card read).
import { byId, delay, element } from './dom.js';
import { labelText, text } from './texts.js';
import { address, command, fetchScript, httpPort, runScript } from './server.js';
import { leavePlayback, now, play, playingPathIn } from './playback.js';

const list = {
  recordings: [],       // { label, path, size, kind } in the list's order
  selectedIndex: -1,    // the keyboard's place in the list
  loadGeneration: 0,    // grows with every read of PlayerConf.js; older reads are dropped
  cardReading: false    // the card's list is being read
};

export function recordings() {
  return list.recordings;
}

export function selectedIndex() {
  return list.selectedIndex;
}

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

// Writes a trip's figures (times, length, distance, top speed) into the title of the trip
// holding the recording at index, once its route is known.
export function showTripFigures(index, figures) {
  const item = document.getElementById('rec-' + index);
  const section = item ? item.closest('section.trip') : null;
  const title = section ? section.querySelector('.trip-title') : null;
  if (!title || !figures) return;
  let line = title.querySelector('.trip-figures');
  if (!line) {
    line = element('span', 'trip-figures');
    title.appendChild(line);
  }
  line.textContent = figures;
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

// Shows a new list; the selection goes to preferredPath, else to the recording playing,
// else to the default.
export function showList(recordings, preferredPath) {
  list.recordings = recordings;
  const box = byId('recording-list');
  box.replaceChildren();
  for (const trip of tripsOf(recordings)) {
    const section = element('section', 'trip');
    // The card's placeholder carries a made-up date: it gets no trip title.
    if (trip.title && !trip.items.every(({ recording }) => recording.kind === 'card')) {
      const title = element('h3', 'trip-title');
      title.appendChild(element('span', 'trip-date', trip.title));
      const count = trip.items.length;
      title.appendChild(element('span', 'trip-count', count === 1 ? text('one') : text('count', { count })));
      section.appendChild(title);
    }
    for (const { recording, index } of trip.items) section.appendChild(recordingItem(recording, index));
    box.appendChild(section);
  }
  byId('recording-count').textContent = recordings.length > 0 ? String(recordings.length) : '';
  setListStatus(recordings.length === 0 ? text('empty') : '', '');

  const playingIndex = playingPathIn(recordings);
  let wanted = preferredPath !== undefined ? recordings.findIndex((r) => r.path === preferredPath) : -1;
  if (wanted < 0) wanted = playingIndex >= 0 ? playingIndex : defaultIndex(recordings, globalThis.defaultVideo);
  select(wanted);
  markPlaying();
}

function recordingItem(recording, index) {
  const item = element('button', 'recording');
  item.type = 'button';
  item.id = 'rec-' + index;
  item.setAttribute('role', 'option');
  item.dataset.index = String(index);
  item.dataset.path = recording.path;
  item.dataset.kind = recording.kind;
  item.title = recording.path;
  const label = recording.kind === 'card' ? text('cardEntry') : labelText(withoutMark(recording.label));
  item.appendChild(element('span', 'label', label));
  item.appendChild(element('span', 'badge kind', text('kind_' + recording.kind)));
  item.appendChild(element('span', 'meta', metaText(recording)));
  item.addEventListener('click', () => {
    select(index);
    play(index);
  });
  return item;
}

export function select(index) {
  list.selectedIndex = index;
  for (const item of byId('recording-list').querySelectorAll('.recording')) {
    const selected = Number(item.dataset.index) === index;
    item.classList.toggle('selected', selected);
    item.setAttribute('aria-selected', selected ? 'true' : 'false');
    if (selected) item.scrollIntoView({ block: 'nearest' });
  }
}

// The entry playing: while a trip plays on by itself, the member the player shows.
function playingIndex() {
  if (!now.member) return now.index;
  const trip = tripOf(list.recordings, now.index);
  return trip?.items[now.member]?.index ?? now.index;
}

// Marks the entry playing in the list and names it in the top bar and the info card.
export function markPlaying() {
  const playingAt = playingIndex();
  for (const item of byId('recording-list').querySelectorAll('.recording')) {
    const playing = Number(item.dataset.index) === playingAt;
    item.classList.toggle('playing', playing);
    if (playing) item.setAttribute('aria-current', 'true');
    else item.removeAttribute('aria-current');
  }
  const recording = list.recordings[playingAt];
  const title = recording ? (recording.kind === 'card' ? text('cardEntry') : labelText(withoutMark(recording.label))) : '';
  byId('now-title').textContent = title;
  const badge = byId('now-kind');
  badge.hidden = !recording;
  badge.textContent = recording ? text('kindLong_' + recording.kind) : '';
  byId('info-title').textContent = recording ? title : text('nothing');
  byId('info-detail').textContent = recording ? metaText(recording) : '';
  byId('info-detail').title = recording ? recording.path : '';
  byId('info-kind').textContent = recording ? text('kindLong_' + recording.kind) : '';
}

export function setListStatus(message, kind) {
  const status = byId('list-status');
  status.textContent = message;
  status.className = 'list-status' + (kind ? ' ' + kind : '');
}

// Reads PlayerConf.js through "/conf.html" and shows its list.
export async function loadConf() {
  const generation = ++list.loadGeneration;
  document.body.classList.add('list-loading');
  if (!list.cardReading) setListStatus(text('loadingList'), 'loading');
  const source = await fetchScript('/conf.html', 5);
  if (generation !== list.loadGeneration) return;  // a newer load is on its way
  document.body.classList.remove('list-loading');
  list.cardReading = false;
  if (source === null) {
    setListStatus(text('unreachable', { port: httpPort() }), 'error');
    return;
  }
  clearListNames();
  try {
    runScript(source);
  } catch (error) {
    setListStatus(text('broken'), 'error');
    return;
  }
  showList(recordingsFromGlobals());
}

// The program is reading the card's list and calls SDCardListshow when it has it.
export function waitForCardList() {
  list.cardReading = true;
  setListStatus(text('readingCard'), 'loading');
}

// Opening the card's placeholder reads the card's list: the request returns after the
// read, and the program then calls SDCardListshow. Should that call not come (the read
// was refused), the list is fetched again all the same.
export async function readCard(path) {
  if (list.cardReading) return;
  list.cardReading = true;
  // The program stops any playback for the read; the page leaves it too, so that the old
  // recording's end is not taken for a reason to go on in the new list.
  leavePlayback();
  document.body.classList.add('list-loading');
  setListStatus(text('readingCard'), 'loading');
  const generation = list.loadGeneration;
  await command(address('url_init_sd_file', '/init_sd_file.html?log=') + encodeURIComponent(path));
  await delay(1500);
  if (generation === list.loadGeneration) loadConf();
}
