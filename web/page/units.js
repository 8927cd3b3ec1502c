// Speeds, distances, positions, numbers and clock times in the user's unit, zone and the
// page's language. The program's documents give speeds in km/h, distances in metres,
// positions in decimal degrees and times in UTC; everything the page shows passes through
// here, so that every view says the same. No document here: node tests import it.
import { get } from './store.js';
import { languageCode, numberText } from './texts.js';

export { numberText } from './texts.js';

const KMH_PER_MPH = 1.609344;

export const DEFAULT_SETTINGS = {
  events: {
    shock: { on: true, thresholdG: 0.5 },
    braking: { on: true, threshold: 3.5 },
    acceleration: { on: true, threshold: 3.0 }
  },
  speedUnit: 'kmh',
  // mode: 'local' (the desktop's zone), 'utc', 'fixed' (offsetMinutes east of UTC all
  // year) or 'named' (the time zone database's zone called name, daylight saving included).
  timeZone: { mode: 'local', offsetMinutes: 0, name: '' },
  positionFormat: 'dms',   // or 'decimal'
  playNextDrive: false     // at a drive's end the next drive starts at once
};

// The settings in force: the program's once read, the defaults until then.
export function currentSettings() {
  return get('settings') ?? DEFAULT_SETTINGS;
}

// Intl's formatters are slow to make and the chart asks for one per tip: kept by their
// language and options.
const formatters = new Map();
function cached(kind, options) {
  const language = languageCode();
  const key = kind + language + JSON.stringify(options);
  let formatter = formatters.get(key);
  if (!formatter) {
    formatter = new Intl.DateTimeFormat(language, options);
    formatters.set(key, formatter);
  }
  return formatter;
}

// A speed in km/h in the chosen unit, as a number.
export function speedValue(kmh, settings = currentSettings()) {
  return settings.speedUnit === 'mph' ? kmh / KMH_PER_MPH : kmh;
}

export function speedUnitLabel(settings = currentSettings()) {
  return settings.speedUnit === 'mph' ? 'mph' : 'km/h';
}

// "41 km/h", "25 mph": a speed in km/h as the views write it.
export function speedText(kmh, settings = currentSettings()) {
  return numberText(Math.round(speedValue(kmh, settings))) + ' ' + speedUnitLabel(settings);
}

// A distance in metres in the unit that goes with the chosen speed unit: km or mi.
export function distanceValue(metres, settings = currentSettings()) {
  return settings.speedUnit === 'mph' ? metres / (1000 * KMH_PER_MPH) : metres / 1000;
}

export function distanceUnitLabel(settings = currentSettings()) {
  return settings.speedUnit === 'mph' ? 'mi' : 'km';
}

// "UTC", "UTC+02:00", "UTC-05:30".
export function offsetName(minutes) {
  if (!minutes) return 'UTC';
  const m = Math.abs(minutes);
  return 'UTC' + (minutes < 0 ? '-' : '+') + String(Math.floor(m / 60)).padStart(2, '0') + ':' +
    String(m % 60).padStart(2, '0');
}

// Whether Intl knows the zone called name ("Europe/Paris").
export function isKnownZone(name) {
  if (typeof name !== 'string' || name === '') return false;
  try {
    new Intl.DateTimeFormat('en-US', { timeZone: name });
    return true;
  } catch (error) {
    return false;
  }
}

// The zones Intl lists, for the panel's choice; empty where it lists none.
export function knownZones() {
  return typeof Intl.supportedValuesOf === 'function' ? Intl.supportedValuesOf('timeZone') : [];
}

// The offset of the zone called name at an instant, in minutes east of UTC; the desktop's
// zone without a name.
function zoneOffset(utcSeconds, name) {
  const whole = Math.floor(utcSeconds);
  if (!name) return -new Date(whole * 1000).getTimezoneOffset();
  const parts = cached('d', {
    timeZone: name, hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit',
    hour: '2-digit', minute: '2-digit', second: '2-digit', numberingSystem: 'latn', calendar: 'gregory'
  }).formatToParts(new Date(whole * 1000));
  const part = (type) => Number(parts.find((p) => p.type === type).value);
  const wall = Date.UTC(part('year'), part('month') - 1, part('day'), part('hour'), part('minute'), part('second'));
  return Math.round((wall / 1000 - whole) / 60);
}

// The zone's offset at an instant (seconds since 1970), in minutes east of UTC, daylight
// saving included. localZone stands for the desktop's zone (tests).
export function offsetAt(utcSeconds, settings = currentSettings(), localZone) {
  const zone = settings.timeZone || {};
  if (zone.mode === 'utc') return 0;
  if (zone.mode === 'fixed') return Number(zone.offsetMinutes) || 0;
  if (zone.mode === 'named' && isKnownZone(zone.name)) return zoneOffset(utcSeconds, zone.name);
  return zoneOffset(utcSeconds, localZone);
}

