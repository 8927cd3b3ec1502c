// What the page sends for snapshots, backups and exports: the snapshot's pieces, the
// backup's source value and the export's range.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MAX_REQUEST_LINE, pieceLength, splitPieces, tsSnapshotAddress } from '../../../web/page/snapshot.js';
import { backupSource, formatBytes } from '../../../web/page/backup.js';
import { exportRange, exportStatus } from '../../../web/page/export.js';

test('each snapshot piece keeps the preflight\'s request line within the server\'s limit', () => {
  const bases = ['http://127.0.0.1:58189/save.html?pic=', 'http://127.0.0.1:1/save.html?pic=',
    'http://127.0.0.1:58189/a/much/longer/path/to/the/command/save.html?pic='];
  for (const base of bases) {
    const length = pieceLength(base);
    const url = new URL(base);
    const line = (piece) => 'OPTIONS ' + url.pathname + url.search + piece + ' HTTP/1.1';
    // The longest piece fits with a byte to spare; one more would not.
    assert.equal(line('x'.repeat(length)).length, MAX_REQUEST_LINE - 1, base);
    for (const size of [0, 1, length - 1, length, length + 1, 3 * length, 3 * length + 7]) {
      const text = Array.from({ length: size }, (_, i) => 'ABCDEFGHIJ+/='[i % 13]).join('');
      const pieces = splitPieces(text, length);
      assert.equal(pieces.join(''), text, `${size} characters`);
      assert.equal(pieces.length, Math.ceil(size / length), `${size} characters`);
      for (const piece of pieces) assert.ok(line(piece).length < MAX_REQUEST_LINE && piece.length > 0);
    }
  }
});

test('the program\'s .TS snapshot names the file escaped and the position in seconds', () => {
  assert.equal(tsSnapshotAddress('/media/my card/a&b?.TS', 12.3456), '/snapshot_ts.html?file=%2Fmedia%2Fmy%20card%2Fa%26b%3F.TS&at=12.346');
  assert.equal(tsSnapshotAddress('/a.TS', NaN), '/snapshot_ts.html?file=%2Fa.TS&at=0.000');
});

test('the backup source escapes what would end or change the address', () => {
  const cases = [
    ['/media/card/a.TS', 'src/media/card/a.TS'],
    ['/media/my card/a b.TS', 'src/media/my%20card/a%20b.TS'],
    ['/media/100%/#1.TS', 'src/media/100%25/%231.TS'],
    ['/media/été/a.TS', 'src/media/été/a.TS'],
    ['/home/u/Documents/tmpVideo.sd?24', 'src/home/u/Documents/tmpVideo.sd%3F24'],
  ];
  for (const [path, value] of cases) assert.equal(backupSource(path), value, path);
  // The whole card trip holding a unit.
  assert.equal(backupSource('/d/tmpVideo.sd?25', true), 'trp/d/tmpVideo.sd%3F25');
});

test('sizes in kB, MB and GB', () => {
  const cases = [[0, '0 kB'], [1499, '1 kB'], [999999, '1000 kB'], [1e6, '1.0 MB'], [3.25e6, '3.3 MB'],
    [1e9, '1.00 GB'], [4.567e9, '4.57 GB']];
  for (const [bytes, shown] of cases) assert.equal(formatBytes(bytes), shown, String(bytes));
});

test('the export\'s range only for a marked range that is one', () => {
  const cases = [
    [{ from: 2, to: 7.25 }, '&from=2.000&to=7.250'],
    [{ from: 0, to: 0.5 }, '&from=0.000&to=0.500'],
    [{ from: 5, to: 5 }, ''],
    [{ from: 7, to: 2 }, ''],
    [{ from: NaN, to: 3 }, ''],
    [{ from: 1 }, ''],
    [null, ''],
    [undefined, ''],
  ];
  for (const [marks, range] of cases) assert.equal(exportRange(marks), range, JSON.stringify(marks));
});

test('export status replies', () => {
  assert.deepEqual(exportStatus('{"state": "running", "done": 0.5, "files": [], "message": ""}'),
    { state: 'running', done: 0.5, files: [], message: '' });
  for (const reply of ['{"done": 1}', '{"state": 3}', 'null', '', 'true']) assert.equal(exportStatus(reply), null, reply);
});
