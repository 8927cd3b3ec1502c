// Opening a file or a folder: the program's open dialog writes select0925.js when it
// closes; the page runs that script and plays the choice.
import { delay, toast } from './dom.js';
import { text } from './texts.js';
import { address, command, runScript, send, serverUrl } from './server.js';
import { clearListNames, recordingsFromGlobals } from './recordings.js';
import { loadConf, takeList, waitForCardList } from './conf.js';
import { forgetPlaying } from './session.js';
import { play } from './playback.js';
import { followRaw } from './raw.js';

const OPEN_POLL_MS = 400;

const opening = { generation: 0 };  // grows with every open; older waits end

// The page empties the script first so that any new content, the same choice again
// included, is a change; an empty or unreadable script means the dialog is still open or
// the program is still writing it.
export async function openFiles() {
  const generation = ++opening.generation;
  toast(text('opening'));
  await command(address('url_clear_select0925', '/clear_select0925.html?set='));
  const before = await send(serverUrl('/take.html'));
  if (before === null) {
    toast(text('noAnswer'));
    return;
  }
  while (generation === opening.generation) {
    await delay(OPEN_POLL_MS);
    const current = await send(serverUrl('/take2.html'));
    if (generation !== opening.generation) return;
    if (current === null || current.trim() === '' || current === before) continue;
    clearListNames();
    try {
      runScript(current);
    } catch (error) {
      continue;  // caught the script half written: read it again
    }
    if (globalThis.doCancel === true) return;
    if (Array.isArray(globalThis.ts_display)) afterOpen();
    return;
  }
}

function afterOpen() {
  const chosen = typeof globalThis.selectedVideo === 'string' ? globalThis.selectedVideo : globalThis.defaultVideo;
  const list = recordingsFromGlobals();
  // The new list replaces the old one; the old recording's state no longer applies.
  forgetPlaying();
  takeList(list, chosen);
  const index = list.findIndex((r) => r.path === chosen);
  if (index < 0) return;
  // The card's placeholder: the program has read the card's list before it wrote the
  // script, and tells the page with SDCardListshow; the list is fetched now either way.
  if (list[index].kind === 'card') {
    waitForCardList();
    loadConf();
    return;
  }
  // The program has already started a raw choice; a .TS choice the page plays.
  if (globalThis.showSDVideo === true) followRaw(index);
  else play(index);
}
