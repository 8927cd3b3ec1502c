// Starts the real command server (q58-test-server) and headless Chromium for page tests.
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, mkdirSync, utimesSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export const BUILD = process.env.Q58_BUILD_DIR;
export const RESOURCES = process.env.Q58_RESOURCES;
if (!BUILD || !RESOURCES) throw new Error('Q58_BUILD_DIR and Q58_RESOURCES must be set');

// The run's key of every server these tests start; the main page gets it in its address
// as the program gives it, and the tests' own requests send it with keyedFetch.
export const KEY = randomBytes(32).toString('hex');

// fetch with the key header, for a test's own requests to the command server.
export function keyedFetch(url, init = {}) {
  return fetch(url, { ...init, headers: { ...(init.headers ?? {}), 'X-Q58-Key': KEY } });
}

// Starts the server with a fresh documents folder; resolves to { port, documents, stop }.
export async function startServer(args = []) {
  const root = mkdtempSync(join(tmpdir(), 'q58-page-'));
  const documents = join(root, 'Documents');
  const temporary = join(root, 'tmp');
  mkdirSync(documents);
  mkdirSync(temporary);
  const child = spawn(join(BUILD, 'tests/web/q58-test-server'),
    ['--documents', documents, '--temporary', temporary, '--resources', RESOURCES, '--key', KEY, ...args],
    { stdio: ['pipe', 'pipe', 'inherit'],
      env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' } });
  const lines = createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`server exited with ${code}`)));
    lines.on('line', (line) => { if (line.startsWith('PORT ')) resolve(Number(line.slice(5))); });
  });
  return {
    port, documents, root,
    stop: () => new Promise((resolve) => { child.once('exit', resolve); child.stdin.end(); }),
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'
    ],
  });
}

// Opens the main page as the program does: a file address with the port, language and key.
// requests lists every address the page asked for, in order; errors the page's uncaught
// script errors. prepare(page), when given, runs before the page loads (to route requests).
export async function openMainPage(browser, port, lang = 'en', viewport = { width: 1280, height: 800 }, prepare) {
  const page = await browser.newPage({ viewport });
  const requests = [];
  const errors = [];
  page.on('request', (r) => requests.push(r.url()));
  page.on('pageerror', (error) => errors.push(error.message));
  if (prepare) await prepare(page);
  await page.goto(`file://${RESOURCES}/page3.html?http_port=${port}&lang=${lang}&key=${KEY}`);
  return { page, requests, errors };
}

// A fresh folder for a test's recordings.
export function tempFolder(prefix = 'q58-rec-') {
  return mkdtempSync(join(tmpdir(), prefix));
}

// Runs the fixture tool: fixture('ts', '-o', path, '--seconds', '4').
export function fixture(...args) {
  execFileSync(join(BUILD, 'tools/fixtures/q58-fixtures'), args, { stdio: ['ignore', 'ignore', 'inherit'] });
}

// Gives a file a modification time (UTC parts), which orders and labels the list.
export function dated(path, year, month, day, hour, minute, second = 0) {
  const when = new Date(Date.UTC(year, month - 1, day, hour, minute, second));
  utimesSync(path, when, when);
  return path;
}

// The picture frames the GTK window computes for the given page sizes.
export function windowFrames(sizes) {
  const out = execFileSync(join(BUILD, 'tests/web/q58-page-layout'), sizes.map(([w, h]) => `${w}x${h}`));
  return out.toString().trim().split('\n').map((line) => JSON.parse(line));
}

// Paths of the requests to the command server whose path is the given command.
export function commands(requests, name) {
  return requests.map((url) => new URL(url)).filter((url) => url.protocol === 'http:' && url.pathname === name);
}

