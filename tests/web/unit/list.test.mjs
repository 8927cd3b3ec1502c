// The recording list's logic: kinds of paths, the lists of PlayerConf.js, trips at the
// start marks and the default recording.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { defaultIndex, kindOf, recordingsFrom, tripOf, tripsOf, withoutMark } from '../../../web/page/list.js';

test('each path has its kind', () => {
  const cases = [
    ['/media/card/DCIM/2014_0501_163000.TS', 'ts'],
    ['/home/user/Videos/trip.sd', 'sd'],
    ['/home/user/Documents/tmpVideo.sd?24', 'unit'],
    ['/home/user/Documents/tmpVideo.sd?1234', 'unit'],
    ['ReadUnpartitionedSpace.sd', 'card'],
    ['/media/card/setting/ReadUnpartitionedSpace.sd', 'card'],
    // A question mark without a unit number is part of a file name.
    ['/home/user/odd?.sd', 'sd'],
    ['/home/user/a.sd?x', 'sd'],
    ['', 'ts'],
  ];
  for (const [path, kind] of cases) assert.equal(kindOf(path), kind, path);
});

test('the start mark comes off a label with or without its space', () => {
  for (const [label, shown] of [['+ 2014/05/01 16:30:00', '2014/05/01 16:30:00'], ['+2014/05/01', '2014/05/01'],
    ['2014/05/01 16:31:00', '2014/05/01 16:31:00'], ['a + b', 'a + b'], ['+', '']])
    assert.equal(withoutMark(label), shown, label);
});

const rec = (label, path = label + '.TS') => ({ label, path, size: '', kind: kindOf(path) });

test('trips start at every start mark; a list without a first mark starts an untitled trip', () => {
  const cases = [
    { name: 'empty', labels: [], trips: [] },
    { name: 'one trip', labels: ['+ a', 'b', 'c'], trips: [['a', [0, 1, 2]]] },
    { name: 'two trips', labels: ['+ a', 'b', '+ c', 'd'], trips: [['a', [0, 1]], ['c', [2, 3]]] },
    { name: 'every one marked', labels: ['+ a', '+ b'], trips: [['a', [0]], ['b', [1]]] },
    { name: 'no first mark', labels: ['a', 'b', '+ c'], trips: [['', [0, 1]], ['c', [2]]] },
    { name: 'no mark at all', labels: ['a', 'b'], trips: [['', [0, 1]]] },
  ];
  for (const { name, labels, trips } of cases) {
    const shown = tripsOf(labels.map((l) => rec(l))).map((t) => [t.title, t.items.map((i) => i.index)]);
    assert.deepEqual(shown, trips, name);
  }
  const list = ['+ a', 'b', '+ c', 'd'].map((l) => rec(l));
  assert.equal(tripOf(list, 3).title, 'c');
  assert.equal(tripOf(list, 1).title, 'a');
  assert.equal(tripOf(list, 7), undefined);
});

test('the list scripts\' globals become recordings', () => {
  const cases = [
    { name: 'the list form',
      globals: { ts_display: ['+ 2014/05/01', '2014/05/02'], ts_path: ['/r/a.sd', '/r/b.TS'], ts_duration: ['12', '3'] },
      out: [{ label: '+ 2014/05/01', path: '/r/a.sd', size: '12', kind: 'sd' },
        { label: '2014/05/02', path: '/r/b.TS', size: '3', kind: 'ts' }] },
    { name: 'shorter path and size lists',
      globals: { ts_display: ['a', 'b'], ts_path: ['/r/a.TS'] },
      out: [{ label: 'a', path: '/r/a.TS', size: '', kind: 'ts' }, { label: 'b', path: '', size: '', kind: 'ts' }] },
    { name: 'the choice form names one file',
      globals: { haveChoose: true, defaultVideo: '/r/one.sd', defaultVideoDuration: 40 },
      out: [{ label: '+ one.sd', path: '/r/one.sd', size: '40', kind: 'sd' }] },
    { name: 'a choice not made', globals: { haveChoose: false, defaultVideo: '/r/one.sd' }, out: [] },
    { name: 'nothing', globals: {}, out: [] },
    { name: 'lists that are no lists', globals: { ts_display: 'x' }, out: [] },
  ];
  for (const { name, globals, out } of cases) assert.deepEqual(recordingsFrom(globals), out, name);
});

test('the default is the last start mark with the default path', () => {
  const list = [rec('+ a', '/x.TS'), rec('b', '/y.TS'), rec('+ c', '/x.TS'), rec('d', '/z.TS')];
  const cases = [
    ['/x.TS', 2],       // marked twice: the last one
    ['/y.TS', 1],       // unmarked: the first with the path
    ['/none.TS', 0],    // missing: the first of the list
    [undefined, 0],
  ];
  for (const [path, index] of cases) assert.equal(defaultIndex(list, path), index, String(path));
  assert.equal(defaultIndex([], '/x.TS'), -1);
});
