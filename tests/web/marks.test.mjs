// The range of a raw recording marked on its timeline, which the Export button sends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startServer, launchBrowser, openMainPage, tempFolder, dated, fixture, commands, answer, until } from './harness.mjs';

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

const barValue = (page) => page.$eval('#seek-bar', (bar) => Number(bar.value));
const band = (page) => page.$eval('#seek-marks', (b) => (b.hidden ? null : { from: Number(b.dataset.from), to: Number(b.dataset.to) }));

// The ranges the export commands asked for, in order: [from, to] or null for the whole.
function exportRanges(requests) {
  return commands(requests, '/export_sd.html').map((url) => {
    assert.equal(url.searchParams.get('filepath'), recording);
    const from = url.searchParams.get('from');
    return from === null ? null : [Number(from), Number(url.searchParams.get('to'))];
  });
}

async function playing() {
  const opened = await openMainPage(browser, server.port);
  // The export's folder dialog is the program's: here the export is answered as cancelled.
  await answer(opened.page, '/export_sd.html', () => JSON.stringify({ state: 'cancelled', done: 0, files: [], message: '' }));
  await opened.page.click('#rec-0');
  await opened.page.waitForFunction(() => document.getElementById('time-total').textContent === '0:20', null, { timeout: 20000 });
  return opened;
}

test('[ and ] mark a range at the playing position, shown on the timeline; Export sends it; Esc clears it', async () => {
  const { page, requests, errors } = await playing();
  assert.equal(await page.isVisible('#seek-bar'), true, 'the raw timeline shows');
  assert.equal(await band(page), null);

  await until(async () => await barValue(page) >= 1, 'the position advances', 20000);
  await page.keyboard.press('[');
  const start = await until(() => band(page), 'the marked start');
  assert.equal(start.to, 20, 'a start alone runs to the end');
  assert.ok(start.from >= 1 && start.from < 20, `the start at the position: ${start.from}`);
  assert.match(await page.textContent('#marks-text'), /^Export 0:\d\d–0:20$/);

  await until(async () => await barValue(page) >= start.from + 1.5, 'the position advances', 20000);
  await page.keyboard.press(']');
  const marked = await until(async () => { const b = await band(page); return b && b.to < 20 ? b : null; }, 'the marked end');
  assert.equal(marked.from, start.from);
  assert.ok(marked.to >= start.from + 1.5, `the end at the position: ${marked.to}`);
  // The band lies over the bar, inside it.
  const [bar, shown] = await Promise.all(['#seek-bar', '#seek-marks'].map((id) => page.$eval(id, (e) => {
    const box = e.getBoundingClientRect();
    return { left: box.left, right: box.right };
  })));
  assert.ok(shown.left > bar.left && shown.right < bar.right && shown.right > shown.left, JSON.stringify({ bar, shown }));

  await page.click('#btn-export');
  await until(() => exportRanges(requests).length === 1, 'the export');
  const [sent] = exportRanges(requests);
  assert.ok(Math.abs(sent[0] - marked.from) < 0.001 && Math.abs(sent[1] - marked.to) < 0.001, JSON.stringify(sent));

  await page.keyboard.press('Escape');
  await until(async () => (await band(page)) === null, 'the range cleared');
  assert.equal(await page.isVisible('#marks-label'), false);
  await until(async () => !(await page.$eval('#btn-export', (b) => b.disabled)), 'the export button back');
  await page.click('#btn-export');
  await until(() => exportRanges(requests).length === 2, 'the second export');
  assert.equal(exportRanges(requests)[1], null, 'without marks the whole recording');
  assert.deepEqual(errors, []);
  await page.close();
});

test('Shift+drag on the timeline marks a range without seeking; the clear button and a new start clear it', async () => {
  const { page, requests, errors } = await playing();
  const seeks = () => commands(requests, '/seek_sd_player.html').length;
  const box = await page.$eval('#seek-bar', (bar) => {
    const r = bar.getBoundingClientRect();
    return { left: r.left, width: r.width, y: r.top + r.height / 2 };
  });
  // The thumb's centre runs 7 pixels inside each end.
  const at = (share) => box.left + 7 + (box.width - 14) * share;
  const before = seeks();
  await page.keyboard.down('Shift');
  await page.mouse.move(at(0.25), box.y);
  await page.mouse.down();
  await page.mouse.move(at(0.5), box.y, { steps: 4 });
  await page.mouse.move(at(0.75), box.y, { steps: 4 });
  await page.mouse.up();
  await page.keyboard.up('Shift');
  const marked = await until(() => band(page), 'the dragged range');
  assert.ok(Math.abs(marked.from - 5) < 0.5 && Math.abs(marked.to - 15) < 0.5, JSON.stringify(marked));
  assert.equal(seeks(), before, 'marking does not seek');

  await page.click('#btn-marks-clear');
  await until(async () => (await band(page)) === null, 'the clear button');

  // A range belongs to its recording: starting one again clears it.
  await page.keyboard.press('[');
  await until(() => band(page), 'a new start mark');
  await page.click('#rec-0');
  await until(async () => (await band(page)) === null, 'cleared by the new start');
  assert.deepEqual(errors, []);
  await page.close();
});
