// Where the two pictures go. The program's picture buttons lie exactly over the page's two
// stages, so the page and the GTK window (pictureFrames in
// src/platform/gtk/Conversions.cpp) compute the frames with the same rule.
import { update } from './store.js';

// The rule, in integer steps that each round down: a top bar; the list column, except in a
// narrow window, where the list is a drawer; a row of the main picture (16:9) and a side
// column with the sub picture (4:3) over the now-playing card; under the row, 45% of the
// height (from belowMin to below) for the transport bar, the map and the telemetry.
export const LAYOUT = {
  top: 56, list: 300, narrow: 1100, pad: 24, gap: 24, panelGap: 12, below: 360, belowMin: 280, minMain: 160,
  sideMax: 420, info: 147, short: 700
};

export function listWidth(width) {
  return width >= LAYOUT.narrow ? LAYOUT.list : 0;
}

export function belowPictures(height) {
  return Math.min(LAYOUT.below, Math.max(LAYOUT.belowMin, Math.floor(height * 45 / 100)));
}

// The main (16:9) and sub (4:3) picture frames and the side column's width (from the sub
// picture's x) for a page of the given size.
export function pictureFrames(width, height) {
  const list = listWidth(width);
  const content = Math.max(0, width - list - 2 * LAYOUT.pad);
  const byWidth = Math.floor(Math.max(0, content - LAYOUT.gap) * 640 / 908);
  const byHeight = Math.floor(Math.max(0, height - LAYOUT.top - LAYOUT.pad - belowPictures(height)) * 16 / 9);
  const mainWidth = Math.max(LAYOUT.minMain, Math.min(byWidth, byHeight));
  const mainHeight = Math.floor(mainWidth * 9 / 16);
  const side = Math.max(Math.floor(mainWidth * 268 / 640), Math.min(content - mainWidth - LAYOUT.gap, LAYOUT.sideMax));
  const subRoom = Math.max(0, mainHeight - LAYOUT.panelGap - LAYOUT.info);
  const subWidth = Math.max(Math.floor(mainWidth / 4), Math.min(side, Math.floor(subRoom * 4 / 3)));
  const row = mainWidth + LAYOUT.gap + side;
  const x = list + LAYOUT.pad + Math.floor(Math.max(0, content - row) / 2);
  const y = LAYOUT.top + LAYOUT.pad;
  return {
    main: { x, y, width: mainWidth, height: mainHeight },
    sub: { x: x + mainWidth + LAYOUT.gap, y, width: subWidth, height: Math.floor(subWidth * 3 / 4) },
    side
  };
}

// Puts the frames for the window's size into the stylesheet's variables; the views that
// measure themselves (map, chart) follow the store's layout count.
export function applyLayout() {
  const frames = pictureFrames(window.innerWidth, window.innerHeight);
  const style = document.documentElement.style;
  style.setProperty('--main-x', frames.main.x + 'px');
  style.setProperty('--main-y', frames.main.y + 'px');
  style.setProperty('--main-w', frames.main.width + 'px');
  style.setProperty('--main-h', frames.main.height + 'px');
  style.setProperty('--sub-x', frames.sub.x + 'px');
  style.setProperty('--sub-w', frames.sub.width + 'px');
  style.setProperty('--sub-h', frames.sub.height + 'px');
  style.setProperty('--side-w', frames.side + 'px');
  // A narrow window folds the list into a drawer; a short one packs the telemetry panel.
  document.body.classList.toggle('narrow', listWidth(window.innerWidth) === 0);
  document.body.classList.toggle('short', window.innerHeight < LAYOUT.short);
  if (listWidth(window.innerWidth) > 0) document.body.classList.remove('drawer-open');
  update('layout', (count) => count + 1);
}
