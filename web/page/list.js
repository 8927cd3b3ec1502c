// The recording list: the store's recordings grouped into trips at their start marks and
// shown as buttons, the entry selected and the entry playing, the list's status, and the
// playing recording named in the top bar and the info card.
import { byId, element } from './dom.js';
import { TEXTS, text } from './texts.js';
import { get, subscribe } from './store.js';
import { metaText, titleOf, tripOf, tripsOf } from './recordings.js';
import { tripFigures } from './route.js';
import { formatTime } from './clock.js';
import { currentSettings, distanceUnitLabel, distanceValue, hourText, numberText, speedUnitLabel, speedValue,
  startText } from './units.js';

// The list's arithmetic lives in recordings.js; these names stay reachable here.
export { clearListNames, defaultIndex, fileName, isMarked, isRawPath, kindOf, metaText, recordingsFrom,
  recordingsFromGlobals, tripOf, tripsOf, withoutMark } from './recordings.js';

// The title a recording is shown with: the instant its label writes, in the chosen zone
// and the page's language, once the program has told it; the label until then. The card's
// placeholder and a recovered recording keep their names. localZone stands for the
// desktop's zone (tests).
export function shownTitle(recording, settings = currentSettings(), localZone) {
  const named = recording.kind === 'card' || recording.label.replace(/^\+ ?/, '') === TEXTS.en.recovered;
  return !named && Number.isFinite(recording.start) ? startText(recording.start, settings, localZone) : titleOf(recording);
}

function render(recordings, onChoose) {
  const box = byId('recording-list');
  box.replaceChildren();
  for (const trip of tripsOf(recordings)) {
    const section = element('section', 'trip');
    // The card's placeholder carries a made-up date: it gets no trip title.
    if (trip.title && !trip.items.every(({ recording }) => recording.kind === 'card')) {
      const title = element('h3', 'trip-title');
      const first = trip.items[0].recording;
      title.appendChild(element('span', 'trip-date', Number.isFinite(first.start) ? shownTitle(first) : trip.title));
      const count = trip.items.length;
      title.appendChild(element('span', 'trip-count', count === 1 ? text('one') : text('count', { count })));
      section.appendChild(title);
    }
    for (const { recording, index } of trip.items) section.appendChild(recordingItem(recording, index, onChoose));
    box.appendChild(section);
  }
  byId('recording-count').textContent = recordings.length > 0 ? String(recordings.length) : '';
}

function recordingItem(recording, index, onChoose) {
  const item = element('button', 'recording');
  item.type = 'button';
  item.id = 'rec-' + index;
  item.setAttribute('role', 'option');
  item.dataset.index = String(index);
  item.dataset.path = recording.path;
  item.dataset.kind = recording.kind;
  item.title = recording.path;
  item.appendChild(element('span', 'label', shownTitle(recording)));
  item.appendChild(element('span', 'badge kind', text('kind_' + recording.kind)));
  item.appendChild(element('span', 'meta', metaText(recording)));
  item.addEventListener('click', () => onChoose(index));
  return item;
}

function showSelected(index, scroll) {
  for (const item of byId('recording-list').querySelectorAll('.recording')) {
    const selected = Number(item.dataset.index) === index;
    item.classList.toggle('selected', selected);
    item.setAttribute('aria-selected', selected ? 'true' : 'false');
    if (selected && scroll) item.scrollIntoView({ block: 'nearest' });
  }
}

// The entry playing: while a trip plays on by itself, the member the player shows.
function playingIndex(state) {
  if (!state.member) return state.index;
  const trip = tripOf(state.recordings, state.index);
  return trip?.items[state.member]?.index ?? state.index;
}

// Marks the entry playing in the list and names it in the top bar and the info card.
function showPlaying(state) {
  const playingAt = playingIndex(state);
  for (const item of byId('recording-list').querySelectorAll('.recording')) {
    const playing = Number(item.dataset.index) === playingAt;
    item.classList.toggle('playing', playing);
    if (playing) item.setAttribute('aria-current', 'true');
    else item.removeAttribute('aria-current');
  }
  const recording = state.recordings[playingAt];
  const title = recording ? shownTitle(recording) : '';
  byId('now-title').textContent = title;
  const badge = byId('now-kind');
  badge.hidden = !recording;
  badge.textContent = recording ? text('kindLong_' + recording.kind) : '';
  byId('info-title').textContent = recording ? title : text('nothing');
  byId('info-detail').textContent = recording ? metaText(recording) : '';
  byId('info-detail').title = recording ? recording.path : '';
  byId('info-kind').textContent = recording ? text('kindLong_' + recording.kind) : '';
}

function showStatus({ message, kind }) {
  const status = byId('list-status');
  status.textContent = message;
  status.className = 'list-status' + (kind ? ' ' + kind : '');
}

// A trip row's figures (times, length, distance, top speed) in the chosen zone and unit.
// localZone stands for the desktop's zone (tests).
export function tripFiguresText(trip, settings, localZone) {
  const units = {
    hour: (utcSeconds) => hourText(utcSeconds, settings, localZone),
    distance: (metres) => numberText(distanceValue(metres, settings), 1),
    speed: (kmh) => numberText(Math.round(speedValue(kmh, settings)))
  };
  return tripFigures(trip, (values) => text('tripFigures', { ...values, duration: formatTime(values.duration),
    distanceUnit: distanceUnitLabel(settings), unit: speedUnitLabel(settings) }), units);
}

// Writes a trip's figures into the title of the trip holding the recording at index.
function showTripFigures(figures, settings) {
  const line = figures ? tripFiguresText(figures.trip, settings) : null;
  if (!line) return;
  const item = document.getElementById('rec-' + figures.index);
  const section = item ? item.closest('section.trip') : null;
  const title = section ? section.querySelector('.trip-title') : null;
  if (!title) return;
  let box = title.querySelector('.trip-figures');
  if (!box) {
    box = element('span', 'trip-figures');
    title.appendChild(box);
  }
  box.textContent = line;
}

// onChoose(index): a click on an entry.
export function wireList({ onChoose }) {
  subscribe(['recordings', 'selected', 'index', 'member', 'settings'], (state, changed) => {
    const fresh = changed.includes('recordings') || changed.includes('settings');
    if (fresh) render(state.recordings, onChoose);
    if (fresh || changed.includes('selected')) showSelected(state.selected, true);
    showPlaying(state);
  });
  subscribe('listStatus', (state) => showStatus(state.listStatus));
  subscribe('listLoading', (state) => document.body.classList.toggle('list-loading', state.listLoading));
  subscribe(['tripFigures', 'settings', 'recordings'], (state) => showTripFigures(state.tripFigures, currentSettings()));
  showPlaying({ recordings: get('recordings'), index: get('index'), member: get('member') });
}
