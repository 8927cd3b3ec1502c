// Reading the list: PlayerConf.js through "/conf.html" (read again when the program says
// the list changed, as after a card read) into the store's recordings.
import { text } from './texts.js';
import { fetchScript, httpPort, runScript, send, serverUrl } from './server.js';
import { get, set } from './store.js';
import { clearListNames, defaultIndex, recordingsFromGlobals, withStarts } from './recordings.js';
import { playingIndexIn } from './session.js';

const conf = {
  loadGeneration: 0,    // grows with every read of PlayerConf.js; older reads are dropped
  cardReading: false    // the card's list is being read
};

export function setListStatus(message, kind) {
  set('listStatus', { message, kind: kind || '' });
}

// A new list; the selection goes to preferredPath, else to the recording playing, else to
// the default.
export function takeList(recordings, preferredPath) {
  const playingIndex = playingIndexIn(recordings);
  let wanted = preferredPath !== undefined ? recordings.findIndex((r) => r.path === preferredPath) : -1;
  if (wanted < 0) wanted = playingIndex >= 0 ? playingIndex : defaultIndex(recordings, globalThis.defaultVideo);
  set({ recordings, index: playingIndex, selected: wanted });
  setListStatus(recordings.length === 0 ? text('empty') : '', '');
  if (recordings.length > 0) loadStarts(recordings);
}

// The instants the labels write, for the titles in the user's zone; the labels stay when
// the program does not say them. A newer list meanwhile keeps its own.
async function loadStarts(recordings) {
  const reply = await send(serverUrl('/starts.html'));
  if (reply === null || get('recordings') !== recordings) return;
  try {
    set('recordings', withStarts(recordings, JSON.parse(reply)));
  } catch (error) {
    // The labels stay.
  }
}

// Reads PlayerConf.js through "/conf.html" and shows its list.
export async function loadConf() {
  const generation = ++conf.loadGeneration;
  set('listLoading', true);
  if (!conf.cardReading) setListStatus(text('loadingList'), 'loading');
  const source = await fetchScript('/conf.html', 5);
  if (generation !== conf.loadGeneration) return;  // a newer load is on its way
  set('listLoading', false);
  conf.cardReading = false;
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
  takeList(recordingsFromGlobals());
}

// The program is reading the card's list and calls SDCardListshow when it has it.
export function waitForCardList() {
  conf.cardReading = true;
  setListStatus(text('readingCard'), 'loading');
}

// The card's list is being read (a read asked for by the page); gives false when one
// already is.
export function beginCardRead() {
  if (conf.cardReading) return false;
  conf.cardReading = true;
  set('listLoading', true);
  setListStatus(text('readingCard'), 'loading');
  return true;
}

export function loadGeneration() {
  return conf.loadGeneration;
}
