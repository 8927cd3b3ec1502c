// The program's picture buttons are native views over the web view: a panel of the page
// beneath them would be hidden behind them. While a panel or menu of the page that meets
// a picture's place is open, the program takes its picture buttons away ("/window.html
// ?covered=1"), and puts them back once none is ("?covered=0").
import { byId } from './dom.js';
import { send, serverUrl } from './server.js';

// What opens over the rest of the page: the settings, the list of keys, an export's and a
// backup's progress, the short messages, and the list's drawer in a narrow window.
export const COVERING = ['settings-panel', 'keys-help', 'export-panel', 'backup-progress', 'toast', 'sidebar'];

// Whether two rectangles ({ left, top, right, bottom }) share any area.
export function overlaps(a, b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Whether a panel is open: shown, of some size, the toast while it shows, the sidebar
// only as an open drawer (in its column it lies beside the pictures).
function isOpen(node) {
  if (!node || node.hidden) return false;
  if (node.id === 'toast') return node.classList.contains('shown');
  if (node.id === 'sidebar') return document.body.classList.contains('drawer-open');
  const box = node.getBoundingClientRect();
  return box.width > 0 && box.height > 0;
}

// Where a panel lies; the drawer where it comes to rest, even while it still slides in.
function boxOf(node) {
  if (node.id !== 'sidebar') return node.getBoundingClientRect();
  const left = node.offsetLeft;
  const top = node.offsetTop;
  return { left, top, right: left + node.offsetWidth, bottom: top + node.offsetHeight };
}

const covers = { sent: false };

export function picturesCovered() {
  const stages = ['stage-main', 'stage-sub'].map((id) => byId(id).getBoundingClientRect());
  return COVERING.some((id) => {
    const node = byId(id);
    if (!isOpen(node)) return false;
    return stages.some((stage) => overlaps(boxOf(node), stage));
  });
}

// Tells the program when the answer changes; the body's class "pictures-covered" says it too.
export function checkCovers() {
  const covered = picturesCovered();
  document.body.classList.toggle('pictures-covered', covered);
  if (covered === covers.sent) return;
  covers.sent = covered;
  send(serverUrl('/window.html?covered=' + (covered ? '1' : '0')));
}

export function wireCovers() {
  const observer = new MutationObserver(checkCovers);
  for (const id of COVERING) {
    const node = byId(id);
    if (node) observer.observe(node, { attributes: true, attributeFilter: ['hidden', 'class'] });
  }
  window.addEventListener('resize', checkCovers);
  checkCovers();
}
