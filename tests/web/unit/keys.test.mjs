// The player's keys act wherever the focus is, except in a text field.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { KEY_HELP, SEEK_SECONDS, isTextField, keyAction, seekTarget } from '../../../web/page/keys.js';

const element = (tagName, extra = {}) => ({ tagName, ...extra });
const listEntry = element('BUTTON', { className: 'recording' });
const seekBar = element('INPUT', { type: 'range' });
const rate = element('SELECT');
const map = element('DIV', { className: 'leaflet-container' });
const body = element('BODY');
const search = element('INPUT', { type: 'search' });
const plain = element('INPUT');
const area = element('TEXTAREA');
const editable = element('DIV', { isContentEditable: true });

test('text fields keep every key; other elements do not', () => {
  const cases = [
    [plain, true], [search, true], [element('INPUT', { type: 'number' }), true], [area, true], [editable, true],
    [seekBar, false], [element('INPUT', { type: 'checkbox' }), false], [rate, false], [listEntry, false],
    [map, false], [body, false], [null, false],
  ];
  for (const [target, text] of cases) assert.equal(isTextField(target), text, JSON.stringify(target));
});

test('the player keys act on the player wherever the focus is', () => {
  const keys = [
    // The arrows seek (Shift: further) and keep the direction; the skip is the bar's.
    [' ', 'togglePlay'], ['ArrowLeft', 'seekBack'], ['ArrowRight', 'seekForward'],
    ['ArrowLeft', 'seekBackLong', true], ['ArrowRight', 'seekForwardLong', true], ['Home', 'toStart'],
    ['End', 'toEnd'], ['ArrowUp', 'selectPrevious'], ['ArrowDown', 'selectNext'], ['r', 'reverse'],
    ['R', 'reverse', true], [',', 'stepBack'], ['.', 'stepForward'], ['+', 'faster', true], ['=', 'faster'],
    ['-', 'slower'], ['_', 'slower', true], ['[', 'markFrom'], [']', 'markTo'], ['f', 'fullscreen'],
    ['F', 'fullscreen', true], ['m', 'mute'], ['M', 'mute', true], ['?', 'keysHelp', true], ['Escape', 'escape'],
  ];
  for (const target of [listEntry, seekBar, rate, map, body, element('BUTTON', { id: 'btn-quit' })]) {
    for (const [key, action, shiftKey = false] of keys) {
      assert.equal(keyAction({ key, target, shiftKey }), action, key + ' on ' + JSON.stringify(target));
    }
  }
});

test('seeks land inside the recording, short of its end, and need a length', () => {
  const cases = [
    // position, duration, delta, landing
    [10, 60, SEEK_SECONDS.seekForward, 15], [10, 60, SEEK_SECONDS.seekBack, 5], [3, 60, SEEK_SECONDS.seekBack, 0],
    [40, 60, SEEK_SECONDS.seekForwardLong, 59.5], [40, 60, SEEK_SECONDS.seekBackLong, 10], [0, 60, 0, 0],
    [60, 60, 0, 59.5], [0.2, 0.3, SEEK_SECONDS.seekForward, 0], [10, 0, 5, null], [NaN, 60, 5, null],
    [10, Infinity, 5, null],
  ];
  for (const [position, duration, delta, landing] of cases)
    assert.equal(seekTarget(position, duration, delta), landing, `${position} + ${delta} of ${duration}`);
  assert.deepEqual([SEEK_SECONDS.seekBack, SEEK_SECONDS.seekForward, SEEK_SECONDS.seekBackLong,
    SEEK_SECONDS.seekForwardLong], [-5, 5, -30, 30]);
});

test('the list of keys names every key action it shows with a text', async () => {
  const { TEXTS } = await import('../../../web/page/texts.js');
  for (const [, name] of KEY_HELP) {
    assert.equal(typeof TEXTS.en[name], 'string', name);
    assert.equal(typeof TEXTS.fr[name], 'string', name);
  }
});

test('keys stay with text fields, with modifiers, and Enter with the control that has the focus', () => {
  for (const target of [plain, search, area, editable]) {
    for (const key of [' ', 'ArrowLeft', 'r', '.', '-', 'Enter', 'Escape']) {
      assert.equal(keyAction({ key, target }), null, key + ' in ' + JSON.stringify(target));
    }
  }
  for (const modifier of ['ctrlKey', 'altKey', 'metaKey']) {
    assert.equal(keyAction({ key: 'r', target: body, [modifier]: true }), null, modifier);
  }
  assert.equal(keyAction({ key: 'Enter', target: body }), 'playSelected');
  assert.equal(keyAction({ key: 'Enter', target: map }), 'playSelected');
  for (const target of [listEntry, rate, seekBar, element('A')]) assert.equal(keyAction({ key: 'Enter', target }), null);
  assert.equal(keyAction({ key: 'x', target: body }), null);
  assert.equal(keyAction({ key: 'F5', target: body }), null);
  assert.equal(keyAction(null), null);
});
