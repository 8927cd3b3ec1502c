// The map: the car at its position with the track so far, the playing recording's whole
// route coloured by speed (a click seeks), the trip's other recordings drawn faintly (a
// click starts one there), the trip's events as spots, and the base map shipped with the
// page when no tile loads. It draws what the store holds; clicks go to the handlers main.js
// gives. Leaflet (L) and topojson are the page's classic scripts; without Leaflet the page
// works without a map.
import { byId, element } from './dom.js';
import { text } from './texts.js';
import { serverUrl } from './server.js';
import { get, subscribe } from './store.js';
import { legendRows, routeLines, speedClassesFor, speedRuns } from './route.js';
import { seekTimeOf, strengthText } from './eventdata.js';
import { currentSettings, speedUnitLabel } from './units.js';

const view = {
  map: null,
  tiles: null,
  tilesLoaded: false,
  track: null,          // the positions so far
  marker: null,         // the car
  markerArrow: null,
  // The route of the recording being played as drawn: { path, points: [{ lat, lon, t, v,
  // line }], complete, layer }.
  route: null,
  tripLayer: null,      // the faint routes of the trip's other recordings
  eventLayer: null,     // the trip's events
  legend: null,
  handlers: { onSeek: () => {}, onStartAt: () => {} },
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

// Builds the map and follows the store; tiles stay off with "tiles=off" in the page's
// address. onSeek(seconds): a click on the route; onStartAt(index, seconds): a click on
// another recording's route.
export function setupMap(tilesWanted, handlers) {
  view.handlers = handlers;
  subscribe(['route', 'routeReading'], (state, changed) => {
    if (changed.includes('route')) showRoute(state.route);
    showRouteStatus(state, changed);
  });
  subscribe('tripRoutes', (state) => showTripRoutes(state.tripRoutes));
  subscribe('telemetry', (state) => showCar(state.telemetry));
  subscribe('events', (state) => showEvents(state.events));
  // The route's colours and the legend are in the chosen unit.
  subscribe('settings', (state) => {
    if (view.legend) view.legend.remove();
    view.legend = null;
    if (view.route && view.route.layer) showRoute(get('route'), false);
    showEvents(state.events);
  });
  subscribe('layout', refreshMap);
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
function refreshMap() {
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

// The car at the telemetry's position; none after a start.
function showCar(telemetry) {
  if (telemetry === null) clearTrack();
  else if (telemetry.position) moveOnMap(telemetry.position, telemetry.rotation);
}

function moveOnMap(position, rotation) {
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

function clearTrack() {
  if (view.track) view.track.setLatLngs([]);
  if (view.marker) {
    view.marker.remove();
    view.marker = null;
    view.markerArrow = null;
  }
  byId('map-status').hidden = false;
}

// The store's route: a new one replaces the one drawn; none takes it, its legend and the
// trip's routes away. The chart under the map takes its room first.
function showRoute(data, fit = true) {
  if (view.route && view.route.layer) view.route.layer.remove();
  view.route = null;
  const has = data !== null && data.points.length > 0;
  byId('map-panel').classList.toggle('with-chart', has);
  refreshMap();
  if (data === null) {
    if (view.legend) view.legend.remove();
    view.legend = null;
    byId('map-panel').classList.remove('with-route');
    return;
  }
  drawRoute(data, fit);
}

// A trip's route is read member by member: the map says how far, then whether it has none.
function showRouteStatus(state, changed) {
  const status = byId('map-status');
  if (state.routeReading) {
    status.hidden = false;
    status.textContent = text('routeReading', state.routeReading);
  } else if (changed.includes('route') && state.route && state.route.trip) {
    status.textContent = text('noPosition');
    status.hidden = state.route.points.length > 0;
  }
}

function drawRoute(data, fit) {
  // A trip's route is drawn again as its members are read; complete once all are.
  const route = { path: data.path, points: data.points, layer: null, complete: data.complete };
  view.route = route;
  byId('map-status').hidden = data.points.length > 0;
  const map = view.map;
  if (!map || data.points.length === 0) return;
  const layer = L.featureGroup();
  const classes = speedClassesFor(currentSettings().speedUnit);
  for (const run of speedRuns(data.points, classes)) {
    L.polyline(run.latlngs, { color: classes[run.speedClass].color, weight: 5, opacity: 0.95,
      className: 'route-line', lineCap: 'round' }).addTo(layer);
  }
  // A lone fix still shows where it is.
  if (data.points.length === 1) L.circleMarker([data.points[0].lat, data.points[0].lon], { radius: 5, className: 'route-line' }).addTo(layer);
  layer.on('click', (event) => {
    L.DomEvent.stopPropagation(event);
    const nearest = nearestPoint(route.points, event.latlng);
    if (nearest) view.handlers.onSeek(nearest.t);
  });
  layer.bindTooltip(text('routeHere'), { sticky: true });
  layer.addTo(map);
  route.layer = layer;
  byId('map-panel').classList.add('with-route');
  if (fit) map.fitBounds(layer.getBounds(), { padding: [24, 24], maxZoom: 17 });
  showLegend();
}

function showLegend() {
  if (!view.map || view.legend) return;
  const legend = L.control({ position: 'bottomright' });
  legend.onAdd = () => {
    const box = element('div', 'speed-legend');
    box.id = 'speed-legend';
    box.appendChild(element('div', 'legend-title', text('speedLegend', { unit: speedUnitLabel() })));
    for (const { color, range } of legendRows(speedClassesFor(currentSettings().speedUnit))) {
      const row = element('div', 'legend-row');
      const swatch = element('span', 'swatch');
      swatch.style.background = color;
      row.appendChild(swatch);
      row.appendChild(element('span', '', range));
      box.appendChild(row);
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
function showTripRoutes(routes) {
  if (view.tripLayer) view.tripLayer.remove();
  view.tripLayer = null;
  if (!view.map || routes.length === 0) return;
  const layer = L.featureGroup();
  view.tripLayer = layer;
  layer.addTo(view.map);
  for (const { index, points } of routes) {
    const faint = L.polyline(routeLines(points), { color: '#aab4c3', weight: 4, opacity: 0.45,
      className: 'trip-route', dashArray: '6 6' });
    faint.recordingIndex = index;
    faint.on('click', (event) => {
      L.DomEvent.stopPropagation(event);
      const nearest = nearestPoint(points, event.latlng);
      view.handlers.onStartAt(index, nearest ? nearest.t : 0);
    });
    faint.bindTooltip(text('tripRoute'), { sticky: true });
    faint.addTo(layer);
  }
  if (view.route && view.route.layer) view.route.layer.bringToFront();
}

// The trip's events where they happened; a click plays from a little before.
function showEvents(events) {
  if (view.eventLayer) view.eventLayer.remove();
  view.eventLayer = null;
  if (!view.map) return;
  view.eventLayer = L.layerGroup();
  for (const event of events) {
    if (!event.position) continue;
    L.circleMarker([event.position[1], event.position[0]], { radius: 7, className: 'event-spot event-' + event.kind })
      .bindTooltip(text('event_' + event.kind) + ' · ' + strengthText(event))
      .on('click', () => view.handlers.onSeek(seekTimeOf(event)))
      .addTo(view.eventLayer);
  }
  view.eventLayer.addTo(view.map);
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
