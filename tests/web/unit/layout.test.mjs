// The picture frames of the page, which the program's picture buttons must cover exactly.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LAYOUT, pictureFrames } from '../../../web/page/layout.js';

test('frames at known page sizes', () => {
  const cases = [
    // The page the layout was drawn for: the pictures fill the content's width.
    { size: [1280, 800], main: { x: 324, y: 80, width: 640, height: 360 }, sub: { x: 988, y: 80, width: 268, height: 201 } },
    // Wide and low: the height limits the main picture, the row is centred.
    { size: [1920, 600], main: { x: 897, y: 80, width: 284, height: 159 }, sub: { x: 1205, y: 80, width: 118, height: 88 } },
    // Too small for either: the smallest main picture.
    { size: [400, 300], main: { x: 324, y: 80, width: 160, height: 90 }, sub: { x: 508, y: 80, width: 67, height: 50 } },
  ];
  for (const { size, main, sub } of cases) assert.deepEqual(pictureFrames(...size), { main, sub }, size.join('x'));
});

test('at every size the frames keep their shapes, sit side by side and stay right of the list', () => {
  for (let width = 600; width <= 3000; width += 137) {
    for (let height = 400; height <= 1800; height += 113) {
      const { main, sub } = pictureFrames(width, height);
      const at = `${width}x${height}`;
      assert.ok(main.width >= LAYOUT.minMain, at);
      assert.ok(Math.abs(main.height - main.width * 9 / 16) < 1, at);
      assert.ok(Math.abs(sub.height - sub.width * 3 / 4) < 1, at);
      assert.equal(sub.x, main.x + main.width + LAYOUT.gap, at);
      assert.equal(main.y, sub.y, at);
      assert.ok(main.x >= LAYOUT.list + LAYOUT.pad, at);
      for (const n of [main.x, main.y, main.width, main.height, sub.x, sub.width, sub.height])
        assert.ok(Number.isInteger(n), at);
      // Once the content has room for the smallest row, the row fits inside it.
      if (width - LAYOUT.list - 2 * LAYOUT.pad >= LAYOUT.minMain * (1 + 268 / 640) + LAYOUT.gap)
        assert.ok(sub.x + sub.width <= width - LAYOUT.pad, at);
      if (main.width > LAYOUT.minMain)
        assert.ok(main.y + main.height <= height - LAYOUT.below, at);
    }
  }
});
