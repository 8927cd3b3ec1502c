// The telemetry documents of the server ("<GPS>...</GPS>") read into values, and the
// panel that shows the store's last values (the map moves the car to their position).
import { byId } from './dom.js';
import { text } from './texts.js';
import { get, subscribe } from './store.js';
import { currentSettings, dateAndTime, instantAt, numberText, positionTexts, speedUnitLabel, speedValue }
  from './units.js';

export { instantAt } from './units.js';

// The document's values, { nochange: true } for <nochange/>, or null for anything that is
// not a telemetry document. The element "longitude" holds the fix's latitude and
// "latitude" its longitude. Parser is the DOMParser to use.
export function parseTelemetry(xmlText, Parser = globalThis.DOMParser) {
  let doc;
  try {
    doc = new Parser().parseFromString(xmlText, 'application/xml');
  } catch (error) {
    return null;
  }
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

// [latitude, longitude] when both values are real coordinates; the no-fix values "0.000"
// and "000.00" are none.
export function positionOf(t) {
  if (!/^-?\d+\.\d+$/.test(t.lat) || !/^-?\d+\.\d+$/.test(t.lon)) return null;
  const lat = Number(t.lat);
  const lon = Number(t.lon);
  if (Math.abs(lat) > 90 || Math.abs(lon) > 180 || (lat === 0 && lon === 0)) return null;
  return [lat, lon];
}

// The heading in degrees from the document's CSS rotation ("rotate(84deg)"), taken only in
// that form; else the angle value, else 0.
export function rotationOf(direction, angle) {
  const match = /^rotate\((-?\d+(?:\.\d+)?)deg\)$/.exec(direction.trim());
  if (match) return Number(match[1]);
  const value = Number.parseFloat(angle);
  return Number.isFinite(value) ? value : 0;
}

// The two lines of the position text: the document carries the line break inside pos as
// the text "<br/>".
export function positionLines(pos) {
  const lines = pos.split(/<br\s*\/?>/i);
  return [lines[0] ?? '', lines.slice(1).join(' ')];
}

// The values of a telemetry document to keep, with the position ([lat, lon] or null) and the
// heading in degrees; null for <nochange/> or anything that is no telemetry document (the
// display stays).
export function telemetryOf(xmlText, Parser) {
  const t = parseTelemetry(xmlText, Parser);
  if (!t || t.nochange) return null;
  return { ...t, position: positionOf(t), rotation: rotationOf(t.direction, t.angle) };
}

// The panel's date and time: the instant's in the chosen zone, when the route gives it;
// else the document's own texts (the program writes them in the desktop's zone).
// localZone stands for the desktop's zone (tests).
export function telemetryClock(t, instant, settings, localZone) {
  if (instant === null) return { date: t.date, time: t.time };
  return dateAndTime(instant, settings, localZone);
}

// The panel's two position lines: the fix's as people read them (seconds below 60, or
// decimal degrees), the document's own text (its dashes) without a fix.
export function telemetryPosition(t, settings) {
  return t.position ? positionTexts(t.position, settings) : positionLines(t.pos);
}

// A value text of the document ("-0.91") in the page's language with as many decimals;
// anything that is no plain number stays as it is.
export function localNumber(value) {
  const match = /^(-?)\d+(?:\.(\d+))?$/.exec(value);
  if (!match) return value;
  return numberText(Number(value), match[2] ? match[2].length : 0);
}

// The speed the panel shows: the document's km/h in the chosen unit, whole.
export function telemetrySpeed(t, settings) {
  const kmh = Number.parseFloat(t.speed);
  return /^-?\d/.test(t.speed) && Number.isFinite(kmh) ? numberText(Math.round(speedValue(kmh, settings))) : t.speed;
}

function showTelemetry(t) {
  const settings = currentSettings();
  const [first, second] = telemetryPosition(t, settings);
  byId('tele-pos-1').textContent = first;
  byId('tele-pos-2').textContent = second;
  byId('tele-speed').textContent = telemetrySpeed(t, settings);
  byId('tele-sector').textContent = t.sector || '–';
  byId('tele-angle').textContent = t.angle;
  const { date, time } = telemetryClock(t, instantAt(get('route'), get('position')), settings);
  byId('tele-date').textContent = date;
  byId('tele-date').title = date;
  byId('tele-time').textContent = time;
  byId('tele-time').title = time;
  for (const [id, raw] of [['tele-gyro-x', t.gyroX], ['tele-gyro-y', t.gyroY], ['tele-gyro-z', t.gyroZ]]) {
    const value = localNumber(raw);
    const cell = byId(id);
    cell.textContent = value;
    cell.title = value;
    cell.classList.toggle('long', value.length > 9);  // large values get a smaller type
  }
  byId('tele-arrow').style.transform = 'rotate(' + t.rotation + 'deg)';

  const badge = byId('tele-fix');
  badge.textContent = t.position ? text('fix') : text('noFix');
  badge.className = 'badge ' + (t.position ? 'fix' : 'nofix');
}

// A start has no values yet: the badge says so, the last values stay.
function resetTelemetry() {
  const badge = byId('tele-fix');
  badge.textContent = text('noData');
  badge.className = 'badge';
}

export function wireTelemetry() {
  const show = (state) => {
    if (state.telemetry) showTelemetry(state.telemetry);
    else resetTelemetry();
  };
  subscribe('telemetry', show);
  subscribe(['settings', 'route'], (state) => {
    byId('tele-speed-unit').textContent = speedUnitLabel();
    if (state.telemetry) showTelemetry(state.telemetry);
  });
  resetTelemetry();
}
