// The page's store: a listener hears each change of its keys once, after all the keys of
// one set are in, and nothing else.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { get, reset, set, subscribe, update } from '../../../web/page/store.js';

test('listeners hear the changes of their keys once per set, with the whole new state', () => {
  reset();
  const heard = [];
  subscribe('mode', (state, changed) => heard.push(['mode', state.mode, state.index, changed]));
  subscribe(['index', 'path'], (state, changed) => heard.push(['index/path', state.index, state.path, changed]));
  const stop = subscribe('*', (state, changed) => heard.push(['all', changed]));

  set({ mode: 'sd', index: 2, path: '/a.sd' });  // three keys, one call each, all set already
  set('mode', 'sd');                              // no change: nobody hears
  update('index', (i) => i + 1);
  stop();
  set('position', 5);                             // nobody listens to it any more
  assert.deepEqual(heard, [
    ['mode', 'sd', 2, ['mode', 'index', 'path']],
    ['index/path', 2, '/a.sd', ['mode', 'index', 'path']],
    ['all', ['mode', 'index', 'path']],
    ['index/path', 3, '/a.sd', ['index']],
    ['all', ['index']]
  ]);
  assert.equal(get('position'), 5);
});

test('a key the state does not have is refused, so a misspelt key cannot pass unnoticed', () => {
  reset();
  assert.throws(() => set('modes', 'ts'), /unknown state key modes/);
  assert.throws(() => set({ mode: 'ts', idx: 1 }), /unknown state key idx/);
  assert.equal(get('mode'), 'none', 'a refused set changes nothing');
});
