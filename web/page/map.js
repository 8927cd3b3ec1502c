// The map: the car at its position with the track so far, the playing recording's whole
// route coloured by speed (a click seeks), the trip's other recordings drawn faintly (a
// click starts one there), and the base map shipped with the page when no tile loads.
// Leaflet (L) and topojson are the page's classic scripts; without Leaflet the page works
// without a map.
import { byId, delay, element } from './dom.js';
import { text } from './texts.js';
import { send, serverUrl } from './server.js';
import { recordings, select, showTripFigures, tripOf } from './list.js';
import { now, play } from './playback.js';
import { videoElement } from './ts.js';
import { SPEED_CLASSES, parseRoute, routeLines, speedRuns, tripFigures } from './route.js';
import { clearPendingSeek, formatTime, seekTo, seekWhenIndexed } from './timeline.js';
import { drawChart } from './chart.js';

const view = {
  map: null,
  tiles: null,
  tilesLoaded: false,
  track: null,          // the positions so far
  marker: null,         // the car
  markerArrow: null,
  // The route of the recording being played: { path, points: [{ lat, lon, t, v, line }],
  // layer }.
  route: null,
  routeWanted: null,    // { path, session, afterIndex }: the route to show for this session
  tripLayer: null,      // the faint routes of the trip's other recordings
  legend: null,
  baseMap: null,
  baseMapLoading: false
};

export function leafletMap() {
  return view.map;
}

export function currentRoute() {
  return view.route;
}

export function tripLayer() {
  return view.tripLayer;
}

export function carMarker() {
  return view.marker;
}

export function positionTrack() {
  return view.track;
}

// Builds the map; tiles stay off with "tiles=off" in the page's address.
export function setupMap(tilesWanted) {
  if (typeof L === 'undefined') return;
  const map = L.map('map', { zoomControl: true, attributionControl: true, worldCopyJump: true });
  view.map = map;
  map.setView([30, 0], 2);
  view.track = L.polyline([], { color: '#4aa3ff', weight: 4, opacity: 0.9 }).addTo(map);

  // Tiles from the public map server while online; the plain background otherwise.
  const tiles = L.tileLayer('https://tile.openstreetmap.org/{z}/{x}/{y}.png', {
    maxZoom: 19,
    attribution: '© <a href="https://www.openstreetmap.org/copyright">OpenStreetMap</a>'
  });
  view.tiles = tiles;
  const followNetwork = () => {
    if (navigator.onLine && !map.hasLayer(tiles)) tiles.addTo(map);
    if (!navigator.onLine && map.hasLayer(tiles)) map.removeLayer(tiles);
    if (!navigator.onLine) showBaseMap();
  };
  // Online tiles stay the first choice; the base map shipped with the page is drawn under
  // them as soon as tiles fail to load and none has loaded yet.
  tiles.on('tileload', () => { view.tilesLoaded = true; });
  tiles.on('tileerror', () => { if (!view.tilesLoaded) showBaseMap(); });
  window.addEventListener('online', followNetwork);
  window.addEventListener('offline', followNetwork);
  if (tilesWanted) followNetwork();
  else showBaseMap();
  L.control.scale({ imperial: false, maxWidth: 120 }).addTo(map);
}

// The map's box changed size.
export function refreshMap() {
  if (view.map) view.map.invalidateSize();
}

function carIcon() {
  const box = element('div');
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  const use = document.createElementNS('http://www.w3.org/2000/svg', 'use');
  use.setAttribute('href', '#i-arrow');
  svg.appendChild(use);
  box.appendChild(svg);
  view.markerArrow = svg;
  return L.divIcon({ className: 'car-marker', html: box, iconSize: [26, 26], iconAnchor: [13, 13] });
}

export function moveOnMap(position, rotation) {
  byId('map-status').hidden = true;
  const map = view.map;
  if (!map) return;
  // With the whole route drawn and fitted, the car only moves along it; the track of the
  // positions so far lies under the route.
  const withRoute = view.route !== null && view.route.points.length > 0;
  const points = view.track.getLatLngs();
  const last = points[points.length - 1];
  if (!last || last.lat !== position[0] || last.lng !== position[1]) view.track.addLatLng(position);
  if (!view.marker) {
    view.marker = L.marker(position, { icon: carIcon(), keyboard: false, interactive: false, zIndexOffset: 1000 }).addTo(map);
    if (!withRoute) map.setView(position, 16);
  } else {
    view.marker.setLatLng(position);
    if (!map.getBounds().pad(-0.2).contains(position) && !withRoute) map.panTo(position);
  }
  if (view.markerArrow) view.markerArrow.style.transform = 'rotate(' + rotation + 'deg)';
}

export function clearTrack() {
  if (view.track) view.track.setLatLngs([]);
  if (view.marker) {
    view.marker.remove();
    view.marker = null;
    view.markerArrow = null;
  }
  byId('map-status').hidden = false;
}

async function fetchRoute(path) {
  return parseRoute(await send(serverUrl('/route.html?path=' + encodeURIComponent(path))));
}

// How often a trip's route is asked for again while its members are read.
const TRIP_ROUTE_POLL_MS = 1000;

