// ".TS" recordings: the page plays them in its own video element and sends the playing
// position to the server, which answers with the telemetry record of that time.
import { byId, delay } from './dom.js';
import { address, command, send } from './server.js';
import { select } from './list.js';
import { beginSession, currentRate, nextIndex, now, play, setMode, setPlayState } from './playback.js';
import { showTelemetry } from './telemetry.js';
import { showTimes } from './timeline.js';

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

// The page's video element (select0925.js's open-file form reaches it by its id too).
export function videoElement() {
  return byId('videoElement');
}

export function fileAddress(path) {
  const url = new URL('file:///');
  url.pathname = path;
  return url.href;
}

export async function playTs(index) {
  const video = videoElement();
  // The program's picture buttons stay over the page until the player is stopped, also
  // after a recording's end.
  if (now.mode === 'sd') await command(address('url_stop_sd_player', '/stop_sd_player.html?set=') + '1');
  const mine = beginSession(index);
  stopReverse();
  setMode('ts');
  setPlayState('loading');
  ts.opened = false;
  video.src = fileAddress(now.path);
  video.playbackRate = currentRate();
  video.play().catch(() => {});

  const first = await send(address('url_open_file', '/open.html?file=') + encodeURIComponent(now.path));
  if (mine !== now.session) return;
  if (first !== null) showTelemetry(first);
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
    while (now.mode === 'ts') {
      const mine = now.session;
      const pos = Math.round(videoElement().currentTime * 1000) / 1000;
      if (ts.opened && Number.isFinite(pos) && pos !== ts.lastPosSent) {
        ts.lastPosSent = pos;
        const xml = await send(address('url_next_frame', '/next.html?pos=') + String(pos));
        if (mine !== now.session || now.mode !== 'ts') continue;
        if (xml !== null) showTelemetry(xml);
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
  if (now.mode !== 'ts') return;
  showTimes(videoElement().currentTime, videoDuration());
}

export function wireVideo() {
  const video = videoElement();
  video.addEventListener('timeupdate', updateTime);
  video.addEventListener('durationchange', updateTime);
  video.addEventListener('playing', () => { if (now.mode === 'ts' && !ts.reverseTimer) setPlayState('playing'); });
  video.addEventListener('pause', () => { if (now.mode === 'ts' && !ts.reverseTimer && now.state === 'playing') setPlayState('paused'); });
  video.addEventListener('error', () => {
    if (now.mode === 'ts' && video.error && now.state === 'loading') setPlayState('failed');
  });
  video.addEventListener('ended', () => {
    if (now.mode !== 'ts') return;
    const next = nextIndex();
    if (next < 0) {
      setPlayState('ended');
      return;
    }
    select(next);
    play(next);
  });
}
