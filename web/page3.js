'use strict';
// Main page of the player. It reads PlayerConf.js through the program's command server,
// lists the recordings in trips at their start marks and plays them: ".TS" files in
// videoElement, raw recordings (".sd" paths, card units) through the player's commands
// into the program's two picture buttons. It shows the telemetry documents on the map and
// in the panel. The program calls the global functions near the end of this file by name,
// with one text argument.
//
// Everything that comes from a recording or a file name is put in the page as text
// (textContent), never as HTML.

const params = new URLSearchParams(location.search);
const httpPort = validPort(params.get('http_port'));
const serverBase = 'http://127.0.0.1:' + httpPort;
// The run's key: the server runs a command only for a request that carries it.
const runKey = params.get('key') || '';
const KEYED = { cache: 'no-store', headers: { 'X-Q58-Key': runKey } };

// Global: the open-file form of select0925.js sets its style.visibility.
var videoElement = document.getElementById('videoElement');

// --- texts ---

const TEXTS = {
  en: {
    recordings: 'Recordings',
    trip: 'Trip',
    count: '{count} recordings',
    one: '1 recording',
    loadingList: 'Loading recordings…',
    readingCard: 'Reading the camera card…',
    empty: 'No recordings. Open a file or a folder.',
    unreachable: 'The player does not answer on port {port}.',
    broken: 'The recording list could not be read.',
    sizeMB: '{size} MB',
    unit: 'Card unit {unit}',
    cardEntry: 'Camera card',
    cardHint: 'Read the recordings on the card',
    kind_ts: 'TS',
    kind_sd: 'SD',
    kind_unit: 'Card',
    kind_card: 'Card',
    kindLong_ts: 'TS video',
    kindLong_sd: 'Raw recording, two cameras',
    kindLong_unit: 'Raw card recording, two cameras',
    kindLong_card: 'Camera card',
    chooseRecording: 'Choose a recording in the list',
    openPrompt: 'Open a recording…',
    frontCamera: 'Front camera',
    rearCamera: 'Rear camera',
    rearOnlyRaw: 'Shown with raw recordings',
    nowPlaying: 'Now playing',
    nothing: 'No recording',
    state_starting: 'Starting…',
    state_playing: 'Playing',
    state_paused: 'Paused',
    state_stopped: 'Stopped',
    state_reverse: 'Reverse',
    state_ended: 'Ended',
    state_loading: 'Loading…',
    state_failed: 'This file cannot be played',
    rateShown: '{rate}×',
    back: 'Skip back (←)',
    reverse: 'Play in reverse (R)',
    play: 'Play (space)',
    pause: 'Pause (space)',
    stop: 'Stop',
    forward: 'Skip forward (→)',
    stepBack: 'Previous picture (,)',
    stepForward: 'Next picture (.)',
    seek: 'Position',
    rate: 'Playback rate (+ and −)',
    snapshot: 'Snapshot',
    backup: 'Back up the recording',
    export: 'Export the cameras to MP4 with the route (GPX)',
    exportCancel: 'Cancel',
    open: 'Open a file or folder',
    about: 'About',
    quit: 'Quit',
    telemetry: 'Telemetry',
    noData: 'No data',
    fix: 'GPS fix',
    noFix: 'No fix',
    heading: 'Heading',
    position: 'Position',
    date: 'Date',
    time: 'Time',
    gyroX: 'Gyro X',
    gyroY: 'Gyro Y',
    gyroZ: 'Gyro Z',
    noPosition: 'No position yet',
    snapshotSending: 'Sending the snapshot…',
    snapshotReady: 'Choose where to save the snapshot.',
    snapshotFailed: 'The snapshot could not be sent.',
    snapshotTsOnly: 'Snapshots are taken from a playing recording.',
    backupAsked: 'Choose where to back the recording up.',
    backupTsOnly: 'TS videos can be backed up.',
    backupCopying: '{copied} of {total}',
    backupCancel: 'Cancel',
    backupCancelled: 'The backup was cancelled; nothing was kept.',
    backupFailed: 'The backup failed; nothing was kept.',
    exportRawOnly: 'Raw recordings can be exported.',
    exportChoosing: 'Choose the folder to export into.',
    exportRunning: 'Exporting… {percent} %',
    exportCancelled: 'Export cancelled.',
    exportNoAnswer: 'The export could not be started.',
    opening: 'Choose a file or a folder in the dialog.',
    quitting: 'Closing…',
    noAnswer: 'The player did not answer.',
    speedLegend: 'Speed (km/h)',
    speedChart: 'Speed over the recording',
    chartTip: '{speed} km/h · {time}',
    routeHere: 'Go to this point',
    tripRoute: 'Play this recording from here',
    offlineMap: 'Offline map'
  },
  fr: {
    recordings: 'Enregistrements',
    trip: 'Trajet',
    count: '{count} enregistrements',
    one: '1 enregistrement',
    loadingList: 'Chargement des enregistrements…',
    readingCard: 'Lecture de la carte de la caméra…',
    empty: 'Aucun enregistrement. Ouvrez un fichier ou un dossier.',
    unreachable: 'Le lecteur ne répond pas sur le port {port}.',
    broken: 'La liste des enregistrements est illisible.',
    sizeMB: '{size} Mo',
    unit: 'Unité {unit} de la carte',
    cardEntry: 'Carte de la caméra',
    cardHint: 'Lire les enregistrements de la carte',
    kind_ts: 'TS',
    kind_sd: 'SD',
    kind_unit: 'Carte',
    kind_card: 'Carte',
    kindLong_ts: 'Vidéo TS',
    kindLong_sd: 'Enregistrement brut, deux caméras',
    kindLong_unit: 'Enregistrement brut de la carte, deux caméras',
    kindLong_card: 'Carte de la caméra',
    chooseRecording: 'Choisissez un enregistrement dans la liste',
    openPrompt: 'Ouvrir un enregistrement…',
    frontCamera: 'Caméra avant',
    rearCamera: 'Caméra arrière',
    rearOnlyRaw: 'Affichée avec les enregistrements bruts',
    nowPlaying: 'Lecture en cours',
    nothing: 'Aucun enregistrement',
    state_starting: 'Démarrage…',
    state_playing: 'Lecture',
    state_paused: 'Pause',
    state_stopped: 'Arrêté',
    state_reverse: 'Lecture arrière',
    state_ended: 'Terminé',
    state_loading: 'Chargement…',
    state_failed: 'Ce fichier ne peut pas être lu',
    rateShown: '{rate}×',
    back: 'Reculer (←)',
    reverse: 'Lecture arrière (R)',
    play: 'Lecture (espace)',
    pause: 'Pause (espace)',
    stop: 'Arrêt',
    forward: 'Avancer (→)',
    stepBack: 'Image précédente (,)',
    stepForward: 'Image suivante (.)',
    seek: 'Position',
    rate: 'Vitesse de lecture (+ et −)',
    snapshot: 'Instantané',
    backup: 'Sauvegarder l’enregistrement',
    export: 'Exporter les caméras en MP4 avec le trajet (GPX)',
    exportCancel: 'Annuler',
    open: 'Ouvrir un fichier ou un dossier',
    about: 'À propos',
    quit: 'Quitter',
    telemetry: 'Télémétrie',
    noData: 'Aucune donnée',
    fix: 'Position GPS',
    noFix: 'Pas de position',
    heading: 'Cap',
    position: 'Position',
    date: 'Date',
    time: 'Heure',
    gyroX: 'Gyro X',
    gyroY: 'Gyro Y',
    gyroZ: 'Gyro Z',
    noPosition: 'Pas encore de position',
    snapshotSending: 'Envoi de l’instantané…',
    snapshotReady: 'Choisissez où enregistrer l’instantané.',
    snapshotFailed: 'L’instantané n’a pas pu être envoyé.',
    snapshotTsOnly: 'Les instantanés se prennent sur un enregistrement en cours.',
    backupAsked: 'Choisissez où sauvegarder l’enregistrement.',
    backupTsOnly: 'Les vidéos TS peuvent être sauvegardées.',
    backupCopying: '{copied} sur {total}',
    backupCancel: 'Annuler',
    backupCancelled: 'La sauvegarde a été annulée ; rien n’a été gardé.',
    backupFailed: 'La sauvegarde a échoué ; rien n’a été gardé.',
    exportRawOnly: 'Les enregistrements bruts peuvent être exportés.',
    exportChoosing: 'Choisissez le dossier où exporter.',
    exportRunning: 'Exportation… {percent} %',
    exportCancelled: 'Exportation annulée.',
    exportNoAnswer: 'L’exportation n’a pas pu démarrer.',
    opening: 'Choisissez un fichier ou un dossier dans la fenêtre.',
    quitting: 'Fermeture…',
    noAnswer: 'Le lecteur n’a pas répondu.',
    speedLegend: 'Vitesse (km/h)',
    speedChart: 'Vitesse au fil de l’enregistrement',
    chartTip: '{speed} km/h · {time}',
    routeHere: 'Aller à ce point',
    tripRoute: 'Lire cet enregistrement à partir d’ici',
    offlineMap: 'Carte hors ligne'
  }
};

