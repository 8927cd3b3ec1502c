// ".TS" recordings: the page plays them in its own video element and sends the playing
// position to the server, which answers with the telemetry record of that time. The
// video's position, length and state go into the store.
import { aheadVideoElement, delay, videoElement } from './dom.js';
import { address, command, send } from './server.js';
import { get, set } from './store.js';
import { beginSession, current, currentRate, nextIndex, setMode, setPlayState, takeTelemetry } from './session.js';

export { videoElement } from './dom.js';

const TS_POLL_MS = 250;
const TS_SKIP_SECONDS = 5;
// The element does not say a video's frame rate; the camera records 30 pictures a second.
const TS_FRAME_SECONDS = 1 / 30;

const ts = {
  ahead: null,        // the path the ahead element holds, loaded while the current one plays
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
  // The program's picture buttons stay over the page until the player is stopped, also
  // after a recording's end.
  if (get('mode') === 'sd') await command(address('url_stop_sd_player', '/stop_sd_player.html?set=') + '1');
  const mine = beginSession(index);
  stopReverse();
  setMode('ts');
  const path = get('path');
  // The next recording of a drive was loaded ahead: it plays on in place of the one that
  // ended, without loading again.
  const tookAhead = takeAhead(path);
  const video = videoElement();
  // select0925.js's open-file form may have hidden the video for a raw first choice.
  video.style.visibility = '';
  setPlayState('loading');
  ts.opened = false;
  if (!tookAhead) video.src = fileAddress(path);
  video.playbackRate = currentRate();
  video.play().catch(() => {});
  loadAhead();

  const first = await send(address('url_open_file', '/open.html?file=') + encodeURIComponent(path));
  if (!current(mine)) return;
  takeTelemetry(first);
  ts.lastPosSent = 0;
  ts.opened = true;
  pollTs();
}

// Loads the list's next recording into the ahead element when it is a .TS, so that the
// end of this one goes on into it at once.
function loadAhead() {
  const next = nextIndex();
  const recording = next >= 0 ? get('recordings')[next] : null;
  if (!recording || recording.kind !== 'ts') {
    clearAhead();
    return;
  }
  if (ts.ahead === recording.path) return;
  ts.ahead = recording.path;
  const ahead = aheadVideoElement();
  ahead.src = fileAddress(recording.path);
  ahead.load();
}

function clearAhead() {
  ts.ahead = null;
  const ahead = document.getElementById('videoAhead');
  if (ahead && ahead.getAttribute('src')) {
    ahead.removeAttribute('src');
    ahead.load();
  }
}

// The ahead element becomes the page's video when it holds path: the two trade ids, so
// the styles, the listeners' checks and every reader of the video follow.
function takeAhead(path) {
  if (ts.ahead !== path) return false;
  const ended = videoElement();
  const ahead = aheadVideoElement();
  ended.pause();
  ended.id = 'videoAhead';
  ahead.id = 'videoElement';
  ahead.style.visibility = ended.style.visibility;
  ended.style.visibility = '';
  ts.ahead = null;
  clearAhead();
  return true;
}

export function stopTs() {
  const video = videoElement();
  stopReverse();
  clearAhead();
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
// Both elements are wired; only the events of the one that is the page's video count.
export function wireVideo({ onEnded }) {
  const mode = () => get('mode');
  for (const video of [videoElement(), aheadVideoElement()]) {
    const shown = () => video === videoElement() && mode() === 'ts';
    video.addEventListener('timeupdate', () => { if (shown()) updateTime(); });
    video.addEventListener('durationchange', () => { if (shown()) updateTime(); });
    video.addEventListener('playing', () => { if (shown() && !ts.reverseTimer) setPlayState('playing'); });
    video.addEventListener('pause', () => { if (shown() && !ts.reverseTimer && get('state') === 'playing') setPlayState('paused'); });
    video.addEventListener('error', () => {
      if (shown() && video.error && get('state') === 'loading') setPlayState('failed');
    });
    video.addEventListener('ended', () => {
      if (shown()) onEnded();
    });
  }
}
