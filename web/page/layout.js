// Where the two pictures go. The program's picture buttons lie exactly over the page's two
// stages, so the page and the GTK window (pictureFrames in
// src/platform/gtk/Conversions.cpp) compute the frames with the same rule.
import { update } from './store.js';

// Integer steps, each rounding down.
export const LAYOUT = { top: 56, list: 300, pad: 24, gap: 24, below: 360, minMain: 160 };

// The main (16:9) and sub (4:3) picture frames for a page of the given size.
export function pictureFrames(width, height) {
  const content = Math.max(0, width - LAYOUT.list - 2 * LAYOUT.pad);
  const byWidth = Math.floor(Math.max(0, content - LAYOUT.gap) * 640 / 908);
  const byHeight = Math.floor(Math.max(0, height - LAYOUT.top - LAYOUT.pad - LAYOUT.below) * 16 / 9);
  const mainWidth = Math.max(LAYOUT.minMain, Math.min(byWidth, byHeight));
  const subWidth = Math.floor(mainWidth * 268 / 640);
  const row = mainWidth + LAYOUT.gap + subWidth;
  const x = LAYOUT.list + LAYOUT.pad + Math.floor(Math.max(0, content - row) / 2);
  const y = LAYOUT.top + LAYOUT.pad;
  return {
    main: { x, y, width: mainWidth, height: Math.floor(mainWidth * 9 / 16) },
    sub: { x: x + mainWidth + LAYOUT.gap, y, width: subWidth, height: Math.floor(subWidth * 3 / 4) }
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
  update('layout', (count) => count + 1);
}
