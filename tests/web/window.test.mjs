// The window a driver sees: the layout at laptop sizes (every main panel inside the page,
// none over another, none cutting its content, the list in a drawer when narrow), panels
// that step the program's pictures aside while they lie over them, readable fields, and
// the keys: seeks that keep pause and play, the trip's ends, full screen, the list of keys
// and the sound of a .TS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startServer, launchBrowser, openMainPage, tempFolder, dated, fixture, commands, until, windowFrames } from './harness.mjs';

let server;
let browser;
let recording;

before(async () => {
  // Twenty seconds at ten pictures a second.
  recording = join(tempFolder(), 'drive.sd');
  fixture('sd', '--out', recording, '--main', '320x240', '--sub', '160x120', '--frames', '200', '--fps', '10',
    '--gop', '10', '--start', '2014-05-01-16-30-00');
  dated(recording, 2014, 5, 1, 16, 30);
  server = await startServer(['--recording', recording]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// The page with the raw recording playing, its length known.
async function playing(viewport = { width: 1280, height: 800 }, lang = 'en') {
  const opened = await openMainPage(browser, server.port, lang, viewport);
  await opened.page.waitForSelector('#rec-0', { state: 'attached' });
  await opened.page.$eval('#rec-0', (entry) => entry.click());
  await opened.page.waitForFunction(() => document.getElementById('time-total').textContent === '0:20', null, { timeout: 20000 });
  return opened;
}

const coveredAsks = (requests) => commands(requests, '/window.html').map((url) => url.searchParams.get('covered')).filter((v) => v !== null);

const MAIN_PANELS = ['.topbar', '.sidebar', '#stage-main', '#stage-sub', '#info-card', '#transport', '#map-panel', '#telemetry-panel'];

// Each main panel's box, whether it shows, and what of its content lies outside it.
function geometry(page) {
  return page.evaluate((selectors) => {
    const boxOf = (node) => {
      const r = node.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
    };
    const shows = (node) => {
      const style = getComputedStyle(node);
      const r = node.getBoundingClientRect();
      return style.visibility !== 'hidden' && style.display !== 'none' && r.width > 0 && r.height > 0 &&
        r.right > 0 && r.left < innerWidth;
    };
    return selectors.map((selector) => {
      const node = document.querySelector(selector);
      const box = boxOf(node);
      // Content cut at the panel's edge: a descendant that shows and reaches past it.
      const cut = [];
      for (const child of node.querySelectorAll('*')) {
        if (!shows(child) || child.closest('.leaflet-container, svg, .stage-empty, .event-list, .recording-list')) continue;
        // The seek bar's thumb stands out of its 4 px track by design.
        const inSeekBar = child.closest('.seek-track') !== null;
        const c = boxOf(child);
        const name = child.id || child.className || child.tagName;
        if (c.left < box.left - 1 || c.top < box.top - 1 || c.right > box.right + 1 || c.bottom > box.bottom + 1)
          cut.push(name + ' ' + JSON.stringify(c));
        // A line squeezed lower than its text, which it cuts or lets draw over the next
        // (glyphs a pixel or two past a tight line height aside); a text cut to a number
        // of lines on purpose is no fault.
        else if (!inSeekBar && child.clientHeight > 0 && getComputedStyle(child).webkitLineClamp === 'none' &&
          getComputedStyle(child).overflowY !== 'auto' &&
          child.scrollHeight - child.clientHeight > (/hidden|clip/.test(getComputedStyle(child).overflowY) ? 1 : 4))
          cut.push(name + ' squeezed to ' + child.clientHeight + ' of ' + child.scrollHeight + ' px');
      }
      return { selector, box, shows: shows(node), cut, overflow: node.scrollHeight > node.clientHeight + 1 };
    });
  }, MAIN_PANELS);
}

const overlap = (a, b) => a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1;

test('at laptop sizes every panel lies inside the page, none over another, none cutting its content', async () => {
  const sizes = [
    { width: 1600, height: 1000, lang: 'en' },
    { width: 1366, height: 768, lang: 'fr' },
    { width: 1024, height: 640, lang: 'fr' },
    { width: 1024, height: 640, lang: 'en' },
  ];
  const frames = windowFrames(sizes.map(({ width, height }) => [width, height]));
  for (const [i, { width, height, lang }] of sizes.entries()) {
    const at = `${width}x${height} ${lang}`;
    const { page, errors } = await playing({ width, height }, lang);
    const panels = await geometry(page);
    const shown = panels.filter((p) => p.shows);
    const narrow = width < 1100;
    assert.equal(panels.find((p) => p.selector === '.sidebar').shows, !narrow, `${at}: the list is a column or a closed drawer`);
    for (const p of shown) {
      assert.ok(p.box.left >= 0 && p.box.top >= 0 && p.box.right <= width && p.box.bottom <= height,
        `${at}: ${p.selector} inside the page: ${JSON.stringify(p.box)}`);
      assert.deepEqual(p.cut, [], `${at}: ${p.selector} shows all of its content`);
      if (p.selector !== '.sidebar') assert.equal(p.overflow, false, `${at}: ${p.selector} does not overflow`);
    }
    for (let a = 0; a < shown.length; ++a)
      for (let b = a + 1; b < shown.length; ++b)
        assert.ok(!overlap(shown[a].box, shown[b].box), `${at}: ${shown[a].selector} and ${shown[b].selector} overlap`);
    // The program's picture buttons lie exactly over the stages at this size.
    const stage = (id) => page.$eval(id, (node) => {
      const r = node.getBoundingClientRect();
      return { x: r.left, y: r.top, width: r.width, height: r.height };
    });
    assert.deepEqual(await stage('#stage-main'), frames[i].main, at);
    assert.deepEqual(await stage('#stage-sub'), frames[i].sub, at);
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('a narrow window keeps the list in a drawer: it opens over the pictures, which step aside, and a choice closes it', async () => {
  const { page, requests, errors } = await playing({ width: 1024, height: 640 });
  assert.equal(await page.isVisible('#btn-drawer'), true);
  await page.click('#btn-drawer');
  // Open once it has slid in.
  await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().left === 0);
  const entry = await page.$eval('#rec-0', (node) => {
    const r = node.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
  });
  assert.ok(entry.left >= 0 && entry.right <= 1024 && entry.bottom <= 640, JSON.stringify(entry));
  await until(() => coveredAsks(requests).at(-1) === '1', 'the pictures step aside under the drawer');
  await page.click('#rec-0');
  await page.waitForFunction(() => !document.body.classList.contains('drawer-open'));
  await until(() => coveredAsks(requests).at(-1) === '0', 'the pictures come back');
  assert.deepEqual(errors, []);
  await page.close();
});

// The contrast ratio of WCAG 2 between two sRGB colours.
function contrast(a, b) {
  const luminance = ([r, g, bl]) => {
    const lin = (c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(bl);
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// The text colour of each field and button of a panel and the colour behind it (the
// backgrounds of it and its ancestors laid over one another).
function fieldColours(page, panel) {
  return page.$$eval(`${panel} input:not([type="checkbox"]), ${panel} select, ${panel} button`, (nodes) => {
    const rgba = (text) => {
      const m = text.match(/rgba?\(([^)]+)\)/);
      const [r, g, b, a = 1] = m ? m[1].split(',').map(Number) : [0, 0, 0, 0];
      return [r, g, b, a];
    };
    return nodes.map((node) => {
      const layers = [];
      for (let at = node; at; at = at.parentElement) layers.push(rgba(getComputedStyle(at).backgroundColor));
      let behind = [255, 255, 255];
      for (const [r, g, b, a] of layers.reverse()) behind = [r * a + behind[0] * (1 - a), g * a + behind[1] * (1 - a), b * a + behind[2] * (1 - a)];
      return { id: node.id || node.outerHTML.slice(0, 40), text: rgba(getComputedStyle(node).color).slice(0, 3), behind, disabled: node.disabled };
    });
  });
}

test('the settings open whole over the pictures, which step aside, with readable fields', async () => {
  for (const viewport of [{ width: 1280, height: 800 }, { width: 1366, height: 768 }, { width: 1024, height: 640 }]) {
    const at = `${viewport.width}x${viewport.height}`;
    const { page, requests, errors } = await playing(viewport);
    await page.click('#btn-settings');
    await until(() => coveredAsks(requests).at(-1) === '1', `${at}: the pictures step aside under the settings`);
    const box = await page.$eval('#settings-panel', (node) => {
      const r = node.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    });
    assert.ok(box.left >= 0 && box.top >= 0 && box.right <= viewport.width && box.bottom <= viewport.height, `${at}: ${JSON.stringify(box)}`);
    const fields = await fieldColours(page, '#settings-panel');
    assert.ok(fields.length >= 8, `${at}: the panel's fields`);
    for (const field of fields) {
      if (field.disabled) continue;
      const ratio = contrast(field.text, field.behind);
      assert.ok(ratio >= 4.5, `${at}: ${field.id} text ${field.text} on ${field.behind.map(Math.round)}: ${ratio.toFixed(2)}`);
    }
    await page.click('#btn-settings-close');
    await until(() => coveredAsks(requests).at(-1) === '0', `${at}: the pictures come back`);
    assert.deepEqual(errors, []);
    await page.close();
  }
});

// The seek commands' targets in seconds, in order.
const seekTargets = (requests) => commands(requests, '/seek_sd_player.html')
  .map((url) => Number(url.searchParams.get('trip') ?? url.searchParams.get('set')));
const TRANSPORT = ['/pause_sd_player.html', '/play_sd_player.html', '/forward_sd_player.html', '/backward_sd_player.html',
  '/backtrack_sd_player.html'];
const transportSent = (requests) => TRANSPORT.reduce((n, name) => n + commands(requests, name).length, 0);

test('the arrows seek 5 s, with Shift 30 s, Home and End go to the ends, all keeping the pause', async () => {
  const { page, requests, errors } = await playing();
  await until(async () => Number(await page.$eval('#seek-bar', (bar) => bar.value)) >= 1, 'the position advances', 20000);
  await page.keyboard.press(' ');
  await page.waitForSelector('#play-state[data-state="paused"]');
  await until(() => commands(requests, '/pause_sd_player.html').length === 1, 'the pause');
  const position = Number(await page.$eval('#seek-bar', (bar) => bar.value));
  const before = transportSent(requests);

  // key, Shift, where the seek lands (from the position before it; the end keeps half a
  // second of the 20 s recording).
  const cases = [
    ['ArrowRight', false, (p) => p + 5],
    ['ArrowLeft', false, (p) => p - 5],
    ['ArrowRight', true, () => 19.5],
    ['ArrowLeft', true, (p) => Math.max(0, p - 30)],
    ['End', false, () => 19.5],
    ['ArrowLeft', false, (p) => p - 5],
    ['Home', false, () => 0],
  ];
  let from = position;
  for (const [key, shift, landing] of cases) {
    const sent = seekTargets(requests).length;
    await page.keyboard.press(shift ? 'Shift+' + key : key);
    await until(() => seekTargets(requests).length === sent + 1, `${key} seeks`);
    const target = seekTargets(requests).at(-1);
    assert.ok(Math.abs(target - Math.max(0, landing(from))) < 0.01, `${shift ? 'Shift+' : ''}${key} from ${from}: ${target}`);
    from = target;
  }
  assert.equal(transportSent(requests), before, 'no key changed the direction or the pause');
  assert.equal(await page.getAttribute('#play-state', 'data-state'), 'paused');
  assert.deepEqual(errors, []);
  await page.close();
});

test('f asks for full screen, ? shows the keys, Esc closes them and leaves full screen', async () => {
  const { page, requests, errors } = await playing();
  const fullscreen = () => commands(requests, '/window.html').map((url) => url.searchParams.get('fullscreen')).filter((v) => v !== null);
  await page.keyboard.press('f');
  await until(() => fullscreen().at(-1) === 'toggle', 'f toggles full screen');
  await page.dblclick('#stage-main');
  await until(() => fullscreen().length === 2, 'a double click on the pictures too');

  await page.keyboard.press('?');
  await page.waitForSelector('#keys-help', { state: 'visible' });
  const listed = await page.$$eval('#keys-list dt', (keys) => keys.map((k) => k.textContent));
  for (const key of ['← →', 'Shift+← →', 'Home End', 'F', 'M', '?', 'Esc']) assert.ok(listed.includes(key), key);
  await until(() => coveredAsks(requests).at(-1) === '1', 'the keys\' list lies over the pictures');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#keys-help', { state: 'hidden' });
  await until(() => fullscreen().at(-1) === '0', 'Esc leaves full screen');
  await until(() => coveredAsks(requests).at(-1) === '0', 'the pictures come back');
  assert.deepEqual(errors, []);
  await page.close();
});

test('m turns the sound of a .TS off and on; a raw recording says it has none', async () => {
  const folder = tempFolder();
  const ts = join(folder, 'noon.TS');
  fixture('ts', '-o', ts, '--seconds', '3', '--size', '160x120');
  dated(ts, 2014, 5, 1, 12, 0);
  const tsServer = await startServer(['--recording', ts]);
  try {
    const { page, errors } = await openMainPage(browser, tsServer.port);
    await page.waitForSelector('#rec-0');
    await page.click('#rec-0');
    await page.waitForSelector('body.mode-ts');
    const muted = () => page.evaluate(() => videoElement.muted);
    const toast = () => page.textContent('#toast');
    assert.equal(await muted(), false);
    await page.keyboard.press('m');
    assert.equal(await muted(), true);
    assert.equal(await toast(), 'Sound off');
    await page.keyboard.press('M');
    assert.equal(await muted(), false);
    assert.equal(await toast(), 'Sound on');
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await tsServer.stop();
  }

  const { page, errors } = await playing();
  await page.keyboard.press('m');
  assert.equal(await page.textContent('#toast'), 'Raw recordings play without sound');
  assert.equal(await page.evaluate(() => videoElement.muted), false);
  assert.deepEqual(errors, []);
  await page.close();
});
