// Pages of other sites against the command server: the browser lets any page send
// requests to 127.0.0.1, so only the run's key decides what runs. A page served from
// another origin tries every way a browser offers (its own fetch, a sandboxed frame and a
// data: document whose requests carry "Origin: null", the configuration script as a
// <script src>, pictures that name commands) and must read nothing and run nothing, while
// the player's own page goes on working.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import {
  startServer, launchBrowser, openMainPage, tempFolder, dated, until, keyedFetch,
} from './harness.mjs';

let server;
let browser;
let attacker;  // the other site: a plain HTTP server on another loopback port
let recording;

// What a frame of the other site runs: reads with CORS, commands without, a guessed key.
// Each outcome is posted to the top page (or kept there when it is the top page).
const PROBE = (base) => `
  const out = {};
  const report = () => (window.parent !== window ? parent.postMessage(out, '*') : (window.outcome = out));
  const read = async (name, url, init) => {
    try {
      const reply = await fetch(url, init);
      out[name] = { status: reply.status, text: await reply.text() };
    } catch (error) {
      out[name] = 'refused';
    }
  };
  (async () => {
    await read('conf', '${base}/conf.html');
    await read('gps', '${base}/sd_player_GPS.html');
    await read('take2', '${base}/take2.html');
    await read('guessedKey', '${base}/conf.html', { headers: { 'X-Q58-Key': '0'.repeat(64) } });
    await read('clear', '${base}/clear.html', { mode: 'no-cors' });
    await read('backup', '${base}/copyTSFile.html?log=/etc/passwd', { mode: 'no-cors' });
    await read('quitByFetch', '${base}/quit.html', { mode: 'no-cors' });
    report();
  })();`;

function attackerPage(base) {
  const probe = PROBE(base);
  // As a script's string: "</script>" would end the script that holds it.
  const inner = JSON.stringify(`<!DOCTYPE html><script>${probe}</script>`).replaceAll('</', '<\\/');
  return `<!DOCTYPE html><html><body>
<script>
  window.frames_ = {};
  addEventListener('message', (event) => {
    window.frames_[Object.keys(window.frames_).length] = event.data;
  });
</script>
<script>${probe}</script>
<script src="${base}/conf.html"></script>
<script>
  window.scriptGlobals = typeof url_quit_app !== 'undefined' || typeof ts_path !== 'undefined' ||
    typeof defaultVideo !== 'undefined';
  window.pictures = 0;
  for (const path of ['/quit.html', '/clear_select0925.html', '/stop_sd_player.html']) {
    const img = new Image();
    img.onload = img.onerror = () => { window.pictures += 1; };
    img.src = '${base}' + path;
    document.body.appendChild(img);
  }
  const sandboxed = document.createElement('iframe');
  sandboxed.setAttribute('sandbox', 'allow-scripts');
  sandboxed.srcdoc = ${inner};
  document.body.appendChild(sandboxed);
  const data = document.createElement('iframe');
  data.src = 'data:text/html,' + encodeURIComponent(${inner});
  document.body.appendChild(data);
</script>
</body></html>`;
}

before(async () => {
  const dir = tempFolder();
  recording = join(dir, 'where the car was.TS');
  writeFileSync(recording, 'x');
  dated(recording, 2014, 5, 1, 10, 0);
  server = await startServer(['--recording', recording]);
  browser = await launchBrowser();
  attacker = createServer((request, reply) => {
    reply.writeHead(200, { 'Content-Type': 'text/html' });
    reply.end(attackerPage(`http://127.0.0.1:${server.port}`));
  });
  await new Promise((resolve) => attacker.listen(0, '127.0.0.1', resolve));
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await new Promise((resolve) => attacker?.close(resolve));
});

test('a page of another site reads nothing and runs nothing; the player stays up', async () => {
  const page = await browser.newPage();
  const seen = [];
  page.on('request', (r) => seen.push(r.url()));
  await page.goto(`http://127.0.0.1:${attacker.address().port}/`);
  await until(() => page.evaluate(() => window.outcome && window.pictures === 3 &&
    Object.keys(window.frames_).length === 2), 'the probes of the page and its two frames');

  const { outcome, frames, scriptGlobals } = await page.evaluate(() => ({
    outcome: window.outcome, frames: Object.values(window.frames_), scriptGlobals: window.scriptGlobals,
  }));
  for (const probe of [outcome, ...frames]) {
    for (const [name, result] of Object.entries(probe)) {
      // Refused by the browser, or an answer with nothing in it.
      const text = result === 'refused' ? '' : result.text;
      assert.equal(text, '', `${name}: ${JSON.stringify(result)}`);
      assert.ok(!String(text).includes('where the car was'), name);
    }
  }
  assert.equal(scriptGlobals, false, 'PlayerConf.js ran in the other page');
  // The probes did reach the server: the refusals are the server's, not the browser's.
  assert.ok(seen.some((url) => url.endsWith('/quit.html')));

  // Nothing ran: no script rewritten, no backup source recorded, and the player answers.
  assert.equal(existsSync(join(server.documents, 'select0925.js')), false);
  assert.equal(existsSync(join(server.documents, 'vSource.plist')), false);
  const conf = await keyedFetch(`http://127.0.0.1:${server.port}/conf.html`);
  assert.equal(conf.status, 200);
  assert.ok((await conf.text()).includes('where the car was'));
  await page.close();
});

test('the player\'s own page still lists, reads and sends its commands', async () => {
  const { page, errors } = await openMainPage(browser, server.port);
  await page.waitForSelector('#recording-list .recording');
  assert.equal(await page.evaluate(() => ts_path[0]), recording);
  // A command answered from the document root is seen as answered.
  assert.equal(await page.evaluate(() => command(serverBase + '/clear_select0925.html?set=')), true);
  await until(() => existsSync(join(server.documents, 'select0925.js')), 'the command ran');
  assert.deepEqual(errors, []);
  await page.close();
});
