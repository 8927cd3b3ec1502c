'use strict';
// Main page: reads PlayerConf.js through the program's command server, lists the
// recordings grouped at their start marks and selects the default one. The program calls
// the global functions at the end of this file by name, with one text argument.

const params = new URLSearchParams(location.search);
const httpPort = validPort(params.get('http_port'));
const language = params.get('lang') || navigator.language || 'en';
const serverBase = 'http://127.0.0.1:' + httpPort;

// Global: select0925.js sets its style.visibility.
var videoElement = document.getElementById('videoElement');

const TEXTS = {
  en: {
    recordings: 'Recordings',
    open: 'Open…',
    loading: 'Loading…',
    empty: 'No recordings',
    unreachable: 'The player does not answer on port {port}.',
    broken: 'The recording list could not be read.',
    nothing: 'No recording selected',
    size: '{size} MB',
    count: '{count} recordings',
    one: '1 recording'
  },
  fr: {
    recordings: 'Enregistrements',
    open: 'Ouvrir…',
    loading: 'Chargement…',
    empty: 'Aucun enregistrement',
    unreachable: 'Le lecteur ne répond pas sur le port {port}.',
    broken: 'La liste des enregistrements est illisible.',
    nothing: 'Aucun enregistrement choisi',
    size: '{size} Mo',
    count: '{count} enregistrements',
    one: '1 enregistrement'
  }
};
const texts = language.indexOf('fr') === 0 ? TEXTS.fr : TEXTS.en;

function text(key, values) {
  let out = texts[key] || TEXTS.en[key] || key;
  for (const name in values || {}) out = out.split('{' + name + '}').join(String(values[name]));
  return out;
}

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

// --- PlayerConf.js ---

// Names PlayerConf.js defines; cleared before each run so an older form leaves nothing behind.
const CONF_NAMES = ['ts_display', 'ts_path', 'ts_duration', 'defaultVideo', 'defaultVideoDuration', 'haveChoose'];

function runScript(source) {
  // Indirect eval: global scope, so the script's assignments become page globals.
  (0, eval)(source);
}

async function fetchScript(path, attempts) {
  let lastError = null;
  for (let attempt = 0; attempt < attempts; ++attempt) {
    try {
      const reply = await fetch(serverBase + path, { cache: 'no-store' });
      if (reply.ok) return await reply.text();
      lastError = new Error('HTTP ' + reply.status);
    } catch (error) {
      lastError = error;
    }
    await new Promise((resolve) => setTimeout(resolve, 300 * (attempt + 1)));
  }
  throw lastError;
}

let loadGeneration = 0;

async function loadConf() {
  const generation = ++loadGeneration;
  setStatus(text('loading'));
  let source;
  try {
    source = await fetchScript('/conf.html', 5);
  } catch (error) {
    if (generation === loadGeneration) setStatus(text('unreachable', { port: httpPort }));
    return;
  }
  if (generation !== loadGeneration) return;  // a newer request is on its way
  for (const name of CONF_NAMES) window[name] = undefined;
  try {
    runScript(source);
  } catch (error) {
    setStatus(text('broken'));
    return;
  }
  showRecordings(currentRecordings());
}

// --- recordings ---

function currentRecordings() {
  const list = (value) => (Array.isArray(value) ? value : []);
  if (Array.isArray(window.ts_display)) {
    const paths = list(window.ts_path);
    const sizes = list(window.ts_duration);
    return window.ts_display.map((label, index) => ({
      label: String(label),
      path: String(paths[index] ?? ''),
      size: String(sizes[index] ?? '')
    }));
  }
  // The choice form names one file and no lists.
  if (window.haveChoose === true && typeof window.defaultVideo === 'string') {
    return [{
      label: fileName(window.defaultVideo),
      path: window.defaultVideo,
      size: String(window.defaultVideoDuration ?? '')
    }];
  }
  return [];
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

// A new group starts at every label with the start mark.
function groupRecordings(recordings) {
  const groups = [];
  let current = null;
  recordings.forEach((recording, index) => {
    if (isMarked(recording.label) || current === null) {
      current = { title: isMarked(recording.label) ? withoutMark(recording.label) : '', items: [] };
      groups.push(current);
    }
    current.items.push({ recording, index });
  });
  return groups;
}

// The default is the recording at the last start mark, as the program chose it.
function defaultIndex(recordings) {
  const wanted = window.defaultVideo;
  for (let i = recordings.length - 1; i >= 0; --i)
    if (isMarked(recordings[i].label) && recordings[i].path === wanted) return i;
  const found = recordings.findIndex((recording) => recording.path === wanted);
  return found >= 0 ? found : (recordings.length > 0 ? 0 : -1);
}

let shownRecordings = [];
let selectedIndex = -1;

function showRecordings(recordings) {
  shownRecordings = recordings;
  const list = byId('recordingList');
  list.replaceChildren();
  setStatus(recordings.length === 0 ? text('empty') : '');

  for (const group of groupRecordings(recordings)) {
    const section = element('section', 'group');
    if (group.title) {
      const title = element('h3', 'group-title', group.title);
      const count = group.items.length;
      title.appendChild(element('span', 'group-count',
        count === 1 ? text('one') : text('count', { count })));
      section.appendChild(title);
    }
    for (const { recording, index } of group.items) section.appendChild(recordingItem(recording, index));
    list.appendChild(section);
  }
  selectRecording(defaultIndex(recordings));
}

function recordingItem(recording, index) {
  const item = element('button', 'recording');
  item.type = 'button';
  item.setAttribute('role', 'option');
  item.dataset.index = String(index);
  item.title = recording.path;
  item.appendChild(element('span', 'label', withoutMark(recording.label)));
  // Only files have a size: card units carry a fixed duration, the raw-card placeholder none.
  if (recording.size !== '' && recording.path.charAt(0) === '/' && recording.path.indexOf('?') < 0)
    item.appendChild(element('span', 'size', text('size', { size: recording.size })));
  item.addEventListener('click', () => selectRecording(index));
  return item;
}

function selectRecording(index) {
  selectedIndex = index;
  for (const item of byId('recordingList').querySelectorAll('.recording')) {
    const selected = Number(item.dataset.index) === index;
    item.classList.toggle('selected', selected);
    item.setAttribute('aria-selected', selected ? 'true' : 'false');
    if (selected) item.scrollIntoView({ block: 'nearest' });
  }
  const recording = shownRecordings[index];
  byId('selectedLabel').textContent = recording ? withoutMark(recording.label) : text('nothing');
  byId('selectedPath').textContent = recording ? recording.path : '';
}

function setStatus(message) {
  byId('listStatus').textContent = message;
}

// --- functions the program calls by name ---

function SDCardListshow(argument) {
  loadConf();
}

function hideSDVideoController(argument) {
  byId('sdControls').hidden = true;
  document.body.classList.remove('sd-mode');
}

function showSDVideoController(argument) {
  byId('sdControls').hidden = false;
  document.body.classList.add('sd-mode');
}

function showOpebBtn(argument) {
  byId('openBtn').hidden = false;
}

function hideOpebBtn(argument) {
  byId('openBtn').hidden = true;
}

// --- start ---

for (const node of document.querySelectorAll('[data-text]')) node.textContent = text(node.dataset.text);
document.documentElement.lang = texts === TEXTS.fr ? 'fr' : 'en';
selectRecording(-1);
loadConf();
