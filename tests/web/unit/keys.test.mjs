// The player's keys act wherever the focus is, except in a text field.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { isTextField, keyAction } from '../../../web/page/keys.js';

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
    [' ', 'togglePlay'], ['ArrowLeft', 'back'], ['ArrowRight', 'forward'], ['ArrowUp', 'selectPrevious'],
    ['ArrowDown', 'selectNext'], ['r', 'reverse'], ['R', 'reverse'], [',', 'stepBack'], ['.', 'stepForward'],
    ['+', 'faster'], ['=', 'faster'], ['-', 'slower'], ['_', 'slower'], ['[', 'markFrom'], [']', 'markTo'],
    ['Escape', 'clearMarks'],
  ];
  for (const target of [listEntry, seekBar, rate, map, body, element('BUTTON', { id: 'btn-quit' })]) {
    for (const [key, action] of keys) {
      assert.equal(keyAction({ key, target }), action, key + ' on ' + JSON.stringify(target));
    }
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
