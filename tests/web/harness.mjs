// Starts the real command server (q58-test-server) and headless Chromium for page tests.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export const BUILD = process.env.Q58_BUILD_DIR;
export const RESOURCES = process.env.Q58_RESOURCES;
if (!BUILD || !RESOURCES) throw new Error('Q58_BUILD_DIR and Q58_RESOURCES must be set');

// Starts the server with a fresh documents folder; resolves to { port, documents, stop }.
export async function startServer(args = []) {
  const root = mkdtempSync(join(tmpdir(), 'q58-page-'));
  const documents = join(root, 'Documents');
  const temporary = join(root, 'tmp');
  mkdirSync(documents);
  mkdirSync(temporary);
  const child = spawn(join(BUILD, 'tests/web/q58-test-server'),
    ['--documents', documents, '--temporary', temporary, '--resources', RESOURCES, ...args],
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

// Opens the main page as the program does: a file address with the port and language.
export async function openMainPage(browser, port, lang = 'en') {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  await page.goto(`file://${RESOURCES}/page3.html?http_port=${port}&lang=${lang}`);
  return { page, requests };
}
