// The user's settings (event thresholds, speed unit, time zone), kept by the program in its
// settings file: read at start into the store, changed from a small panel. The views follow
// the store's settings through units.js.
import { byId, toast } from './dom.js';
import { text } from './texts.js';
import { send, serverUrl } from './server.js';
import { set } from './store.js';
import { currentSettings, isKnownZone, knownZones, offsetName, parseOffset } from './units.js';

// The unit and zone arithmetic lives in units.js; these names stay reachable here.
export { DEFAULT_SETTINGS, clockText, currentSettings, offsetAt, offsetName, parseOffset, speedUnitLabel, speedValue }
  from './units.js';

function adopt(settings) {
  set('settings', settings);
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

// The offset field serves a fixed offset, the name field a named zone.
function showZoneFields() {
  const mode = byId('set-zone').value;
  byId('set-offset').disabled = mode !== 'fixed';
  byId('set-offset').hidden = mode === 'named';
  byId('set-zone-name').hidden = mode !== 'named';
}

// The panel's fields from the settings.
function fillPanel(s) {
  byId('set-unit').value = s.speedUnit;
  byId('set-zone').value = s.timeZone.mode;
  byId('set-offset').value = offsetName(s.timeZone.offsetMinutes).replace('UTC', '') || '+00:00';
  byId('set-zone-name').value = s.timeZone.name || '';
  byId('set-position').value = s.positionFormat === 'decimal' ? 'decimal' : 'dms';
  byId('set-next-drive').checked = s.playNextDrive === true;
  showZoneFields();
  for (const kind of ['shock', 'braking', 'acceleration']) {
    const e = s.events[kind];
    byId('set-' + kind + '-on').checked = e.on;
    byId('set-' + kind).value = kind === 'shock' ? e.thresholdG : e.threshold;
  }
}

function panelChange() {
  const offset = parseOffset(byId('set-offset').value);
  const change = {
    speedUnit: byId('set-unit').value,
    timeZone: { mode: byId('set-zone').value },
    positionFormat: byId('set-position').value,
    playNextDrive: byId('set-next-drive').checked,
    events: {}
  };
  if (Number.isFinite(offset)) change.timeZone.offsetMinutes = offset;
  if (change.timeZone.mode === 'named') change.timeZone.name = byId('set-zone-name').value.trim();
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
    if (!panel.hidden) fillPanel(currentSettings());
  });
  byId('set-zone').addEventListener('change', showZoneFields);
  const names = byId('zone-names');
  for (const zone of knownZones()) {
    const option = document.createElement('option');
    option.value = zone;
    names.appendChild(option);
  }
  byId('btn-settings-save').addEventListener('click', async () => {
    const change = panelChange();
    // A name the page's clock does not know would be refused or shown wrong: said at once.
    if (change.timeZone.mode === 'named' && !isKnownZone(change.timeZone.name)) {
      toast(text('settingsUnknownZone', { name: change.timeZone.name }));
      return;
    }
    await changeSettings(change);
    fillPanel(currentSettings());
    panel.hidden = true;
  });
  byId('btn-settings-close').addEventListener('click', () => { panel.hidden = true; });
}