// "fr", "fr-CA", "fr_FR" choose French; anything else English.
const language = /^fr(?:[-_]|$)/i.test(params.get('lang') || '') ? 'fr' : 'en';
const texts = TEXTS[language];

function text(key, values) {
  let out = texts[key] ?? TEXTS.en[key] ?? key;
  for (const name in values || {}) out = out.split('{' + name + '}').join(String(values[name]));
  return out;
}

function applyTexts() {
  document.documentElement.lang = language;
  for (const node of document.querySelectorAll('[data-text]')) node.textContent = text(node.dataset.text);
  for (const node of document.querySelectorAll('[data-title]')) {
    node.title = text(node.dataset.title);
    node.setAttribute('aria-label', node.title);
  }
}

// --- small helpers ---

function validPort(value) {
  const port = Number.parseInt(value, 10);
  return port > 0 && port < 65536 ? port : 58189;
}

function byId(id) {
  return document.getElementById(id);
}

function element(tag, className, content) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (content !== undefined) node.textContent = content;
  return node;
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

let toastTimer = 0;
function toast(message) {
  const box = byId('toast');
  box.textContent = message;
  box.classList.add('shown');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => box.classList.remove('shown'), 3500);
}

// --- layout ---

// The picture frames for a page of the given size: the rule of pictureFrames in
// src/platform/gtk/Conversions.cpp, whose picture buttons must lie exactly on the stages.
// Integer steps, each rounding down.
const LAYOUT = { top: 56, list: 300, pad: 24, gap: 24, below: 360, minMain: 160 };

function pictureFrames(width, height) {
  const content = Math.max(0, width - LAYOUT.list - 2 * LAYOUT.pad);
  const byWidth = Math.floor(Math.max(0, content - LAYOUT.gap) * 640 / 908);
  const byHeight = Math.floor(Math.max(0, height - LAYOUT.top - LAYOUT.pad - LAYOUT.below) * 16 / 9);
  const mainWidth = Math.max(LAYOUT.minMain, Math.min(byWidth, byHeight));
  const subWidth = Math.floor(mainWidth * 268 / 640);
  const row = mainWidth + LAYOUT.gap + subWidth;
  const x = LAYOUT.list + LAYOUT.pad + Math.floor(Math.max(0, content - row) / 2);
  const y = LAYOUT.top + LAYOUT.pad;
  return {
    main: { x, y, width: mainWidth, height: Math.floor(mainWidth * 9 / 16) },
    sub: { x: x + mainWidth + LAYOUT.gap, y, width: subWidth, height: Math.floor(subWidth * 3 / 4) }
  };
}

function applyLayout() {
  const frames = pictureFrames(window.innerWidth, window.innerHeight);
  const style = document.documentElement.style;
  style.setProperty('--main-x', frames.main.x + 'px');
  style.setProperty('--main-y', frames.main.y + 'px');
  style.setProperty('--main-w', frames.main.width + 'px');
  style.setProperty('--main-h', frames.main.height + 'px');
  style.setProperty('--sub-x', frames.sub.x + 'px');
  style.setProperty('--sub-w', frames.sub.width + 'px');
  style.setProperty('--sub-h', frames.sub.height + 'px');
  if (map) map.invalidateSize();
}

// --- the command server ---

// A command's address from PlayerConf.js's table. The card list form carries no table, so
// the addresses of the first load stay; before any load the page's own base serves.
function address(name, path) {
  const value = window[name];
  return typeof value === 'string' && value.startsWith('http') ? value : serverBase + path;
}

// Sends a command whose reply the page reads (a script, a telemetry document, "true" or
// "false"); resolves to the reply text, or null when the server did not answer or
// refused.
async function send(url) {
  try {
    const reply = await fetch(url, KEYED);
    return reply.ok ? await reply.text() : null;
  } catch (error) {
    return null;
  }
}

// Sends a command that is answered from the document root, usually with a 404. The server
// runs the command before it answers, so any reply means done; resolves to false only
// when none came.
async function command(url) {
  try {
    await fetch(url, KEYED);
    return true;
  } catch (error) {
    return false;
  }
}

async function fetchScript(path, attempts) {
  for (let attempt = 0; attempt < attempts; ++attempt) {
    const body = await send(serverBase + path);
    if (body !== null) return body;
    await delay(300 * (attempt + 1));
  }
  return null;
}

function runScript(source) {
  // Indirect eval: global scope, so the script's assignments become page globals.
  (0, eval)(source);
}

// --- recordings ---

// Names the list tails and select0925.js forms define; cleared before each run so an
// older form leaves nothing behind. The command addresses are kept.
const LIST_NAMES = ['ts_display', 'ts_path', 'ts_duration', 'defaultVideo', 'defaultVideoDuration',
  'haveChoose', 'selectedVideo', 'selectedVideoDuration', 'doCancel', 'showSDVideo', 'showSDVideoFirsttime'];

function clearListNames() {
  for (const name of LIST_NAMES) window[name] = undefined;
}

function isRawPath(path) {
  return path.indexOf('.sd') >= 0;
}

function kindOf(path) {
  if (path.indexOf('ReadUnpartitionedSpace') >= 0) return 'card';
  if (!isRawPath(path)) return 'ts';
  return /\?\d+$/.test(path) ? 'unit' : 'sd';
}

function fileName(path) {
  return path.split('/').pop() || path;
}

function isMarked(label) {
  return label.charAt(0) === '+';
}

function withoutMark(label) {
  return isMarked(label) ? label.replace(/^\+ ?/, '') : label;
}

function recordingsFromGlobals() {
  const list = (value) => (Array.isArray(value) ? value : []);
  if (Array.isArray(window.ts_display)) {
    const paths = list(window.ts_path);
    const sizes = list(window.ts_duration);
    return window.ts_display.map((label, index) => {
      const path = String(paths[index] ?? '');
      return { label: String(label), path, size: String(sizes[index] ?? ''), kind: kindOf(path) };
    });
  }
  // The choice form names one file and no lists.
  if (window.haveChoose === true && typeof window.defaultVideo === 'string') {
    const path = window.defaultVideo;
    return [{ label: '+ ' + fileName(path), path, size: String(window.defaultVideoDuration ?? ''), kind: kindOf(path) }];
  }
  return [];
}

