// The picture frames of the page, which the program's picture buttons must cover exactly.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LAYOUT, belowPictures, listWidth, pictureFrames } from '../../../web/page/layout.js';

test('frames at known page sizes', () => {
  const cases = [
    // The page the layout was drawn for: the pictures fill the content's width.
    { size: [1280, 800], main: { x: 324, y: 80, width: 640, height: 360 }, sub: { x: 988, y: 80, width: 268, height: 201 } },
    // Wide and low: the height limits the main picture, the row is centred.
    { size: [1920, 600], main: { x: 675, y: 80, width: 426, height: 239 }, sub: { x: 1125, y: 80, width: 106, height: 79 }, side: 420 },
    // Laptops: the side column takes the width the height leaves, the sub picture what
    // leaves the now-playing card its room; narrow, the list is a drawer.
    { size: [1600, 1000], main: { x: 324, y: 80, width: 865, height: 486 }, sub: { x: 1213, y: 80, width: 363, height: 272 }, side: 363 },
    { size: [1366, 768], main: { x: 324, y: 80, width: 609, height: 342 }, sub: { x: 957, y: 80, width: 244, height: 183 }, side: 385 },
    { size: [1024, 640], main: { x: 48, y: 80, width: 483, height: 271 }, sub: { x: 555, y: 80, width: 149, height: 111 }, side: 420 },
    // Too small for either: the smallest main picture.
    { size: [400, 300], main: { x: 24, y: 80, width: 160, height: 90 }, sub: { x: 208, y: 80, width: 40, height: 30 }, side: 168 },
  ];
  for (const { size, main, sub, side = 268 } of cases)
    assert.deepEqual(pictureFrames(...size), { main, sub, side }, size.join('x'));
});

test('at every size the frames keep their shapes, sit side by side and stay right of the list', () => {
  for (let width = 600; width <= 3000; width += 137) {
    for (let height = 400; height <= 1800; height += 113) {
      const { main, sub, side } = pictureFrames(width, height);
      const at = `${width}x${height}`;
      assert.ok(main.width >= LAYOUT.minMain, at);
      assert.ok(Math.abs(main.height - main.width * 9 / 16) < 1, at);
      assert.ok(Math.abs(sub.height - sub.width * 3 / 4) < 1, at);
      assert.equal(sub.x, main.x + main.width + LAYOUT.gap, at);
      assert.equal(main.y, sub.y, at);
      assert.ok(main.x >= listWidth(width) + LAYOUT.pad, at);
      for (const n of [main.x, main.y, main.width, main.height, sub.x, sub.width, sub.height])
        assert.ok(Number.isInteger(n), at);
      // Once the content has room for the smallest row, the row fits inside it.
      if (width - listWidth(width) - 2 * LAYOUT.pad >= LAYOUT.minMain * (1 + 268 / 640) + LAYOUT.gap)
        assert.ok(sub.x + Math.max(sub.width, side) <= width - LAYOUT.pad, at);
      assert.ok(sub.width <= side, at);
      if (main.width > LAYOUT.minMain)
        assert.ok(main.y + main.height <= height - belowPictures(height), at);
    }
  }
});
