// Small helpers over the page's document.

export function byId(id) {
  return document.getElementById(id);
}

// A new element whose content, when given, is set as text (never as HTML).
export function element(tag, className, content) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (content !== undefined) node.textContent = content;
  return node;
}

export function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

const toastBox = { timer: 0 };

// A short message at the bottom of the page for a few seconds.
export function toast(message) {
  const box = byId('toast');
  box.textContent = message;
  box.classList.add('shown');
  clearTimeout(toastBox.timer);
  toastBox.timer = setTimeout(() => box.classList.remove('shown'), 3500);
}

// The page's video element, where .TS recordings play (select0925.js's open-file form
// reaches it by its id too).
export function videoElement() {
  return byId('videoElement');
}

// A second video element beside it, which loads the next .TS recording ahead while one
// plays; at the end the two trade ids, so the next one plays on at once in the first's
// place. Made on first use.
export function aheadVideoElement() {
  let video = byId('videoAhead');
  if (!video) {
    video = document.createElement('video');
    video.id = 'videoAhead';
    video.playsInline = true;
    video.preload = 'auto';
    videoElement().after(video);
  }
  return video;
}
