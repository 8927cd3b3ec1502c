// The user's settings (event thresholds, speed unit, time zone), kept by the program in its
// settings file: read at start, changed from a small panel. Speeds and times the page
// shows pass through speedValue and clockText, so they follow the unit and zone; the
// program's own documents stay as they are, in km/h.
import { byId, toast } from './dom.js';
import { text } from './texts.js';
import { send, serverUrl } from './server.js';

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

const state = { settings: DEFAULT_SETTINGS, listeners: [] };

export function currentSettings() {
  return state.settings;
}

// Called with the settings whenever they change (views redraw in the new unit or zone).
export function onSettingsChange(listener) {
  state.listeners.push(listener);
}

function adopt(settings) {
  state.settings = settings;
  for (const listener of state.listeners) listener(settings);
}

// A speed in km/h in the chosen unit, as a number.
export function speedValue(kmh, settings = state.settings) {
  return settings.speedUnit === 'mph' ? kmh / KMH_PER_MPH : kmh;
}

export function speedUnitLabel(settings = state.settings) {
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
export function offsetAt(utcSeconds, settings = state.settings, timeZoneName) {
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
export function clockText(utcSeconds, settings = state.settings, timeZoneName) {
  const offset = offsetAt(utcSeconds, settings, timeZoneName);
  const d = new Date((Math.floor(utcSeconds) + offset * 60) * 1000);
  const two = (n) => String(n).padStart(2, '0');
  return d.getUTCFullYear() + '-' + two(d.getUTCMonth() + 1) + '-' + two(d.getUTCDate()) + ' ' +
    two(d.getUTCHours()) + ':' + two(d.getUTCMinutes()) + ':' + two(d.getUTCSeconds()) + ' ' + offsetName(offset);
}

export async function loadSettings() {
  const reply = await send(serverUrl('/settings.html'));
  try {
    if (reply !== null) adopt(JSON.parse(reply));
  } catch (error) {
    // The defaults stay.
  }
}

// Sends a change; the reply is the settings in force, with "error" when refused.
export async function changeSettings(change) {
  const reply = await send(serverUrl('/settings.html?set=' + encodeURIComponent(JSON.stringify(change))));
  let settings = null;
  try {
    settings = reply === null ? null : JSON.parse(reply);
  } catch (error) {
    settings = null;
  }
  if (!settings) {
    toast(text('settingsNoAnswer'));
    return;
  }
  if (settings.error) toast(text('settingsRefused', { reason: settings.error }));
  delete settings.error;
  adopt(settings);
}

// The panel's fields from the settings.
function fillPanel(s) {
  byId('set-unit').value = s.speedUnit;
  byId('set-zone').value = s.timeZone.mode;
  byId('set-offset').value = offsetName(s.timeZone.offsetMinutes).replace('UTC', '') || '+00:00';
  byId('set-offset').disabled = s.timeZone.mode !== 'fixed';
  for (const kind of ['shock', 'braking', 'acceleration']) {
    const e = s.events[kind];
    byId('set-' + kind + '-on').checked = e.on;
    byId('set-' + kind).value = kind === 'shock' ? e.thresholdG : e.threshold;
  }
}

// "+02:00", "-5:30", "+2" in minutes; NaN otherwise.
export function parseOffset(textValue) {
  const m = /^([+-])(\d{1,2})(?::(\d{2}))?$/.exec(String(textValue).trim());
  if (!m || Number(m[3] || 0) > 59) return NaN;
  return (m[1] === '-' ? -1 : 1) * (Number(m[2]) * 60 + Number(m[3] || 0));
}

function panelChange() {
  const offset = parseOffset(byId('set-offset').value);
  const change = {
    speedUnit: byId('set-unit').value,
    timeZone: { mode: byId('set-zone').value },
    events: {}
  };
  if (Number.isFinite(offset)) change.timeZone.offsetMinutes = offset;
  for (const kind of ['shock', 'braking', 'acceleration']) {
    const value = Number(byId('set-' + kind).value);
    const key = kind === 'shock' ? 'thresholdG' : 'threshold';
    change.events[kind] = { on: byId('set-' + kind + '-on').checked };
    if (Number.isFinite(value)) change.events[kind][key] = value;
  }
  return change;
}

export function wireSettings() {
  const panel = byId('settings-panel');
  byId('btn-settings').addEventListener('click', () => {
    panel.hidden = !panel.hidden;
    if (!panel.hidden) fillPanel(state.settings);
  });
  byId('set-zone').addEventListener('change', () => {
    byId('set-offset').disabled = byId('set-zone').value !== 'fixed';
  });
  byId('btn-settings-save').addEventListener('click', async () => {
    await changeSettings(panelChange());
    fillPanel(state.settings);
    panel.hidden = true;
  });
  byId('btn-settings-close').addEventListener('click', () => { panel.hidden = true; });
  onSettingsChange(() => {
    byId('tele-speed-unit').textContent = speedUnitLabel();
  });
}