// The instant moved to the zone's wall clock, to be written as if it were UTC.
function wallDate(utcSeconds, settings, localZone) {
  const offset = offsetAt(utcSeconds, settings, localZone);
  return { wall: new Date((Math.floor(utcSeconds) + offset * 60) * 1000), offset };
}

// "2014-05-01 18:30:00 UTC+02:00": an instant in the chosen zone, to the second, in the
// form file names and logs use.
export function clockText(utcSeconds, settings = currentSettings(), localZone) {
  const { wall: d, offset } = wallDate(utcSeconds, settings, localZone);
  const two = (n) => String(n).padStart(2, '0');
  return d.getUTCFullYear() + '-' + two(d.getUTCMonth() + 1) + '-' + two(d.getUTCDate()) + ' ' +
    two(d.getUTCHours()) + ':' + two(d.getUTCMinutes()) + ':' + two(d.getUTCSeconds()) + ' ' + offsetName(offset);
}

// "May 1, 2014" / "1 mai 2014": the date of an instant in the chosen zone and the page's
// language.
export function dateText(utcSeconds, settings = currentSettings(), localZone) {
  return cached('d', { timeZone: 'UTC', dateStyle: 'medium' }).format(wallDate(utcSeconds, settings, localZone).wall);
}

// "18:30:05 UTC+02:00": the time of day of an instant in the chosen zone, on the 24-hour
// clock, with the zone's offset at that instant.
export function timeText(utcSeconds, settings = currentSettings(), localZone) {
  const { wall, offset } = wallDate(utcSeconds, settings, localZone);
  return cached('d', { timeZone: 'UTC', hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' })
    .format(wall) + ' ' + offsetName(offset);
}

// "18:30": the hour and minute of an instant in the chosen zone, on the 24-hour clock.
export function hourText(utcSeconds, settings = currentSettings(), localZone) {
  return cached('d', { timeZone: 'UTC', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' })
    .format(wallDate(utcSeconds, settings, localZone).wall);
}

// "May 1, 2014 18:30:05": a recording's start as the list and the titles write it.
export function startText(utcSeconds, settings = currentSettings(), localZone) {
  return dateText(utcSeconds, settings, localZone) + ' ' +
    cached('d', { timeZone: 'UTC', hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' })
      .format(wallDate(utcSeconds, settings, localZone).wall);
}

// The date and the time of an instant in the chosen zone, as two texts:
// { date: "May 1, 2014", time: "18:30:00 UTC+02:00" }.
export function dateAndTime(utcSeconds, settings = currentSettings(), localZone) {
  return { date: dateText(utcSeconds, settings, localZone), time: timeText(utcSeconds, settings, localZone) };
}

// The instant (seconds since 1970) at a position of the playing recording, counted from its
// route's first fix; null without one.
export function instantAt(route, position) {
  if (!route || !route.start || route.points.length === 0 || !Number.isFinite(position)) return null;
  const start = Date.parse(route.start) / 1000;
  return Number.isNaN(start) ? null : start + position - route.points[0].t;
}

// "+02:00", "-5:30", "+2" in minutes; NaN otherwise.
export function parseOffset(textValue) {
  const m = /^([+-])(\d{1,2})(?::(\d{2}))?$/.exec(String(textValue).trim());
  if (!m || Number(m[3] || 0) > 59) return NaN;
  return (m[1] === '-' ? -1 : 1) * (Number(m[2]) * 60 + Number(m[3] || 0));
}

// An angle in degrees as whole degrees, minutes and hundredths of seconds, rounded once
// on the hundredths so that 59.999″ carries into the next minute (and 59′ into the next
// degree): { degrees, minutes, seconds } with seconds below 60.
export function dmsOf(angle) {
  const hundredths = Math.round(Math.abs(angle) * 360000);
  return {
    degrees: Math.floor(hundredths / 360000),
    minutes: Math.floor((hundredths % 360000) / 6000),
    seconds: (hundredths % 6000) / 100
  };
}

// The two lines of a position ([latitude, longitude] in decimal degrees) as people read
// them: "48° 07′ 02.27″ N" and "011° 31′ 00.00″ E", or "48.117298° N" with decimal degrees
// chosen; in the page's language ("02,27″").
export function positionTexts(position, settings = currentSettings()) {
  const [lat, lon] = position;
  const line = (angle, width, positive, negative) => {
    const hemisphere = angle < 0 ? negative : positive;
    if (settings.positionFormat === 'decimal') return numberText(Math.abs(angle), 6) + '° ' + hemisphere;
    const { degrees, minutes, seconds } = dmsOf(angle);
    return String(degrees).padStart(width, '0') + '° ' + String(minutes).padStart(2, '0') + '′ ' +
      numberText(seconds, 2, 2) + '″ ' + hemisphere;
  };
  return [line(lat, 2, 'N', 'S'), line(lon, 3, 'E', 'W')];
}
