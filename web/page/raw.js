// Raw recordings: the program's player plays them into its picture buttons; the page
// sends the transport commands and polls the telemetry and the recording's end.
import { delay } from './dom.js';
import { address, command, send, serverUrl } from './server.js';
import { recordings, select, tripOf } from './list.js';
import { beginSession, idle, nextIndex, now, renewSession, setMode, setPlayState } from './playback.js';
import { playTs, stopTs } from './ts.js';
import { showTelemetry } from './telemetry.js';
import { inTripTime, pollTimeline, tripMember } from './timeline.js';

const RAW_POLL_MS = 500;

const raw = { polling: false };

export async function playRaw(index) {
  stopTs();
  const mine = beginSession(index);
  setMode('sd');
  setPlayState('starting');
  await command(address('url_start_sd_player', '/start_sd_player.html?filepath=') + encodeURIComponent(now.path));
  if (mine !== now.session) return;
  setPlayState('playing');
  pollRaw();
  pollTimeline();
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
    while (now.mode === 'sd' && !idle()) {
      const mine = now.session;
      const gps = await send(address('url_sd_player_GPS', '/sd_player_GPS.html?set=') + '1');
      if (mine !== now.session) continue;  // a new start: its own round
      if (gps !== null) showTelemetry(gps);

      const next = inTripTime() ? indexAfterTripMember() : nextIndex();
      const nextPath = next >= 0 ? recordings()[next].path : now.path;
      const end = await send(address('url_video_end', '/video_end.html?filepath=') + encodeURIComponent(nextPath) + '&updata=false');
      if (mine !== now.session) continue;
      // Reverse play that reaches the start ends the recording too; it stays there.
      if (end === 'true' && now.state === 'reverse') setPlayState('ended');
      else if (end === 'true' && now.state !== 'stopped') await onRawEnded(next);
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
  const list = recordings();
  const trip = tripOf(list, now.index);
  const member = tripMember();
  if (trip && member + 1 < trip.items.length) return trip.items[member + 1].index;
  const last = trip ? trip.items[trip.items.length - 1].index : now.index;
  for (let i = last + 1; i < list.length; ++i)
    if (list[i].kind !== 'card') return i;
  return -1;
}

async function onRawEnded(next) {
  if (next < 0) {
    setPlayState('ended');
    return;
  }
  if (recordings()[next].kind === 'ts') {
    select(next);
    await playTs(next);
    return;
  }
  beginSession(next);
  select(next);
  setPlayState('playing');
  // "true" asks the program to start the path at once.
  await send(address('url_video_end', '/video_end.html?filepath=') + encodeURIComponent(now.path) + '&updata=true');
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
  pollRaw();
  pollTimeline();
}
