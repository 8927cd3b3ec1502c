// Raw recordings: the program's player plays them into its picture buttons; the page
// sends the transport commands and polls the telemetry, the timeline and the recording's
// end into the store.
import { delay } from './dom.js';
import { address, command, send, serverUrl } from './server.js';
import { get, set } from './store.js';
import { tripOf } from './recordings.js';
import { beginSession, current, currentRate, idle, nextIndex, renewSession, sameDrive, setMode, setPlayState,
  takeTelemetry } from './session.js';
import { currentSettings } from './units.js';
import { parseTimeline } from './timeline.js';
import { playTs, stopTs } from './ts.js';

const RAW_POLL_MS = 500;
// The raw player's timeline, asked for five times a second while a raw recording is on.
const TIMELINE_POLL_MS = 200;

const raw = { polling: false, timelinePolling: false };

export async function playRaw(index) {
  stopTs();
  const mine = beginSession(index);
  setMode('sd');
  setPlayState('starting');
  await command(address('url_start_sd_player', '/start_sd_player.html?filepath=') + encodeURIComponent(get('path')));
  if (!current(mine)) return;
  setPlayState('playing');
  await keepRate();
  pollRaw();
  pollTimeline();
}

// Every start plays at 1×; the rate the page shows is sent again so that it is the rate
// played.
async function keepRate() {
  const rate = currentRate();
  if (rate !== 1) await rawCommand('url_playrate_sd_player', '/playrate_sd_player.html?set=', String(rate));
}

// The program started the recording itself (the open-file flow).
export function followRaw(index) {
  stopTs();
  beginSession(index);
  setMode('sd');
  setPlayState('playing');
  pollRaw();
  pollTimeline();
}

// One loop per page: it asks for the telemetry and for the end of the recording; at the
// end it goes on to the next recording of the list.
async function pollRaw() {
  if (raw.polling) return;
  raw.polling = true;
  try {
    while (get('mode') === 'sd' && !idle()) {
      const mine = get('session');
      const gps = await send(address('url_sd_player_GPS', '/sd_player_GPS.html?set=') + '1');
      if (!current(mine)) continue;  // a new start: its own round
      takeTelemetry(gps);

      const next = get('trip') ? indexAfterTripMember() : nextIndex();
      const nextPath = next >= 0 ? get('recordings')[next].path : get('path');
      const end = await send(address('url_video_end', '/video_end.html?filepath=') + encodeURIComponent(nextPath) + '&updata=false');
      if (!current(mine)) continue;
      // Reverse play that reaches the start ends the recording too; it stays there.
      if (end === 'true' && get('state') === 'reverse') setPlayState('ended');
      else if (end === 'true' && get('state') !== 'stopped') await onRawEnded(next);
      await delay(RAW_POLL_MS);
    }
  } finally {
    raw.polling = false;
  }
}

// The player plays a trip's members on by itself and ends at the trip's end: what follows
// is the recording after the trip's last member. A player that ended before the last
// member goes on with the member after the one it played.
function indexAfterTripMember() {
  const list = get('recordings');
  const trip = tripOf(list, get('index'));
  const member = get('member');
  if (trip && member + 1 < trip.items.length) return trip.items[member + 1].index;
  const last = trip ? trip.items[trip.items.length - 1].index : get('index');
  for (let i = last + 1; i < list.length; ++i)
    if (list[i].kind !== 'card') return i;
  return -1;
}

// The end of a drive stops at its last picture with the next drive selected; the next
// drive starts, as a trip of its own, when the user picks it or when the settings say to
// play on. A recording of the same drive that the player did not go on into follows.
async function onRawEnded(next) {
  if (next < 0) {
    setPlayState('ended');
    return;
  }
  if (!sameDrive(get('index'), next)) {
    set('selected', next);
    if (!currentSettings().playNextDrive) {
      setPlayState('ended');
      return;
    }
    if (get('recordings')[next].kind === 'ts') await playTs(next);
    else await playRaw(next);
    return;
  }
  if (get('recordings')[next].kind === 'ts') {
    set('selected', next);
    await playTs(next);
    return;
  }
  beginSession(next);
  set('selected', next);
  setPlayState('playing');
  // "true" asks the program to start the path at once.
  await send(address('url_video_end', '/video_end.html?filepath=') + encodeURIComponent(get('path')) + '&updata=true');
  await keepRate();
}

// Asks the raw player's position and length (the trip's while a trip plays) into the
// store; the list follows the member the player went on into.
async function pollTimeline() {
  if (raw.timelinePolling) return;
  raw.timelinePolling = true;
  try {
    while (get('mode') === 'sd' && !idle()) {
      const mine = get('session');
      const reply = await send(serverUrl('/position_sd_player.html'));
      if (!current(mine) || get('mode') !== 'sd') continue;
      const value = parseTimeline(reply);
      if (value) {
        set({ position: value.position, duration: value.duration, trip: value.trip,
          member: value.trip ? value.member : 0 });
        // The recording can seek once it knows its length.
        if (value.duration > 0 && get('pendingSeek') !== null) {
          const seconds = get('pendingSeek');
          set('pendingSeek', null);
          seekRaw(seconds);
        }
      }
      await delay(TIMELINE_POLL_MS);
    }
  } finally {
    raw.timelinePolling = false;
  }
}

// Seeks the raw player to the key frame at or before the time (trip time in a trip). A
// stopped or ended recording plays again from there, and the page says so: the seek waits
// until the player has started it again and told its length.
export function seekRaw(seconds) {
  set('position', seconds);
  if (idle()) {
    set('pendingSeek', seconds);
    RAW_ACTIONS.play();
    return;
  }
  send(serverUrl((get('trip') ? '/seek_sd_player.html?trip=' : '/seek_sd_player.html?set=') + seconds.toFixed(3)));
}

export function rawCommand(name, path, value) {
  return command(address(name, path) + (value ?? '1'));
}

// The page's state changes at once, so that keys pressed in quick succession toggle as
// they should; after a stop or the end, the poll loop starts again only once the program
// has taken the command, or it would read the old end.
export const RAW_ACTIONS = {
  play: () => rawResume('playing', 'url_play_sd_player', '/play_sd_player.html?set='),
  pause: () => {
    setPlayState('paused');
    return rawCommand('url_pause_sd_player', '/pause_sd_player.html?set=');
  },
  stop: () => {
    setPlayState('stopped');
    return rawCommand('url_stop_sd_player', '/stop_sd_player.html?set=');
  },
  forward: () => rawResume('playing', 'url_forward_sd_player', '/forward_sd_player.html?set='),
  // The player skips back about a second and plays on in reverse.
  back: () => rawResume('reverse', 'url_backward_sd_player', '/backward_sd_player.html?set='),
  reverse: () => rawResume('reverse', 'url_backtrack_sd_player', '/backtrack_sd_player.html?set='),
  stepBack: () => rawStep('back'),
  stepForward: () => rawStep('fwd')
};

// One picture of both cameras; the player steps only while paused, so the step pauses
// first (a pause while paused changes nothing).
async function rawStep(dir) {
  await RAW_ACTIONS.pause();
  await send(serverUrl('/step_sd_player.html?dir=' + dir));
}

// Play, forward and reverse start the recording again in the program after a stop or
// its end.
async function rawResume(state, name, path) {
  const wasIdle = idle();
  setPlayState(state);
  if (wasIdle) renewSession();
  await rawCommand(name, path);
  if (wasIdle) await keepRate();
  pollRaw();
  pollTimeline();
}
