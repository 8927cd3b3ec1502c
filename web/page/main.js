// Main page of the player. It reads PlayerConf.js through the program's command server,
// lists the recordings in trips at their start marks and plays them: ".TS" files in
// videoElement, raw recordings (".sd" paths, card units) through the player's commands
// into the program's two picture buttons. It shows the telemetry documents on the map and
// in the panel.
//
// This module wires the others together and gives the page's globals: the functions the
// program and select0925.js call by name, with one text argument.
//
// Everything that comes from a recording or a file name is put in the page as text
// (textContent), never as HTML.
import { byId } from './dom.js';
import { applyTexts, setLanguage } from './texts.js';
import { applyLayout } from './layout.js';
import { command, configureServer, serverBase } from './server.js';
import { loadConf, markPlaying } from './list.js';
import { setMode, setPlayState } from './playback.js';
import { stopTs, wireVideo } from './ts.js';
import { resetTelemetry } from './telemetry.js';
import { carMarker, currentRoute, leafletMap, positionTrack, setupMap, tripLayer } from './map.js';
import { wireSeekBar } from './timeline.js';
import { wireChart } from './chart.js';
import { wireControls } from './controls.js';
import { followEvents } from './events.js';
import { loadSettings, wireSettings } from './settings.js';

// The program calls this when the card's list is ready in PlayerConf.js.
function SDCardListshow(argument) {
  loadConf();
followEvents();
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

const params = new URLSearchParams(location.search);
configureServer(params);
setLanguage(params.get('lang'));

Object.assign(window, { SDCardListshow, showSDVideoController, hideSDVideoController, showOpebBtn, hideOpebBtn });
// For the web inspector and the page tests: the server's address, the command sender, and
// the map with the car, its track, the route and the trip's routes as they are now.
window.serverBase = serverBase();
window.command = command;
Object.defineProperties(window, {
  map: { get: leafletMap, configurable: true },
  marker: { get: carMarker, configurable: true },
  track: { get: positionTrack, configurable: true },
  route: { get: currentRoute, configurable: true },
  tripLayer: { get: tripLayer, configurable: true }
});

applyTexts();
applyLayout();
setupMap(params.get('tiles') !== 'off');
applyLayout();
wireControls();
wireVideo();
wireSeekBar();
wireChart();
wireSettings();
setMode('none');
setPlayState('');
markPlaying();
resetTelemetry();
loadConf();
followEvents();
loadSettings();
