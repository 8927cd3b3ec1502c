// Speeds and clock times in the user's unit and zone. The program's documents give speeds
// in km/h and times in UTC; everything the page shows passes through speedValue and
// clockText. No document here: node tests import it.
import { get } from './store.js';

const KMH_PER_MPH = 1.609344;

export const DEFAULT_SETTINGS = {
  events: {
    shock: { on: true, thresholdG: 0.5 },
    braking: { on: true, threshold: 3.5 },
    acceleration: { on: true, threshold: 3.0 }
  },
  speedUnit: 'kmh',
  timeZone: { mode: 'local', offsetMinutes: 0 }
};

// The settings in force: the program's once read, the defaults until then.
export function currentSettings() {
  return get('settings') ?? DEFAULT_SETTINGS;
}

// A speed in km/h in the chosen unit, as a number.
export function speedValue(kmh, settings = currentSettings()) {
  return settings.speedUnit === 'mph' ? kmh / KMH_PER_MPH : kmh;
}

export function speedUnitLabel(settings = currentSettings()) {
  return settings.speedUnit === 'mph' ? 'mph' : 'km/h';
}

// "UTC", "UTC+02:00", "UTC-05:30".
export function offsetName(minutes) {
  if (!minutes) return 'UTC';
  const m = Math.abs(minutes);
  return 'UTC' + (minutes < 0 ? '-' : '+') + String(Math.floor(m / 60)).padStart(2, '0') + ':' +
    String(m % 60).padStart(2, '0');
}

// The zone's offset at an instant (seconds since 1970), in minutes east of UTC. The
// desktop's zone comes from Intl, daylight saving included; timeZoneName names another
// zone (tests).
export function offsetAt(utcSeconds, settings = currentSettings(), timeZoneName) {
  const zone = settings.timeZone || {};
  if (zone.mode === 'utc') return 0;
  if (zone.mode === 'fixed') return Number(zone.offsetMinutes) || 0;
  if (!timeZoneName) return -new Date(utcSeconds * 1000).getTimezoneOffset();
  const parts = new Intl.DateTimeFormat('en-US', {
    timeZone: timeZoneName, hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit',
    hour: '2-digit', minute: '2-digit', second: '2-digit'
  }).formatToParts(new Date(Math.floor(utcSeconds) * 1000));
  const get = (type) => Number(parts.find((p) => p.type === type).value);
  const wall = Date.UTC(get('year'), get('month') - 1, get('day'), get('hour'), get('minute'), get('second'));
  return Math.round((wall / 1000 - Math.floor(utcSeconds)) / 60);
}

// "2014-05-01 18:30:00 UTC+02:00": an instant in the chosen zone, to the second.
export function clockText(utcSeconds, settings = currentSettings(), timeZoneName) {
  const offset = offsetAt(utcSeconds, settings, timeZoneName);
  const d = new Date((Math.floor(utcSeconds) + offset * 60) * 1000);
  const two = (n) => String(n).padStart(2, '0');
  return d.getUTCFullYear() + '-' + two(d.getUTCMonth() + 1) + '-' + two(d.getUTCDate()) + ' ' +
    two(d.getUTCHours()) + ':' + two(d.getUTCMinutes()) + ':' + two(d.getUTCSeconds()) + ' ' + offsetName(offset);
}

// "+02:00", "-5:30", "+2" in minutes; NaN otherwise.
export function parseOffset(textValue) {
  const m = /^([+-])(\d{1,2})(?::(\d{2}))?$/.exec(String(textValue).trim());
  if (!m || Number(m[3] || 0) > 59) return NaN;
  return (m[1] === '-' ? -1 : 1) * (Number(m[2]) * 60 + Number(m[3] || 0));
}


// A distance in metres in the unit that goes with the chosen speed unit: km or mi.
export function distanceValue(metres, settings = currentSettings()) {
  return settings.speedUnit === 'mph' ? metres / (1000 * KMH_PER_MPH) : metres / 1000;
}

export function distanceUnitLabel(settings = currentSettings()) {
  return settings.speedUnit === 'mph' ? 'mi' : 'km';
}

// "18:30": the hour and minute of an instant in the chosen zone; the desktop's zone writes
// it in the desktop's locale.
export function hourText(utcSeconds, settings = currentSettings()) {
  const zone = settings.timeZone || {};
  if (zone.mode !== 'utc' && zone.mode !== 'fixed')
    return new Date(utcSeconds * 1000).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
  return clockText(utcSeconds, settings).slice(11, 16);
}

// The date and the time of an instant in the chosen zone, as two texts:
// { date: "2014-05-01", time: "18:30:00 UTC+02:00" }.
export function dateAndTime(utcSeconds, settings = currentSettings()) {
  const text = clockText(utcSeconds, settings);
  return { date: text.slice(0, 10), time: text.slice(11) };
}
