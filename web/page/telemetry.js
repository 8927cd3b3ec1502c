// The telemetry documents of the server ("<GPS>...</GPS>") read into values and shown in
// the panel; a position moves the car on the map.
import { byId } from './dom.js';
import { text } from './texts.js';
import { clearTrack, moveOnMap } from './map.js';
import { speedValue } from './settings.js';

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

export function showTelemetry(xmlText) {
  const t = parseTelemetry(xmlText);
  if (!t || t.nochange) return;  // keep the display

  const [first, second] = positionLines(t.pos);
  byId('tele-pos-1').textContent = first;
  byId('tele-pos-2').textContent = second;
  // The document's speed is in km/h; shown in the chosen unit.
  const kmh = Number.parseFloat(t.speed);
  byId('tele-speed').textContent = Number.isFinite(kmh) ? String(Math.round(speedValue(kmh))) : t.speed;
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

export function resetTelemetry() {
  const badge = byId('tele-fix');
  badge.textContent = text('noData');
  badge.className = 'badge';
  clearTrack();
}