// A raw recording's trip route, in trip time, drawn again as its members are read (the
// card's units are copied for it one run at a time) until it is complete.
async function loadTripRoute(path, mine) {
  let drawnPoints = -1;
  for (;;) {
    const data = parseRoute(await send(serverUrl('/route.html?trip=' + encodeURIComponent(path))));
    if (mine !== now.session || !data) return;
    if (data.points.length !== drawnPoints) {
      if (view.route && view.route.layer) view.route.layer.remove();
      drawRoute(path, data);
      drawChart();
      drawnPoints = data.points.length;
    }
    const status = byId('map-status');
    const reading = data.trip && !data.trip.complete;
    if (reading) {
      status.hidden = false;
      status.textContent = text('routeReading', { read: data.trip.read, total: data.trip.total });
    } else {
      status.textContent = text('noPosition');
      status.hidden = data.points.length > 0;
    }
    if (!reading) {
      showTripFigures(now.index, tripFigures(data.trip,
        (values) => text('tripFigures', { ...values, duration: formatTime(values.duration) })));
      return;
    }
    await delay(TRIP_ROUTE_POLL_MS);
  }
}

// A new session shows its recording's route: a raw recording's trip route at once (the
// trips read the card's units themselves), a .TS file's own.
export function showRouteOf(index, mine) {
  clearRoute();
  const recording = recordings()[index];
  if (!recording || recording.kind === 'card') return;
  if (recording.kind === 'sd' || recording.kind === 'unit') {
    loadTripRoute(recording.path, mine);
    return;
  }
  // A card unit's chunk file is written by the player first: its route waits for the index.
  view.routeWanted = { path: recording.path, session: mine, afterIndex: recording.kind === 'unit' };
  if (recording.kind !== 'unit') loadRoute(recording.path, mine);
}

// The raw recording of session mine has its index: a card unit's route can be read now.
export function onRouteIndexed(mine) {
  const wanted = view.routeWanted;
  if (wanted !== null && wanted.session === mine && wanted.afterIndex) {
    wanted.afterIndex = false;
    loadRoute(wanted.path, mine);
  }
}

async function loadRoute(path, mine) {
  const data = await fetchRoute(path);
  if (mine !== now.session || !data) return;
  drawRoute(path, data);
  drawChart();
  loadTripRoutes(mine);
}

export function clearRoute() {
  if (view.route && view.route.layer) view.route.layer.remove();
  if (view.tripLayer) view.tripLayer.remove();
  if (view.legend) view.legend.remove();
  view.route = null;
  view.routeWanted = null;
  view.tripLayer = null;
  view.legend = null;
  clearPendingSeek();
  byId('map-panel').classList.remove('with-route');
  drawChart();
}

function drawRoute(path, data) {
  // A trip's route is drawn again as its members are read; complete once all are.
  const route = { path, points: data.points, layer: null, complete: !data.trip || data.trip.complete };
  view.route = route;
  byId('map-status').hidden = data.points.length > 0;
  const map = view.map;
  if (!map || data.points.length === 0) return;
  const layer = L.featureGroup();
  for (const run of speedRuns(data.points)) {
    L.polyline(run.latlngs, { color: SPEED_CLASSES[run.speedClass].color, weight: 5, opacity: 0.95,
      className: 'route-line', lineCap: 'round' }).addTo(layer);
  }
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
  if (!view.map || view.legend) return;
  const legend = L.control({ position: 'bottomright' });
  legend.onAdd = () => {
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
  legend.addTo(view.map);
  view.legend = legend;
}

// The point nearest to a place on the map, measured on the screen.
function nearestPoint(points, latlng) {
  const map = view.map;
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
  if (!view.map || now.index < 0) return;
  const list = recordings();
  const trip = tripOf(list, now.index);
  if (!trip) return;
  const layer = L.featureGroup();
  view.tripLayer = layer;
  layer.addTo(view.map);
  for (const { recording, index } of trip.items) {
    if (index === now.index || (recording.kind !== 'sd' && recording.kind !== 'ts')) continue;
    const data = await fetchRoute(recording.path);
    if (mine !== now.session || view.tripLayer !== layer) return;
    if (!data || data.points.length < 2) continue;
    const faint = L.polyline(routeLines(data.points), { color: '#aab4c3', weight: 4, opacity: 0.45,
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
  if (view.route && view.route.layer) view.route.layer.bringToFront();
}

// Starts a recording of the list and moves it to a time once it can seek.
function startAt(index, seconds) {
  select(index);
  play(index);
  if (recordings()[index].kind === 'ts') {
    const video = videoElement();
    const apply = () => { if (now.mode === 'ts') video.currentTime = seconds; };
    if (video.readyState >= 1) apply();
    else video.addEventListener('loadedmetadata', apply, { once: true });
  } else {
    seekWhenIndexed(seconds);
  }
}

// The offline base map: Natural Earth countries shipped with the page.
async function showBaseMap() {
  const map = view.map;
  if (!map || view.baseMap || view.baseMapLoading || typeof topojson === 'undefined') return;
  view.baseMapLoading = true;
  try {
    const reply = await fetch(serverUrl('/basemap/countries-50m.json'), { cache: 'force-cache' });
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
    view.baseMap = L.layerGroup([land, borders]).addTo(map);
    byId('map-panel').classList.add('offline-map');
  } catch (error) {
    // The plain background stays.
  } finally {
    view.baseMapLoading = false;
  }
}
