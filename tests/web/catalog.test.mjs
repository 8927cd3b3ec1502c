// Every text the program shows through localized() has a French translation in the
// catalog of the native windows (src/app/po/fr.po).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

const ROOT = new URL('../../', import.meta.url).pathname;

function sources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sources(path);
    return /\.(cpp|h)$/.test(entry.name) ? [path] : [];
  });
}

// msgid and msgstr texts as written (escapes kept), joined over continuation lines.
function catalog(text) {
  const entries = new Map();
  let key = null;
  let field = null;
  let id = '';
  let str = '';
  const flush = () => { if (key !== null) entries.set(id, str); };
  for (const line of text.split('\n')) {
    const start = /^(msgid|msgstr) "(.*)"$/.exec(line);
    const more = /^"(.*)"$/.exec(line);
    if (start) {
      if (start[1] === 'msgid') { flush(); key = true; id = start[2]; str = ''; }
      field = start[1];
      if (field === 'msgstr') str = start[2];
    } else if (more && field === 'msgid') {
      id += more[1];
    } else if (more && field === 'msgstr') {
      str += more[1];
    }
  }
  flush();
  return entries;
}

test('the French catalog covers every localized text of the program', () => {
  const used = new Set();
  for (const file of sources(join(ROOT, 'src'))) {
    for (const match of readFileSync(file, 'utf8').matchAll(/localized\("((?:[^"\\]|\\.)*)"\)/g)) used.add(match[1]);
  }
  for (const text of ["Haven't detected any SD-card", 'Retry', 'Select file from folder', 'Quit',
    'Wayglint Mac Player', '\\n Snapshot Success.', '\\n File Backup Success.']) {
    assert.ok(used.has(text), `the program no longer shows ${text}`);
  }
  const french = catalog(readFileSync(join(ROOT, 'src/app/po/fr.po'), 'utf8'));
  const missing = [...used].filter((text) => !french.get(text));
  assert.deepEqual(missing, []);
});
