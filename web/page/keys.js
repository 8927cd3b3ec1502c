// The player's keyboard: which key does what, and where the focus leaves a key to the
// element that has it. No document here: node tests import it.

// Keys and the player actions they name. Shift gives "R" and "+" on most layouts, so both
// spellings are there.
export const KEY_ACTIONS = {
  ' ': 'togglePlay',
  ArrowLeft: 'back',
  ArrowRight: 'forward',
  ArrowUp: 'selectPrevious',
  ArrowDown: 'selectNext',
  Enter: 'playSelected',
  r: 'reverse',
  R: 'reverse',
  ',': 'stepBack',
  '.': 'stepForward',
  '+': 'faster',
  '=': 'faster',
  '-': 'slower',
  '_': 'slower',
  // The range to export of a raw recording.
  '[': 'markFrom',
  ']': 'markTo',
  Escape: 'clearMarks'
};

// Input types that take no typed text: the player's keys act over them.
const NOT_TEXT = ['range', 'checkbox', 'radio', 'button', 'submit', 'reset', 'color', 'file', 'image'];

// Whether the element takes typed text: there every key stays with it.
export function isTextField(element) {
  if (!element) return false;
  if (element.isContentEditable) return true;
  const tag = String(element.tagName || '').toUpperCase();
  if (tag === 'TEXTAREA') return true;
  if (tag !== 'INPUT') return false;
  return !NOT_TEXT.includes(String(element.type || 'text').toLowerCase());
}

// The player action of a key press, or null when the key is left to the page: a key with
// Ctrl, Alt or Meta, a key in a text field, Enter on a button or another control (which
// presses it, as keyboard users expect), or a key the player does not use. Anywhere else,
// a list entry, a button, the seek bar, the rate or the map included, the key acts on the
// player.
export function keyAction(event) {
  if (!event || event.ctrlKey || event.altKey || event.metaKey) return null;
  const action = KEY_ACTIONS[event.key];
  if (!action) return null;
  const target = event.target;
  if (isTextField(target)) return null;
  if (event.key === 'Enter') {
    const tag = String((target && target.tagName) || '').toUpperCase();
    if (tag === 'BUTTON' || tag === 'SELECT' || tag === 'A' || tag === 'INPUT') return null;
  }
  return action;
}
