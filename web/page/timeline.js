// The timeline: the seek bar with the position and length as m:ss for either kind of
// recording, the raw player's position polled from the server, and seeking.
import { byId, delay } from './dom.js';
import { send, serverUrl } from './server.js';
import { idle, now } from './playback.js';
import { videoElement } from './ts.js';
import { onRouteIndexed } from './map.js';
import { showChartMarker } from './chart.js';

// The raw player's timeline, asked for five times a second while a raw recording is on.
const TIMELINE_POLL_MS = 200;

const timeline = {
  position: 0,        // the raw player's, in seconds
  duration: 0,
  playing: false,
  polling: false,
  pendingSeek: null,  // a time to seek to once the recording just started can seek
  seeking: false      // the user is dragging the seek bar
};

// The raw recording's length, 0 while unknown.
export function rawDuration() {
  return timeline.duration;
}

// "m:ss", or "h:mm:ss" from an hour on; whole seconds, rounded down.
export function formatTime(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return '0:00';
  const whole = Math.floor(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = String(whole % 60).padStart(2, '0');
  return h > 0 ? h + ':' + String(m).padStart(2, '0') + ':' + s : m + ':' + s;
}

// The reply of "/position_sd_player.html", or null when it is none.
export function parseTimeline(reply) {
  if (reply === null) return null;
  try {
    const value = JSON.parse(reply);
    if (!Number.isFinite(value.position) || !Number.isFinite(value.duration)) return null;
    return { position: value.position, duration: value.duration, playing: value.playing === true };
  } catch (error) {
    return null;
  }
}

export async function pollTimeline() {
  if (timeline.polling) return;
  timeline.polling = true;
  try {
    while (now.mode === 'sd' && !idle()) {
      const mine = now.session;
      const reply = await send(serverUrl('/position_sd_player.html'));
      if (mine !== now.session || now.mode !== 'sd') continue;
      const value = parseTimeline(reply);
      if (value) {
        timeline.position = value.position;
        timeline.duration = value.duration;
        timeline.playing = value.playing;
        showTimes(value.position, value.duration);
        if (value.duration > 0) onRawIndexed(mine);
      }
      await delay(TIMELINE_POLL_MS);
    }
  } finally {
    timeline.polling = false;
  }
}

// The recording can seek once it knows its length; a card unit's route can be read once
// its unit has been copied.
function onRawIndexed(mine) {
  if (timeline.pendingSeek !== null) {
    const seconds = timeline.pendingSeek;
    timeline.pendingSeek = null;
    seekTo(seconds);
  }
  onRouteIndexed(mine);
}

// Seeks the recording that starts now as soon as it can.
export function seekWhenIndexed(seconds) {
  timeline.pendingSeek = seconds;
}

export function clearPendingSeek() {
  timeline.pendingSeek = null;
}

// Seeks the playing recording: the page's own video, or the raw player (to the key frame
// at or before the time).
export function seekTo(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return;
  if (now.mode === 'ts') {
    videoElement().currentTime = seconds;
  } else if (now.mode === 'sd') {
    timeline.position = seconds;
    showTimes(seconds, timeline.duration);
    send(serverUrl('/seek_sd_player.html?set=' + seconds.toFixed(3)));
  }
}

// The seek bar, its m:ss texts and the chart's marker, for either kind of recording.
export function showTimes(position, duration) {
  const bar = byId('seek-bar');
  bar.max = String(duration);
  if (!timeline.seeking) bar.value = String(position);
  bar.style.setProperty('--progress', duration > 0 ? (100 * Math.min(position, duration) / duration) + '%' : '0%');
  if (!timeline.seeking) byId('time-current').textContent = formatTime(position);
  byId('time-total').textContent = formatTime(duration);
  showChartMarker(position);
}

export function wireSeekBar() {
  const bar = byId('seek-bar');
  bar.addEventListener('input', () => {
    timeline.seeking = true;
    byId('time-current').textContent = formatTime(Number(bar.value));
  });
  bar.addEventListener('change', () => {
    timeline.seeking = false;
    seekTo(Number(bar.value));
  });
}
