// The player's keyboard: which key does what, and where the focus leaves a key to the
// element that has it. No document here: node tests import it.

// Keys and the player actions they name. Shift gives "R" and "+" on most layouts, so both
// spellings are there; Shift with an arrow is the long seek (SHIFTED).
export const KEY_ACTIONS = {
  ' ': 'togglePlay',
  // Seeks that keep pause or play and the direction; the transport bar's skip buttons
  // keep the player's own skip.
  ArrowLeft: 'seekBack',
  ArrowRight: 'seekForward',
  Home: 'toStart',
  End: 'toEnd',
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
  f: 'fullscreen',
  F: 'fullscreen',
  m: 'mute',
  M: 'mute',
  '?': 'keysHelp',
  // The range to export of a raw recording.
  '[': 'markFrom',
  ']': 'markTo',
  // Clears the marks, closes the page's panels and leaves full screen.
  Escape: 'escape'
};

const SHIFTED = { ArrowLeft: 'seekBackLong', ArrowRight: 'seekForwardLong' };

// Seconds of the arrow keys' seeks, without and with Shift.
export const SEEK_SECONDS = { seekBack: -5, seekForward: 5, seekBackLong: -30, seekForwardLong: 30 };

// Where a seek by delta seconds from position lands in a recording (or trip) of the given
// length: never before its start, and short of its end by endRoom, so that a seek to the
// end still shows a picture rather than ending the recording; none when nothing can seek.
export function seekTarget(position, duration, delta, endRoom = 0.5) {
  if (!Number.isFinite(position) || !Number.isFinite(duration) || duration <= 0) return null;
  const last = Math.max(0, duration - endRoom);
  return Math.min(last, Math.max(0, position + delta));
}

// The keys the help lists, in its order: the keys as shown and the text naming the action.
export const KEY_HELP = [
  ['Space', 'keyPlayPause'],
  ['← →', 'keySeek'],
  ['Shift+← →', 'keySeekLong'],
  ['Home End', 'keyStartEnd'],
  [', .', 'keyStep'],
  ['R', 'keyReverse'],
  ['+ −', 'keyRate'],
  ['↑ ↓ Enter', 'keyList'],
  ['[ ]', 'keyMarks'],
  ['F', 'keyFullscreen'],
  ['M', 'keyMute'],
  ['?', 'keyHelp'],
  ['Esc', 'keyEscape']
];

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
  const action = (event.shiftKey && SHIFTED[event.key]) || KEY_ACTIONS[event.key];
  if (!action) return null;
  const target = event.target;
  if (isTextField(target)) return null;
  if (event.key === 'Enter') {
    const tag = String((target && target.tagName) || '').toUpperCase();
    if (tag === 'BUTTON' || tag === 'SELECT' || tag === 'A' || tag === 'INPUT') return null;
  }
  return action;
}