// A new trip starts at every label with the start mark.
function tripsOf(recordings) {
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

function metaText(recording) {
  switch (recording.kind) {
    case 'card': return text('cardHint');
    case 'unit': return text('unit', { unit: recording.path.slice(recording.path.lastIndexOf('?') + 1) });
    default: {
      const size = recording.size !== '' ? ' · ' + text('sizeMB', { size: recording.size }) : '';
      return fileName(recording.path) + size;
    }
  }
}

let recordings = [];
let selectedIndex = -1;   // the keyboard's place in the list
let playingIndex = -1;    // the recording the page has loaded or plays

function showList(list, preferredPath) {
  recordings = list;
  const box = byId('recording-list');
  box.replaceChildren();
  for (const trip of tripsOf(list)) {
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
  byId('recording-count').textContent = list.length > 0 ? String(list.length) : '';
  setListStatus(list.length === 0 ? text('empty') : '', '');

  const playingPath = playingIndex >= 0 ? currentPath : null;
  playingIndex = playingPath !== null ? list.findIndex((r) => r.path === playingPath) : -1;
  let wanted = preferredPath !== undefined ? list.findIndex((r) => r.path === preferredPath) : -1;
  if (wanted < 0) wanted = playingIndex >= 0 ? playingIndex : defaultIndex(list);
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
  const label = recording.kind === 'card' ? text('cardEntry') : withoutMark(recording.label);
  item.appendChild(element('span', 'label', label));
  item.appendChild(element('span', 'badge kind', text('kind_' + recording.kind)));
  item.appendChild(element('span', 'meta', metaText(recording)));
  item.addEventListener('click', () => {
    select(index);
    play(index);
  });
  return item;
}

// The default is the recording at the last start mark whose path is defaultVideo, as the
// program chose it.
function defaultIndex(list) {
  const wanted = window.defaultVideo;
  for (let i = list.length - 1; i >= 0; --i)
    if (isMarked(list[i].label) && list[i].path === wanted) return i;
  const found = list.findIndex((r) => r.path === wanted);
  return found >= 0 ? found : (list.length > 0 ? 0 : -1);
}

function select(index) {
  selectedIndex = index;
  for (const item of byId('recording-list').querySelectorAll('.recording')) {
    const selected = Number(item.dataset.index) === index;
    item.classList.toggle('selected', selected);
    item.setAttribute('aria-selected', selected ? 'true' : 'false');
    if (selected) item.scrollIntoView({ block: 'nearest' });
  }
}

function markPlaying() {
  for (const item of byId('recording-list').querySelectorAll('.recording')) {
    const playing = Number(item.dataset.index) === playingIndex;
    item.classList.toggle('playing', playing);
    if (playing) item.setAttribute('aria-current', 'true');
    else item.removeAttribute('aria-current');
  }
  const recording = recordings[playingIndex];
  const title = recording ? (recording.kind === 'card' ? text('cardEntry') : withoutMark(recording.label)) : '';
  byId('now-title').textContent = title;
  const badge = byId('now-kind');
  badge.hidden = !recording;
  badge.textContent = recording ? text('kindLong_' + recording.kind) : '';
  byId('info-title').textContent = recording ? title : text('nothing');
  byId('info-detail').textContent = recording ? metaText(recording) : '';
  byId('info-detail').title = recording ? recording.path : '';
  byId('info-kind').textContent = recording ? text('kindLong_' + recording.kind) : '';
}

function setListStatus(message, kind) {
  const status = byId('list-status');
  status.textContent = message;
  status.className = 'list-status' + (kind ? ' ' + kind : '');
}

// --- PlayerConf.js ---

let loadGeneration = 0;

async function loadConf() {
  const generation = ++loadGeneration;
  document.body.classList.add('list-loading');
  if (!cardReading) setListStatus(text('loadingList'), 'loading');
  const source = await fetchScript('/conf.html', 5);
  if (generation !== loadGeneration) return;  // a newer load is on its way
  document.body.classList.remove('list-loading');
  cardReading = false;
  if (source === null) {
    setListStatus(text('unreachable', { port: httpPort }), 'error');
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

// Opening the card's placeholder reads the card's list: the request returns after the
// read, and the program then calls SDCardListshow. Should that call not come (the read
// was refused), the list is fetched again all the same.
let cardReading = false;

async function readCard(path) {
  if (cardReading) return;
  cardReading = true;
  // The program stops any playback for the read; the page leaves it too, so that the old
  // recording's end is not taken for a reason to go on in the new list.
  ++session;
  stopTs();
  playingIndex = -1;
  currentPath = null;
  setPlayState('');
  setMode('none');
  markPlaying();
  document.body.classList.add('list-loading');
  setListStatus(text('readingCard'), 'loading');
  const generation = loadGeneration;
  await command(address('url_init_sd_file', '/init_sd_file.html?log=') + encodeURIComponent(path));
  await delay(1500);
  if (generation === loadGeneration) loadConf();
}

// --- playback ---

// What the page plays: 'ts' in videoElement, 'sd' through the player, or nothing.
let mode = 'none';
let currentPath = null;
let playState = '';     // starting, playing, paused, stopped, reverse, ended
let session = 0;        // grows with every start; loops of older sessions end

function setMode(next) {
  if (next === 'none') clearRoute();
  mode = next;
  document.body.classList.remove('mode-ts', 'mode-sd', 'mode-none');
  document.body.classList.add('mode-' + next);
  // The stylesheet shows the video in the .TS mode only. select0925.js's open-file form
  // sets an inline visibility for its first choice, which would outlast that choice: a
  // .TS played after a raw first choice would play hidden.
  videoElement.style.visibility = '';
  updateControls();
}

function setPlayState(state) {
  playState = state;
  const line = byId('play-state');
  line.dataset.state = state;
  const rate = currentRate();
  line.textContent = state ? text('state_' + state) + (state === 'playing' && rate !== 1 ? ' · ' + text('rateShown', { rate }) : '') : '';
  byId('btn-play').setAttribute('aria-pressed', state === 'playing' ? 'true' : 'false');
  byId('btn-pause').setAttribute('aria-pressed', state === 'paused' ? 'true' : 'false');
  byId('btn-reverse').setAttribute('aria-pressed', state === 'reverse' ? 'true' : 'false');
}

function updateControls() {
  const active = mode !== 'none';
  for (const id of ['btn-back', 'btn-reverse', 'btn-play', 'btn-pause', 'btn-stop', 'btn-forward',
    'btn-step-back', 'btn-step-forward'])
    byId(id).disabled = !active;
  byId('btn-snapshot').disabled = mode === 'none';
  byId('btn-backup').disabled = mode !== 'ts' || backupFollowed;
  byId('btn-export').disabled = mode !== 'sd' || exportFollowing;
  byId('seek-bar').disabled = mode === 'none';
}

function play(index) {
  const recording = recordings[index];
  if (!recording) return;
  if (recording.kind === 'card') {
    readCard(recording.path);
    return;
  }
  if (recording.kind === 'ts') playTs(index);
  else playRaw(index);
}

function beginSession(index) {
  ++session;
  playingIndex = index;
  currentPath = recordings[index].path;
  markPlaying();
  resetTelemetry();
  showRouteOf(index, session);
  return session;
}

// --- raw recordings: the program plays them into its picture buttons ---

let rawPolling = false;

async function playRaw(index) {
  stopTs();
  const mine = beginSession(index);
  setMode('sd');
  setPlayState('starting');
  await command(address('url_start_sd_player', '/start_sd_player.html?filepath=') + encodeURIComponent(currentPath));
  if (mine !== session) return;
  setPlayState('playing');
  pollRaw();
  pollTimeline();
}

// The program started the recording itself (the open-file flow).
function followRaw(index) {
  stopTs();
  beginSession(index);
  setMode('sd');
  setPlayState('playing');
  pollRaw();
  pollTimeline();
}

function nextIndex() {
  for (let i = playingIndex + 1; i < recordings.length; ++i)
    if (recordings[i].kind !== 'card') return i;
  return -1;
}

// One loop per page: it asks for the telemetry and for the end of the recording; at the
// end it goes on to the next recording of the list.
async function pollRaw() {
  if (rawPolling) return;
  rawPolling = true;
  try {
    while (mode === 'sd' && playState !== 'stopped' && playState !== 'ended') {
      const mine = session;
      const gps = await send(address('url_sd_player_GPS', '/sd_player_GPS.html?set=') + '1');
      if (mine !== session) continue;  // a new start: its own round
      if (gps !== null) showTelemetry(gps);

      const next = nextIndex();
      const nextPath = next >= 0 ? recordings[next].path : currentPath;
      const end = await send(address('url_video_end', '/video_end.html?filepath=') + encodeURIComponent(nextPath) + '&updata=false');
      if (mine !== session) continue;
      // Reverse play that reaches the start ends the recording too; it stays there.
      if (end === 'true' && playState === 'reverse') setPlayState('ended');
      else if (end === 'true' && playState !== 'stopped') await onRawEnded(next);
      await delay(RAW_POLL_MS);
    }
  } finally {
    rawPolling = false;
  }
}

const RAW_POLL_MS = 500;

async function onRawEnded(next) {
  if (next < 0) {
    setPlayState('ended');
    return;
  }
  if (recordings[next].kind === 'ts') {
    select(next);
    await playTs(next);
    return;
  }
  beginSession(next);
  select(next);
  setPlayState('playing');
  // "true" asks the program to start the path at once.
  await send(address('url_video_end', '/video_end.html?filepath=') + encodeURIComponent(currentPath) + '&updata=true');
}

function rawCommand(name, path, value) {
  return command(address(name, path) + (value ?? '1'));
}

// The page's state changes at once, so that keys pressed in quick succession toggle as
// they should; after a stop or the end, the poll loop starts again only once the program
// has taken the command, or it would read the old end.
const RAW_ACTIONS = {
  play: () => rawResume('playing', 'url_play_sd_player', '/play_sd_player.html?set='),
  pause: () => {
    setPlayState('paused');
    return rawCommand('url_pause_sd_player', '/pause_sd_player.html?set=');
  },
  stop: () => {
    setPlayState('stopped');
    return rawCommand('url_stop_sd_player', '/stop_sd_player.html?set=');
  },
  forward: () => rawResume('playing', 'url_forward_sd_player', '/forward_sd_player.html?set='),
  // The player skips back about a second and plays on in reverse.
  back: () => rawResume('reverse', 'url_backward_sd_player', '/backward_sd_player.html?set='),
  reverse: () => rawResume('reverse', 'url_backtrack_sd_player', '/backtrack_sd_player.html?set='),
  stepBack: () => rawStep('back'),
  stepForward: () => rawStep('fwd')
};

// One picture of both cameras; the player steps only while paused, so the step pauses
// first (a pause while paused changes nothing).
async function rawStep(dir) {
  await RAW_ACTIONS.pause();
  await send(serverBase + '/step_sd_player.html?dir=' + dir);
}

// Play, forward and reverse start the recording again in the program after a stop or
// its end.
async function rawResume(state, name, path) {
  const wasIdle = playState === 'stopped' || playState === 'ended';
  setPlayState(state);
  if (wasIdle) ++session;
  await rawCommand(name, path);
  pollRaw();
  pollTimeline();
}

// --- .TS recordings: the page plays them itself ---

let tsPolling = false;
let tsOpened = false;    // "/open.html" has answered for the current file
let reverseTimer = 0;
let lastPosSent = -1;

function fileAddress(path) {
  const url = new URL('file:///');
  url.pathname = path;
  return url.href;
}

async function playTs(index) {
  // The program's picture buttons stay over the page until the player is stopped, also
  // after a recording's end.
  if (mode === 'sd') await command(address('url_stop_sd_player', '/stop_sd_player.html?set=') + '1');
  const mine = beginSession(index);
  stopReverse();
  setMode('ts');
  setPlayState('loading');
  tsOpened = false;
  videoElement.src = fileAddress(currentPath);
  videoElement.playbackRate = currentRate();
  videoElement.play().catch(() => {});

  const first = await send(address('url_open_file', '/open.html?file=') + encodeURIComponent(currentPath));
  if (mine !== session) return;
  if (first !== null) showTelemetry(first);
  lastPosSent = 0;
  tsOpened = true;
  pollTs();
}

function stopTs() {
  stopReverse();
  if (videoElement.getAttribute('src') || videoElement.srcObject) {
    videoElement.pause();
    videoElement.removeAttribute('src');
    videoElement.srcObject = null;
    videoElement.load();
  }
}

// Sends the playing position whenever it moved; the server answers with the record at
// that time, or <nochange/> while the last one still holds.
async function pollTs() {
  if (tsPolling) return;
  tsPolling = true;
  try {
    while (mode === 'ts') {
      const mine = session;
      const pos = Math.round(videoElement.currentTime * 1000) / 1000;
      if (tsOpened && Number.isFinite(pos) && pos !== lastPosSent) {
        lastPosSent = pos;
        const xml = await send(address('url_next_frame', '/next.html?pos=') + String(pos));
        if (mine !== session || mode !== 'ts') continue;
        if (xml !== null) showTelemetry(xml);
      }
      await delay(TS_POLL_MS);
    }
  } finally {
    tsPolling = false;
  }
}

const TS_POLL_MS = 250;

function stopReverse() {
  if (reverseTimer) clearInterval(reverseTimer);
  reverseTimer = 0;
}

const TS_SKIP_SECONDS = 5;

function tsStep(seconds) {
  stopReverse();
  videoElement.pause();
  setPlayState('paused');
  videoElement.currentTime = Math.max(0, videoElement.currentTime + seconds);
}

const TS_ACTIONS = {
  play: () => {
    stopReverse();
    videoElement.play().catch(() => {});
  },
  pause: () => {
    stopReverse();
    videoElement.pause();
    setPlayState('paused');
  },
  stop: () => {
    stopReverse();
    videoElement.pause();
    videoElement.currentTime = 0;
    setPlayState('stopped');
  },
  forward: () => seekBy(TS_SKIP_SECONDS),
  back: () => seekBy(-TS_SKIP_SECONDS),
  // The element does not say a video's frame rate; the camera records 30 pictures a second.
  stepBack: () => tsStep(-1 / 30),
  stepForward: () => tsStep(1 / 30),
  // The video element has no backward play; reverse steps the position back.
  reverse: () => {
    if (reverseTimer) return;
    videoElement.pause();
    setPlayState('reverse');
    reverseTimer = setInterval(() => {
      const next = videoElement.currentTime - 0.25 * currentRate();
      if (next <= 0) {
        videoElement.currentTime = 0;
        stopReverse();
        setPlayState('paused');
      } else {
        videoElement.currentTime = next;
      }
    }, 250);
  }
};

function seekBy(seconds) {
  const duration = Number.isFinite(videoElement.duration) ? videoElement.duration : Infinity;
  videoElement.currentTime = Math.min(duration, Math.max(0, videoElement.currentTime + seconds));
}

function formatTime(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return '0:00';
  const whole = Math.floor(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = String(whole % 60).padStart(2, '0');
  return h > 0 ? h + ':' + String(m).padStart(2, '0') + ':' + s : m + ':' + s;
}

function updateTime() {
  if (mode !== 'ts') return;
  const duration = Number.isFinite(videoElement.duration) ? videoElement.duration : 0;
  showTimes(videoElement.currentTime, duration);
}

// The seek bar, its m:ss texts and the chart's marker, for either kind of recording.
function showTimes(position, duration) {
  const bar = byId('seek-bar');
  bar.max = String(duration);
  if (!seeking) bar.value = String(position);
  bar.style.setProperty('--progress', duration > 0 ? (100 * Math.min(position, duration) / duration) + '%' : '0%');
  if (!seeking) byId('time-current').textContent = formatTime(position);
  byId('time-total').textContent = formatTime(duration);
  showChartMarker(position);
}

let seeking = false;

function wireVideo() {
  videoElement.addEventListener('timeupdate', updateTime);
  videoElement.addEventListener('durationchange', updateTime);
  videoElement.addEventListener('playing', () => { if (mode === 'ts' && !reverseTimer) setPlayState('playing'); });
  videoElement.addEventListener('pause', () => { if (mode === 'ts' && !reverseTimer && playState === 'playing') setPlayState('paused'); });
  videoElement.addEventListener('error', () => {
    if (mode === 'ts' && videoElement.error && playState === 'loading') setPlayState('failed');
  });
  videoElement.addEventListener('ended', () => {
    if (mode !== 'ts') return;
    const next = nextIndex();
    if (next < 0) {
      setPlayState('ended');
      return;
    }
    select(next);
    play(next);
  });
  const bar = byId('seek-bar');
  bar.addEventListener('input', () => {
    seeking = true;
    byId('time-current').textContent = formatTime(Number(bar.value));
  });
  bar.addEventListener('change', () => {
    seeking = false;
    seekTo(Number(bar.value));
  });
}

// --- transport ---

const RATES = [0.25, 0.5, 1, 2, 4];

function currentRate() {
  const value = Number(byId('rate-select').value);
  return RATES.includes(value) ? value : 1;
}

function applyRate() {
  const rate = currentRate();
  if (mode === 'ts') videoElement.playbackRate = rate;
  else if (mode === 'sd') rawCommand('url_playrate_sd_player', '/playrate_sd_player.html?set=', String(rate));
  setPlayState(playState);
}

function stepRate(direction) {
  const index = RATES.indexOf(currentRate()) + direction;
  if (index < 0 || index >= RATES.length) return;
  byId('rate-select').value = String(RATES[index]);
  applyRate();
}

function transport(action) {
  if (mode === 'ts') TS_ACTIONS[action]();
  else if (mode === 'sd') RAW_ACTIONS[action]();
  else if (action === 'play' && selectedIndex >= 0) play(selectedIndex);
}

// --- telemetry ---

// The document's values. The element "longitude" holds the fix's latitude and
// "latitude" its longitude.
function parseTelemetry(xmlText) {
  const doc = new DOMParser().parseFromString(xmlText, 'application/xml');
  const root = doc.documentElement;
  if (!root || root.nodeName !== 'GPS' || doc.getElementsByTagName('parsererror').length > 0) return null;
  if (root.getElementsByTagName('nochange').length > 0) return { nochange: true };
  const value = (name) => {
    const node = root.getElementsByTagName(name)[0];
    return node ? node.textContent : '';
  };
  return {
    nochange: false,
    speed: value('speed'),
    pos: value('pos'),
    lat: value('longitude'),
    lon: value('latitude'),
    time: value('time'),
    date: value('date'),
    direction: value('direction'),
    sector: value('direction_str'),
    angle: value('angle'),
    gyroX: value('gyroX'),
    gyroY: value('gyroY'),
    gyroZ: value('gyroZ')
  };
}

// A position when both values are real coordinates; the no-fix values "0.000" and
// "000.00" are none.
function positionOf(t) {
  if (!/^-?\d+\.\d+$/.test(t.lat) || !/^-?\d+\.\d+$/.test(t.lon)) return null;
  const lat = Number(t.lat);
  const lon = Number(t.lon);
  if (Math.abs(lat) > 90 || Math.abs(lon) > 180 || (lat === 0 && lon === 0)) return null;
  return [lat, lon];
}

// The heading as the document's CSS rotation ("rotate(84deg)"), taken only in that form.
function rotationOf(direction, angle) {
  const match = /^rotate\((-?\d+(?:\.\d+)?)deg\)$/.exec(direction.trim());
  if (match) return Number(match[1]);
  const value = Number.parseFloat(angle);
  return Number.isFinite(value) ? value : 0;
}

function showTelemetry(xmlText) {
  const t = parseTelemetry(xmlText);
  if (!t || t.nochange) return;  // keep the display

  // The document carries the line break inside pos as the text "<br/>".
  const lines = t.pos.split(/<br\s*\/?>/i);
  byId('tele-pos-1').textContent = lines[0] ?? '';
  byId('tele-pos-2').textContent = lines.slice(1).join(' ');
  byId('tele-speed').textContent = t.speed;
  byId('tele-sector').textContent = t.sector || '–';
  byId('tele-angle').textContent = t.angle;
  byId('tele-date').textContent = t.date;
  byId('tele-date').title = t.date;
  byId('tele-time').textContent = t.time;
  byId('tele-time').title = t.time;
  for (const [id, value] of [['tele-gyro-x', t.gyroX], ['tele-gyro-y', t.gyroY], ['tele-gyro-z', t.gyroZ]]) {
    const cell = byId(id);
    cell.textContent = value;
    cell.title = value;
    cell.classList.toggle('long', value.length > 9);  // large values get a smaller type
  }
  const rotation = rotationOf(t.direction, t.angle);
  byId('tele-arrow').style.transform = 'rotate(' + rotation + 'deg)';

  const position = positionOf(t);
  const badge = byId('tele-fix');
  badge.textContent = position ? text('fix') : text('noFix');
  badge.className = 'badge ' + (position ? 'fix' : 'nofix');
  if (position) moveOnMap(position, rotation);
}

function resetTelemetry() {
  const badge = byId('tele-fix');
  badge.textContent = text('noData');
  badge.className = 'badge';
  clearTrack();
}

// --- map ---

let map = null;
let tiles = null;
let track = null;
let marker = null;
let markerArrow = null;

function setupMap() {
  if (typeof L === 'undefined') return;  // the page still works without Leaflet
  map = L.map('map', { zoomControl: true, attributionControl: true, worldCopyJump: true });
  map.setView([30, 0], 2);
  track = L.polyline([], { color: '#4aa3ff', weight: 4, opacity: 0.9 }).addTo(map);

  // Tiles from the public map server while online; the plain background otherwise.
  tiles = L.tileLayer('https://tile.openstreetmap.org/{z}/{x}/{y}.png', {
    maxZoom: 19,
    attribution: '© <a href="https://www.openstreetmap.org/copyright">OpenStreetMap</a>'
  });
  const followNetwork = () => {
    if (navigator.onLine && !map.hasLayer(tiles)) tiles.addTo(map);
    if (!navigator.onLine && map.hasLayer(tiles)) map.removeLayer(tiles);
    if (!navigator.onLine) showBaseMap();
  };
  // Online tiles stay the first choice; the base map shipped with the page is drawn under
  // them as soon as tiles fail to load and none has loaded yet.
  tiles.on('tileload', () => { tilesLoaded = true; });
  tiles.on('tileerror', () => { if (!tilesLoaded) showBaseMap(); });
  window.addEventListener('online', followNetwork);
  window.addEventListener('offline', followNetwork);
  if (params.get('tiles') !== 'off') followNetwork();
  else showBaseMap();
  L.control.scale({ imperial: false, maxWidth: 120 }).addTo(map);
}

function carIcon() {
  const box = element('div');
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  const use = document.createElementNS('http://www.w3.org/2000/svg', 'use');
  use.setAttribute('href', '#i-arrow');
  svg.appendChild(use);
  box.appendChild(svg);
  markerArrow = svg;
  return L.divIcon({ className: 'car-marker', html: box, iconSize: [26, 26], iconAnchor: [13, 13] });
}

function moveOnMap(position, rotation) {
  byId('map-status').hidden = true;
  if (!map) return;
  // With the whole route drawn and fitted, the car only moves along it; the track of the
  // positions so far lies under the route.
  const withRoute = route !== null && route.points.length > 0;
  const points = track.getLatLngs();
  const last = points[points.length - 1];
  if (!last || last.lat !== position[0] || last.lng !== position[1]) track.addLatLng(position);
  if (!marker) {
    marker = L.marker(position, { icon: carIcon(), keyboard: false, interactive: false, zIndexOffset: 1000 }).addTo(map);
    if (!withRoute) map.setView(position, 16);
  } else {
    marker.setLatLng(position);
    if (!map.getBounds().pad(-0.2).contains(position) && !withRoute) map.panTo(position);
  }
  if (markerArrow) markerArrow.style.transform = 'rotate(' + rotation + 'deg)';
}

function clearTrack() {
  if (track) track.setLatLngs([]);
  if (marker) {
    marker.remove();
    marker = null;
    markerArrow = null;
  }
  byId('map-status').hidden = false;
}

// --- trip view: the raw timeline, the whole route, the speed chart, the offline map ---

// The raw player's timeline, asked for five times a second while a raw recording is on.
const TIMELINE_POLL_MS = 200;
let timeline = { position: 0, duration: 0, playing: false };
let timelinePolling = false;
// A time to seek to once the recording just started can seek (its index is built).
let pendingSeek = null;

async function pollTimeline() {
  if (timelinePolling) return;
  timelinePolling = true;
  try {
    while (mode === 'sd' && playState !== 'stopped' && playState !== 'ended') {
      const mine = session;
      const reply = await send(serverBase + '/position_sd_player.html');
      if (mine !== session || mode !== 'sd') continue;
      const value = parseTimeline(reply);
      if (value) {
        timeline = value;
        showTimes(value.position, value.duration);
        if (value.duration > 0) onRawIndexed(mine);
      }
      await delay(TIMELINE_POLL_MS);
    }
  } finally {
    timelinePolling = false;
  }
}

function parseTimeline(reply) {
  if (reply === null) return null;
  try {
    const value = JSON.parse(reply);
    if (!Number.isFinite(value.position) || !Number.isFinite(value.duration)) return null;
    return { position: value.position, duration: value.duration, playing: value.playing === true };
  } catch (error) {
    return null;
  }
}

// The recording can seek once it knows its length; a card unit's route can be read once
// its unit has been copied.
function onRawIndexed(mine) {
  if (pendingSeek !== null) {
    const seconds = pendingSeek;
    pendingSeek = null;
    seekTo(seconds);
  }
  if (routeWanted !== null && routeWanted.session === mine && routeWanted.afterIndex) {
    routeWanted.afterIndex = false;
    loadRoute(routeWanted.path, mine);
  }
}

// Seeks the playing recording: the page's own video, or the raw player (to the key frame
// at or before the time).
function seekTo(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return;
  if (mode === 'ts') {
    videoElement.currentTime = seconds;
  } else if (mode === 'sd') {
    timeline.position = seconds;
    showTimes(seconds, timeline.duration);
    send(serverBase + '/seek_sd_player.html?set=' + seconds.toFixed(3));
  }
}

// The route of the recording being played: { path, points: [{ lat, lon, t, v, line }],
// lines: [[latlng, ...]], layer }.
let route = null;
let routeWanted = null;       // { path, session, afterIndex }: the route to show for this session
let tripLayer = null;         // the faint routes of the trip's other recordings
let routeLegend = null;
let baseMap = null;
let baseMapLoading = false;
let tilesLoaded = false;

// Speeds in classes of 20 km/h, slow to fast.
const SPEED_CLASSES = [
  { below: 20, color: '#3fb68b' },
  { below: 40, color: '#9acd32' },
  { below: 60, color: '#f2c744' },
  { below: 80, color: '#f39c3d' },
  { below: 100, color: '#e8553e' },
  { below: Infinity, color: '#c040c0' }
];

function speedClass(speed) {
  return SPEED_CLASSES.findIndex((c) => speed < c.below);
}

function routeAddress(path) {
  return serverBase + '/route.html?path=' + encodeURIComponent(path);
}

// The route reply: GeoJSON with [longitude, latitude] positions and times and speeds for
// every position in order; lines split at the gaps of the fix.
function parseRoute(body) {
  if (body === null) return null;
  try {
    const feature = JSON.parse(body).features[0];
    const geometry = feature.geometry;
    const lines = geometry.type === 'MultiLineString' ? geometry.coordinates
      : geometry.coordinates.length > 0 ? [geometry.coordinates] : [];
    const times = feature.properties.times || [];
    const speeds = feature.properties.speeds || [];
    const points = [];
    lines.forEach((line, lineIndex) => {
      for (const [lon, lat] of line) {
        const i = points.length;
        points.push({ lat, lon, t: Number(times[i]) || 0, v: Number(speeds[i]) || 0, line: lineIndex });
      }
    });
    return { points, lineCount: lines.length, start: feature.properties.start ?? null };
  } catch (error) {
    return null;
  }
}

async function fetchRoute(path) {
  return parseRoute(await send(routeAddress(path)));
}

// A new session shows its recording's route; a card unit's once the unit is copied.
function showRouteOf(index, mine) {
  clearRoute();
  const recording = recordings[index];
  if (!recording || recording.kind === 'card') return;
  // A card unit's chunk file is written by the player first: its route waits for the index.
  routeWanted = { path: recording.path, session: mine, afterIndex: recording.kind === 'unit' };
  if (recording.kind !== 'unit') loadRoute(recording.path, mine);
}

async function loadRoute(path, mine) {
  const data = await fetchRoute(path);
  if (mine !== session || !data) return;
  drawRoute(path, data);
  drawChart();
  loadTripRoutes(mine);
}

function clearRoute() {
  if (route && route.layer) route.layer.remove();
  if (tripLayer) tripLayer.remove();
  if (routeLegend) routeLegend.remove();
  route = null;
  routeWanted = null;
  tripLayer = null;
  routeLegend = null;
  pendingSeek = null;
  byId('map-panel').classList.remove('with-route');
  drawChart();
}

// The line in runs of one speed class each, so a long route stays a few dozen paths.
function drawRoute(path, data) {
  route = { path, points: data.points, layer: null };
  byId('map-status').hidden = data.points.length > 0;
  if (!map || data.points.length === 0) return;
  const layer = L.featureGroup();
  let run = [];
  let runClass = -1;
  const flush = () => {
    if (run.length > 1) {
      L.polyline(run, { color: SPEED_CLASSES[runClass].color, weight: 5, opacity: 0.95, className: 'route-line',
        lineCap: 'round' }).addTo(layer);
    }
  };
  data.points.forEach((point, i) => {
    const previous = data.points[i - 1];
    const latlng = [point.lat, point.lon];
    if (!previous || previous.line !== point.line) {
      flush();
      run = [latlng];
      runClass = speedClass(point.v);
      return;
    }
    run.push(latlng);
    const cls = speedClass(point.v);
    if (cls !== runClass) {
      flush();
      run = [latlng];
      runClass = cls;
    }
  });
  flush();
  // A lone fix still shows where it is.
  if (data.points.length === 1) L.circleMarker([data.points[0].lat, data.points[0].lon], { radius: 5, className: 'route-line' }).addTo(layer);
  layer.on('click', (event) => {
    L.DomEvent.stopPropagation(event);
    const nearest = nearestPoint(route.points, event.latlng);
    if (nearest) seekTo(nearest.t);
  });
  layer.bindTooltip(text('routeHere'), { sticky: true });
  layer.addTo(map);
  route.layer = layer;
  byId('map-panel').classList.add('with-route');
  map.fitBounds(layer.getBounds(), { padding: [24, 24], maxZoom: 17 });
  showLegend();
}

function showLegend() {
  if (!map || routeLegend) return;
  routeLegend = L.control({ position: 'bottomright' });
  routeLegend.onAdd = () => {
    const box = element('div', 'speed-legend');
    box.id = 'speed-legend';
    box.appendChild(element('div', 'legend-title', text('speedLegend')));
    let from = 0;
    for (const c of SPEED_CLASSES) {
      const row = element('div', 'legend-row');
      const swatch = element('span', 'swatch');
      swatch.style.background = c.color;
      row.appendChild(swatch);
      row.appendChild(element('span', '', c.below === Infinity ? from + '+' : from + '–' + c.below));
      box.appendChild(row);
      from = c.below;
    }
    return box;
  };
  routeLegend.addTo(map);
}

// The point nearest to a place on the map, measured on the screen.
function nearestPoint(points, latlng) {
  if (!map || points.length === 0) return null;
  const target = map.latLngToLayerPoint(latlng);
  let best = null;
  let bestDistance = Infinity;
  for (const point of points) {
    const distance = map.latLngToLayerPoint([point.lat, point.lon]).distanceTo(target);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = point;
    }
  }
  return best;
}

// The trip's other recordings, drawn faintly; a click starts that recording there.
async function loadTripRoutes(mine) {
  if (!map || playingIndex < 0) return;
  const trip = tripsOf(recordings).find((t) => t.items.some((item) => item.index === playingIndex));
  if (!trip) return;
  const layer = L.featureGroup();
  tripLayer = layer;
  layer.addTo(map);
  for (const { recording, index } of trip.items) {
    if (index === playingIndex || (recording.kind !== 'sd' && recording.kind !== 'ts')) continue;
    const data = await fetchRoute(recording.path);
    if (mine !== session || tripLayer !== layer) return;
    if (!data || data.points.length < 2) continue;
    const lines = [];
    for (const point of data.points) {
      if (!lines[point.line]) lines[point.line] = [];
      lines[point.line].push([point.lat, point.lon]);
    }
    const faint = L.polyline(lines.filter(Boolean), { color: '#aab4c3', weight: 4, opacity: 0.45,
      className: 'trip-route', dashArray: '6 6' });
    faint.recordingIndex = index;
    faint.on('click', (event) => {
      L.DomEvent.stopPropagation(event);
      const nearest = nearestPoint(data.points, event.latlng);
      startAt(index, nearest ? nearest.t : 0);
    });
    faint.bindTooltip(text('tripRoute'), { sticky: true });
    faint.addTo(layer);
  }
  if (route && route.layer) route.layer.bringToFront();
}

// Starts a recording of the list and moves it to a time once it can seek.
function startAt(index, seconds) {
  select(index);
  play(index);
  if (recordings[index].kind === 'ts') {
    const apply = () => { if (mode === 'ts') videoElement.currentTime = seconds; };
    if (videoElement.readyState >= 1) apply();
    else videoElement.addEventListener('loadedmetadata', apply, { once: true });
  } else {
    pendingSeek = seconds;
  }
}

// --- the speed chart under the map ---

const CHART_PAD = { left: 30, right: 8, top: 8, bottom: 16 };
let chartBase = null;       // the drawn chart without its marker
let chartMarker = -1;       // the time the marker shows

function chartDuration() {
  if (!route || route.points.length === 0) return 0;
  const last = route.points[route.points.length - 1].t;
  const playing = mode === 'sd' ? timeline.duration : (Number.isFinite(videoElement.duration) ? videoElement.duration : 0);
  return Math.max(last, playing, 1);
}

function chartScale(canvas) {
  const width = canvas.clientWidth;
  const height = canvas.clientHeight;
  const fastest = route.points.reduce((most, p) => Math.max(most, p.v), 0);
  const maxSpeed = Math.max(20, Math.ceil(fastest / 20) * 20);
  const duration = chartDuration();
  const plotWidth = Math.max(1, width - CHART_PAD.left - CHART_PAD.right);
  const plotHeight = Math.max(1, height - CHART_PAD.top - CHART_PAD.bottom);
  return {
    width, height, maxSpeed, duration,
    x: (t) => CHART_PAD.left + plotWidth * Math.min(1, Math.max(0, t / duration)),
    y: (v) => CHART_PAD.top + plotHeight * (1 - Math.min(1, v / maxSpeed)),
    time: (x) => Math.min(duration, Math.max(0, (x - CHART_PAD.left) / plotWidth * duration))
  };
}

function drawChart() {
  const canvas = byId('speed-chart');
  const box = byId('chart-box');
  const has = route !== null && route.points.length > 0;
  box.hidden = !has;
  byId('map-panel').classList.toggle('with-chart', has);
  if (map) map.invalidateSize();
  chartBase = null;
  if (!has) return;
  const ratio = window.devicePixelRatio || 1;
  canvas.width = Math.max(1, Math.round(canvas.clientWidth * ratio));
  canvas.height = Math.max(1, Math.round(canvas.clientHeight * ratio));
  const scale = chartScale(canvas);
  const base = document.createElement('canvas');
  base.width = canvas.width;
  base.height = canvas.height;
  const g = base.getContext('2d');
  g.scale(ratio, ratio);
  g.font = '10px system-ui, sans-serif';
  g.fillStyle = 'rgba(230, 236, 245, 0.55)';
  g.strokeStyle = 'rgba(255, 255, 255, 0.08)';
  g.lineWidth = 1;
  for (let v = 0; v <= scale.maxSpeed; v += scale.maxSpeed / 2) {
    const y = Math.round(scale.y(v)) + 0.5;
    g.beginPath();
    g.moveTo(CHART_PAD.left, y);
    g.lineTo(scale.width - CHART_PAD.right, y);
    g.stroke();
    g.fillText(String(v), 4, y + 3);
  }
  g.fillText(formatTime(0), CHART_PAD.left, scale.height - 3);
  const end = formatTime(scale.duration);
  g.fillText(end, scale.width - CHART_PAD.right - g.measureText(end).width, scale.height - 3);
  // The speed line, coloured like the route, broken where the fix was lost.
  g.lineWidth = 2;
  g.lineJoin = 'round';
  route.points.forEach((point, i) => {
    const previous = route.points[i - 1];
    if (!previous || previous.line !== point.line) return;
    g.strokeStyle = SPEED_CLASSES[speedClass(point.v)].color;
    g.beginPath();
    g.moveTo(scale.x(previous.t), scale.y(previous.v));
    g.lineTo(scale.x(point.t), scale.y(point.v));
    g.stroke();
  });
  chartBase = base;
  paintChart();
}

function showChartMarker(seconds) {
  chartMarker = seconds;
  byId('speed-chart').dataset.marker = Number.isFinite(seconds) ? seconds.toFixed(2) : '';
  paintChart();
}

function paintChart() {
  const canvas = byId('speed-chart');
  if (!chartBase || !route) return;
  const g = canvas.getContext('2d');
  g.setTransform(1, 0, 0, 1, 0, 0);
  g.clearRect(0, 0, canvas.width, canvas.height);
  g.drawImage(chartBase, 0, 0);
  if (chartMarker < 0) return;
  const ratio = window.devicePixelRatio || 1;
  const scale = chartScale(canvas);
  g.scale(ratio, ratio);
  const x = Math.round(scale.x(chartMarker)) + 0.5;
  g.strokeStyle = '#ffffff';
  g.lineWidth = 1.5;
  g.beginPath();
  g.moveTo(x, CHART_PAD.top - 2);
  g.lineTo(x, scale.height - CHART_PAD.bottom + 2);
  g.stroke();
}

// The point of the route nearest in time.
function pointAtTime(seconds) {
  if (!route || route.points.length === 0) return null;
  let best = route.points[0];
  for (const point of route.points) if (Math.abs(point.t - seconds) < Math.abs(best.t - seconds)) best = point;
  return best;
}

function wireChart() {
  const canvas = byId('speed-chart');
  const tip = byId('chart-tip');
  canvas.setAttribute('aria-label', text('speedChart'));
  canvas.addEventListener('mousemove', (event) => {
    if (!route || route.points.length === 0) return;
    const scale = chartScale(canvas);
    const seconds = scale.time(event.offsetX);
    const point = pointAtTime(seconds);
    if (!point) return;
    tip.textContent = text('chartTip', { speed: Math.round(point.v), time: formatTime(point.t) });
    tip.hidden = false;
    const left = Math.min(Math.max(0, event.offsetX - tip.offsetWidth / 2), canvas.clientWidth - tip.offsetWidth);
    tip.style.left = left + 'px';
  });
  canvas.addEventListener('mouseleave', () => { tip.hidden = true; });
  canvas.addEventListener('click', (event) => {
    if (!route || route.points.length === 0) return;
    seekTo(chartScale(canvas).time(event.offsetX));
  });
  window.addEventListener('resize', () => drawChart());
}

// --- the offline base map: Natural Earth countries shipped with the page ---

async function showBaseMap() {
  if (!map || baseMap || baseMapLoading || typeof topojson === 'undefined') return;
  baseMapLoading = true;
  try {
    const reply = await fetch(serverBase + '/basemap/countries-50m.json', { cache: 'force-cache' });
    if (!reply.ok) return;
    const world = await reply.json();
    if (!map.getPane('basemap')) {
      map.createPane('basemap');
      map.getPane('basemap').style.zIndex = 150;  // under the tiles, should they come back
    }
    const land = L.geoJSON(topojson.feature(world, world.objects.countries), {
      pane: 'basemap', interactive: false, attribution: 'Natural Earth · ' + text('offlineMap'),
      style: { stroke: false, fill: true, fillColor: '#2a3340', fillOpacity: 1, className: 'basemap-land' }
    });
    const borders = L.geoJSON(topojson.mesh(world, world.objects.countries, (a, b) => a !== b), {
      pane: 'basemap', interactive: false,
      style: { color: '#59667a', weight: 1, opacity: 0.9, fill: false, className: 'basemap-border' }
    });
    baseMap = L.layerGroup([land, borders]).addTo(map);
    byId('map-panel').classList.add('offline-map');
  } catch (error) {
    // The plain background stays.
  } finally {
    baseMapLoading = false;
  }
}

// --- snapshot and backup ---

// The server refuses request lines of more than 8190 bytes; each piece keeps the whole
// line below that, the longer one of the browser's preflight for the key header included
// ("OPTIONS " + target + " HTTP/1.1").
const MAX_REQUEST_LINE = 8190;

function pieceLength(base) {
  const url = new URL(base);
  const overhead = 'OPTIONS '.length + url.pathname.length + url.search.length + ' HTTP/1.1'.length;
  return MAX_REQUEST_LINE - 1 - overhead;
}

function splitPieces(textToSend, length) {
  const pieces = [];
  for (let at = 0; at < textToSend.length; at += length) pieces.push(textToSend.slice(at, at + length));
  return pieces;
}

let snapshotBusy = false;

// A raw recording's snapshot is made by the program: both cameras' pictures at the
// player's position, with the position in their EXIF tags, then the same save dialog.
async function takeRawSnapshot() {
  snapshotBusy = true;
  byId('btn-snapshot').disabled = true;
  try {
    const reply = await send(serverBase + '/snapshot_sd.html');
    let answer = null;
    try {
      answer = reply === null ? null : JSON.parse(reply);
    } catch (error) {
      answer = null;
    }
    toast(text(answer && answer.ok ? 'snapshotReady' : 'snapshotFailed'));
  } finally {
    snapshotBusy = false;
    updateControls();
  }
}

async function takeSnapshot() {
  if (mode === 'sd') {
    if (!snapshotBusy) await takeRawSnapshot();
    return;
  }
  if (mode !== 'ts' || !videoElement.videoWidth) {
    toast(text('snapshotTsOnly'));
    return;
  }
  if (snapshotBusy) return;
  snapshotBusy = true;
  byId('btn-snapshot').disabled = true;
  try {
    const canvas = document.createElement('canvas');
    canvas.width = videoElement.videoWidth;
    canvas.height = videoElement.videoHeight;
    canvas.getContext('2d').drawImage(videoElement, 0, 0, canvas.width, canvas.height);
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
    snapshotBusy = false;
    updateControls();
  }
}

let backupFollowed = false;  // the page follows a backup flow until it ends
// --- export ---

// The export runs in the program; the page starts it (the program asks for the folder),
// shows its progress with a cancel button while it runs, and the program's alert names
// the files at the end.
let exportFollowing = false;

// "&from=S&to=S" for the timeline's marked range, when the page has one
// (window.timelineMarks = { from, to } in seconds); empty for the whole recording.
function exportRange() {
  const marks = window.timelineMarks;
  if (!marks || !Number.isFinite(marks.from) || !Number.isFinite(marks.to) || marks.to <= marks.from) return '';
  return '&from=' + marks.from.toFixed(3) + '&to=' + marks.to.toFixed(3);
}

function exportStatus(reply) {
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

async function exportRecording() {
  const recording = recordings[playingIndex];
  if (mode !== 'sd' || !recording) {
    toast(text('exportRawOnly'));
    return;
  }
  if (exportFollowing) return;
  const reply = await send(serverBase + '/export_sd.html?filepath=' + encodeURIComponent(recording.path) + exportRange());
  const status = reply === null ? null : exportStatus(reply);
  if (!status) {
    toast(text('exportNoAnswer'));
    return;
  }
  followExport(status);
}

// Polls the export's status until it has ended (or the folder dialog was cancelled).
async function followExport(status) {
  exportFollowing = true;
  updateControls();
  if (status.state === 'choosing') toast(text('exportChoosing'));
  try {
    while (status && (status.state === 'choosing' || status.state === 'running')) {
      showExportProgress(status);
      await delay(400);
      const reply = await send(serverBase + '/export_progress.html');
      status = reply === null ? null : exportStatus(reply);
    }
    if (status && status.state === 'cancelled') toast(text('exportCancelled'));
  } finally {
    showExportProgress(null);
    exportFollowing = false;
    updateControls();
  }
}

async function cancelExport() {
  await send(serverBase + '/export_cancel.html');
}

async function backup() {
  const recording = recordings[playingIndex];
  if (mode !== 'ts' || !recording) {
    toast(text('backupTsOnly'));
    return;
  }
  if (backupFollowed) return;
  const before = await backupProgress();
  // Three characters of the page's own, then the path with its spaces as "%20"; the
  // browser escapes the other characters outside ASCII. "%" and "#" are escaped here too,
  // or the server would read an escape, or the address would end, inside a name.
  const value = 'src' + recording.path.replaceAll('%', '%25').replaceAll('#', '%23').replaceAll(' ', '%20');
  await command(address('url_copy_TSFile', '/copyTSFile.html?log=') + value);
  await command(address('url_copyfile', '/copyfile.html?set='));
  toast(text('backupAsked'));
  followBackup(before ? before.flow : 0);
}

// The backup flow as the program reports it: its number, its state ("choosing" while the
// dialog is open, then "copying", and "done", "failed", "cancelled", or "idle" when the
// dialog was closed without a copy), the copy's name and bytes. Null when unreadable.
async function backupProgress() {
  const body = await send(serverBase + '/backup_progress.html');
  try {
    const progress = body === null ? null : JSON.parse(body);
    return progress && typeof progress.flow === 'number' ? progress : null;
  } catch (error) {
    return null;
  }
}

const BACKUP_POLL_MS = 300;

function formatBytes(bytes) {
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
  backupFollowed = true;
  byId('btn-backup').disabled = true;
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
    backupFollowed = false;
    updateControls();
  }
}

async function cancelBackup() {
  byId('btn-backup-cancel').disabled = true;
  await send(serverBase + '/backup_cancel.html');
  byId('btn-backup-cancel').disabled = false;
}

// --- open, about, quit ---

let openGeneration = 0;

// The program's open dialog writes select0925.js when it closes. The page empties the
// script first so that any new content, the same choice again included, is a change;
// an empty or unreadable script means the dialog is still open or the program is still
// writing it.
async function openFiles() {
  const generation = ++openGeneration;
  toast(text('opening'));
  await command(address('url_clear_select0925', '/clear_select0925.html?set='));
  const before = await send(serverBase + '/take.html');
  if (before === null) {
    toast(text('noAnswer'));
    return;
  }
  while (generation === openGeneration) {
    await delay(OPEN_POLL_MS);
    const now = await send(serverBase + '/take2.html');
    if (generation !== openGeneration) return;
    if (now === null || now.trim() === '' || now === before) continue;
    clearListNames();
    try {
      runScript(now);
    } catch (error) {
      continue;  // caught the script half written: read it again
    }
    if (window.doCancel === true) return;
    if (Array.isArray(window.ts_display)) afterOpen();
    return;
  }
}

const OPEN_POLL_MS = 400;

function afterOpen() {
  const chosen = typeof window.selectedVideo === 'string' ? window.selectedVideo : window.defaultVideo;
  const list = recordingsFromGlobals();
  // The new list replaces the old one; the old recording's state no longer applies.
  playingIndex = -1;
  showList(list, chosen);
  const index = list.findIndex((r) => r.path === chosen);
  if (index < 0) return;
  // The card's placeholder: the program has read the card's list before it wrote the
  // script, and tells the page with SDCardListshow; the list is fetched now either way.
  if (list[index].kind === 'card') {
    cardReading = true;
    setListStatus(text('readingCard'), 'loading');
    loadConf();
    return;
  }
  // The program has already started a raw choice; a .TS choice the page plays.
  if (window.showSDVideo === true) followRaw(index);
  else play(index);
}

function about() {
  command(address('url_setting', '/setting.html?set='));
}

function quit() {
  toast(text('quitting'));
  command(address('url_quit_app', '/quit.html'));
}

// --- keyboard ---

function onKey(event) {
  if (event.ctrlKey || event.altKey || event.metaKey) return;
  const target = event.target;
  if (target instanceof HTMLInputElement || target instanceof HTMLSelectElement) {
    if (event.key !== ' ') return;
  }
  const actions = {
    ' ': () => transport(playState === 'playing' || playState === 'reverse' ? 'pause' : 'play'),
    ArrowLeft: () => transport('back'),
    ArrowRight: () => transport('forward'),
    ArrowUp: () => select(Math.max(0, selectedIndex - 1)),
    ArrowDown: () => select(Math.min(recordings.length - 1, selectedIndex + 1)),
    Enter: () => play(selectedIndex),
    r: () => transport('reverse'),
    R: () => transport('reverse'),
    ',': () => transport('stepBack'),
    '.': () => transport('stepForward'),
    '+': () => stepRate(1),
    '=': () => stepRate(1),
    '-': () => stepRate(-1),
    '_': () => stepRate(-1)
  };
  const action = actions[event.key];
  if (!action) return;
  event.preventDefault();
  action();
}

// --- functions the program calls by name ---

function SDCardListshow(argument) {
  loadConf();
}

// The open-file form calls this for a .TS choice: the page's own video shows.
function showSDVideoController(argument) {
  setMode('ts');
}

// ... and this for a raw choice: the program's picture buttons show.
function hideSDVideoController(argument) {
  stopTs();
  setMode('sd');
}

function showOpebBtn(argument) {
  byId('btn-open-prompt').hidden = false;
}

function hideOpebBtn(argument) {
  byId('btn-open-prompt').hidden = true;
}

// --- start ---

function wireControls() {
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

applyTexts();
applyLayout();
setupMap();
applyLayout();
wireControls();
wireVideo();
wireChart();
setMode('none');
setPlayState('');
markPlaying();
resetTelemetry();
loadConf();
