// Main page of the player. It reads PlayerConf.js through the program's command server,
// lists the recordings in trips at their start marks and plays them: ".TS" files in
// videoElement, raw recordings (".sd" paths, card units) through the player's commands
// into the program's two picture buttons. It shows the telemetry documents on the map and
// in the panel.
//
// The modules flow one way (tests/web/unit/layers.test.mjs holds the order): the store and
// the leaf helpers at the bottom; the views, which draw the store; the actions, which send
// commands and put what they learn into the store; and this module at the top, which wires
// the views' clicks to the actions and gives the page's globals: the functions the program
// and select0925.js call by name, with one text argument.
//
// Everything that comes from a recording or a file name is put in the page as text
// (textContent), never as HTML.
import { byId, videoElement } from './dom.js';
import { applyTexts, setLanguage } from './texts.js';
import { command, configureServer, serverBase } from './server.js';
import * as store from './store.js';
import { applyLayout } from './layout.js';
import { setMode, setPlayState } from './session.js';
import { wireList } from './list.js';
import { wireTransportBar } from './transportbar.js';
import { wireSeekBar } from './timeline.js';
import { wireTelemetry } from './telemetry.js';
import { carMarker, currentRoute, leafletMap, positionTrack, setupMap, tripLayer } from './map.js';
import { wireChart } from './chart.js';
import { wireEvents } from './events.js';
import { loadConf } from './conf.js';
import { stopTs, wireVideo } from './ts.js';
import { followRoutes } from './routes.js';
import { followEvents } from './eventfeed.js';
import { choose, onTsEnded, seekTo, startAt } from './playback.js';
import { loadSettings, wireSettings } from './settings.js';
import { setDrawerOpen, wireControls } from './controls.js';
import { wireCovers } from './covers.js';

// The program calls this when the card's list is ready in PlayerConf.js.
function SDCardListshow(argument) {
  loadConf();
}

// The open-file form calls this for a .TS choice: the page's own video shows.
function showSDVideoController(argument) {
  setMode('ts');
  videoElement().style.visibility = '';
}

// ... and this for a raw choice: the program's picture buttons show.
function hideSDVideoController(argument) {
  stopTs();
  setMode('sd');
  videoElement().style.visibility = '';
}

function showOpebBtn(argument) {
  byId('btn-open-prompt').hidden = false;
}

function hideOpebBtn(argument) {
  byId('btn-open-prompt').hidden = true;
}

const params = new URLSearchParams(location.search);
configureServer(params);
setLanguage(params.get('lang'));

Object.assign(window, { SDCardListshow, showSDVideoController, hideSDVideoController, showOpebBtn, hideOpebBtn });
// For the web inspector and the page tests: the server's address, the command sender, the
// map with the car, its track, the route and the trip's routes as they are now, and the
// store.
window.serverBase = serverBase();
window.command = command;
window.pageStore = store;
Object.defineProperties(window, {
  map: { get: leafletMap, configurable: true },
  marker: { get: carMarker, configurable: true },
  track: { get: positionTrack, configurable: true },
  route: { get: currentRoute, configurable: true },
  tripLayer: { get: tripLayer, configurable: true }
});

applyTexts();
applyLayout();
// The views subscribe first, the map before the chart, which takes its room under the map.
const views = { onSeek: seekTo };
wireTransportBar(store.snapshot());
// A choice in the drawer closes it, so the pictures show.
wireList({ onChoose: (index) => { setDrawerOpen(false); choose(index); } });
wireSeekBar(views);
wireTelemetry();
setupMap(params.get('tiles') !== 'off', { onSeek: seekTo, onStartAt: startAt });
wireChart(views);
wireEvents(views);
applyLayout();
window.addEventListener('resize', applyLayout);

wireVideo({ onEnded: onTsEnded });
followRoutes();
wireSettings();
wireControls();
wireCovers();
setPlayState('');
loadConf();
followEvents();
loadSettings();
