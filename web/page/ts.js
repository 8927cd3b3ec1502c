// ".TS" recordings: the page plays them in its own video element and sends the playing
// position to the server, which answers with the telemetry record of that time. The
// video's position, length and state go into the store.
import { delay, videoElement } from './dom.js';
import { address, command, send } from './server.js';
import { get, set } from './store.js';
import { beginSession, current, currentRate, setMode, setPlayState, takeTelemetry } from './session.js';

export { videoElement } from './dom.js';

const TS_POLL_MS = 250;
const TS_SKIP_SECONDS = 5;
// The element does not say a video's frame rate; the camera records 30 pictures a second.
const TS_FRAME_SECONDS = 1 / 30;

const ts = {
  polling: false,
  opened: false,      // "/open.html" has answered for the current file
  reverseTimer: 0,
  lastPosSent: -1
};

export function fileAddress(path) {
  const url = new URL('file:///');
  url.pathname = path;
  return url.href;
}

export async function playTs(index) {
  const video = videoElement();
  // The program's picture buttons stay over the page until the player is stopped, also
  // after a recording's end.
  if (get('mode') === 'sd') await command(address('url_stop_sd_player', '/stop_sd_player.html?set=') + '1');
  const mine = beginSession(index);
  stopReverse();
  setMode('ts');
  // select0925.js's open-file form may have hidden the video for a raw first choice.
  video.style.visibility = '';
  setPlayState('loading');
  ts.opened = false;
  const path = get('path');
  video.src = fileAddress(path);
  video.playbackRate = currentRate();
  video.play().catch(() => {});

  const first = await send(address('url_open_file', '/open.html?file=') + encodeURIComponent(path));
  if (!current(mine)) return;
  takeTelemetry(first);
  ts.lastPosSent = 0;
  ts.opened = true;
  pollTs();
}

export function stopTs() {
  const video = videoElement();
  stopReverse();
  if (video.getAttribute('src') || video.srcObject) {
    video.pause();
    video.removeAttribute('src');
    video.srcObject = null;
    video.load();
  }
}

// Sends the playing position whenever it moved; the server answers with the record at
// that time, or <nochange/> while the last one still holds.
async function pollTs() {
  if (ts.polling) return;
  ts.polling = true;
  try {
    while (get('mode') === 'ts') {
      const mine = get('session');
      const pos = Math.round(videoElement().currentTime * 1000) / 1000;
      if (ts.opened && Number.isFinite(pos) && pos !== ts.lastPosSent) {
        ts.lastPosSent = pos;
        const xml = await send(address('url_next_frame', '/next.html?pos=') + String(pos));
        if (!current(mine) || get('mode') !== 'ts') continue;
        takeTelemetry(xml);
      }
      await delay(TS_POLL_MS);
    }
  } finally {
    ts.polling = false;
  }
}

function stopReverse() {
  if (ts.reverseTimer) clearInterval(ts.reverseTimer);
  ts.reverseTimer = 0;
}

function tsStep(seconds) {
  const video = videoElement();
  stopReverse();
  video.pause();
  setPlayState('paused');
  video.currentTime = Math.max(0, video.currentTime + seconds);
}

function seekBy(seconds) {
  const video = videoElement();
  const duration = Number.isFinite(video.duration) ? video.duration : Infinity;
  video.currentTime = Math.min(duration, Math.max(0, video.currentTime + seconds));
}

export const TS_ACTIONS = {
  play: () => {
    stopReverse();
    videoElement().play().catch(() => {});
  },
  pause: () => {
    stopReverse();
    videoElement().pause();
    setPlayState('paused');
  },
  stop: () => {
    stopReverse();
    videoElement().pause();
    videoElement().currentTime = 0;
    setPlayState('stopped');
  },
  forward: () => seekBy(TS_SKIP_SECONDS),
  back: () => seekBy(-TS_SKIP_SECONDS),
  stepBack: () => tsStep(-TS_FRAME_SECONDS),
  stepForward: () => tsStep(TS_FRAME_SECONDS),
  // The video element has no backward play; reverse steps the position back.
  reverse: () => {
    if (ts.reverseTimer) return;
    const video = videoElement();
    video.pause();
    setPlayState('reverse');
    ts.reverseTimer = setInterval(() => {
      const next = video.currentTime - 0.25 * currentRate();
      if (next <= 0) {
        video.currentTime = 0;
        stopReverse();
        setPlayState('paused');
      } else {
        video.currentTime = next;
      }
    }, 250);
  }
};

// The video's length, 0 while unknown.
export function videoDuration() {
  const duration = videoElement().duration;
  return Number.isFinite(duration) ? duration : 0;
}

function updateTime() {
  if (get('mode') !== 'ts') return;
  set({ position: videoElement().currentTime, duration: videoDuration() });
}

// Seeks the video, where the next time update shows it.
export function seekTs(seconds) {
  videoElement().currentTime = seconds;
}

// The video's events into the store; onEnded() at the end of the video.
export function wireVideo({ onEnded }) {
  const video = videoElement();
  const mode = () => get('mode');
  video.addEventListener('timeupdate', updateTime);
  video.addEventListener('durationchange', updateTime);
  video.addEventListener('playing', () => { if (mode() === 'ts' && !ts.reverseTimer) setPlayState('playing'); });
  video.addEventListener('pause', () => { if (mode() === 'ts' && !ts.reverseTimer && get('state') === 'playing') setPlayState('paused'); });
  video.addEventListener('error', () => {
    if (mode() === 'ts' && video.error && get('state') === 'loading') setPlayState('failed');
  });
  video.addEventListener('ended', () => {
    if (mode() === 'ts') onEnded();
  });
}