// PlayerConf.js texts as the program writes them, for tests that answer "/conf.html"
// themselves.
const ADDRESSES = [
  ['url_quit_app', '/quit.html'], ['url_open_file', '/open.html?file='], ['url_next_frame', '/next.html?pos='],
  ['url_save_pic', '/save.html?pic='], ['url_debug', '/debug.html?log='], ['url_setting', '/setting.html?set='],
  ['url_copyfile', '/copyfile.html?set='], ['url_copy_TSFile', '/copyTSFile.html?log='],
  ['url_dirPath', '/dirPath.html?log='], ['url_shot_path', '/shotpath.html?set='],
  ['url_stop_sd_player', '/stop_sd_player.html?set='], ['url_backward_sd_player', '/backward_sd_player.html?set='],
  ['url_backtrack_sd_player', '/backtrack_sd_player.html?set='], ['url_play_sd_player', '/play_sd_player.html?set='],
  ['url_pause_sd_player', '/pause_sd_player.html?set='], ['url_forward_sd_player', '/forward_sd_player.html?set='],
  ['url_playrate_sd_player', '/playrate_sd_player.html?set='], ['url_clear_select0925', '/clear_select0925.html?set='],
  ['url_sd_player_GPS', '/sd_player_GPS.html?set='], ['url_start_sd_player', '/start_sd_player.html?filepath='],
  ['url_video_end', '/video_end.html?filepath='], ['url_get_sd_list', '/get_sd_list.html?log='],
  ['url_select_sd_play', '/select_sd_play_from_SDcard.html?log='], ['url_init_sd_file', '/init_sd_file.html?log='],
];

// The list tail of [label, path, duration] entries; the default is at the last start mark.
export function listTail(entries, defaultDuration) {
  const list = (i) => '[' + entries.map((e) => JSON.stringify(e[i])).join(', ') + ']';
  const marked = entries.map((e) => e[0].startsWith('+')).lastIndexOf(true);
  const def = marked >= 0 ? entries[marked] : ['', '', '0'];
  return `ts_display = ${list(0)};\nts_path = ${list(1)};\nts_duration = ${list(2)};\n` +
    `defaultVideo = ${JSON.stringify(def[1])};\ndefaultVideoDuration = ${defaultDuration ?? def[2]};\n`;
}

export function startupConf(port, entries) {
  return ADDRESSES.map(([name, path]) => `${name} = "http://127.0.0.1:${port}${path}";\n`).join('') + listTail(entries);
}

// Answers the page's requests for a command from the test: reply(url) gives the body
// text (status 200), { status, body }, or undefined to let the real server answer.
export async function answer(page, name, reply) {
  await page.route((url) => url.pathname === name, async (route) => {
    const given = await reply(new URL(route.request().url()));
    if (given === undefined) return route.continue();
    const { status, body } = typeof given === 'string' ? { status: 200, body: given } : given;
    return route.fulfill({ status, contentType: 'text/xml', body, headers: { 'Access-Control-Allow-Origin': '*' } });
  });
}

// Waits until check() holds, polling; fails with the message after the time limit.
export async function until(check, message, limitMs = 15000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out: ' + message);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Chromium cannot play .TS files: this puts a moving picture drawn on a canvas into the
// page's video element in their place (noisy: random pixels, which make a large JPEG).
export async function fakeVideo(page, width, height, noisy = false) {
  await page.evaluate(([w, h, noise]) => {
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const context = canvas.getContext('2d');
    let frame = 0;
    const draw = () => {
      if (noise) {
        const image = context.createImageData(w, h);
        for (let i = 0; i < image.data.length; ++i) image.data[i] = (i % 4 === 3) ? 255 : Math.random() * 256;
        context.putImageData(image, 0, 0);
      } else {
        context.fillStyle = `hsl(${(frame * 7) % 360} 60% 50%)`;
        context.fillRect(0, 0, w, h);
      }
      ++frame;
    };
    draw();
    window.fakeVideoTimer = setInterval(draw, 100);
    videoElement.srcObject = canvas.captureStream(10);
    videoElement.play();
  }, [width, height, noisy]);
  await page.waitForFunction(() => videoElement.videoWidth > 0 && videoElement.currentTime > 0);
}
