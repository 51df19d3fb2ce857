// The transport: position, tempo, the song's flags, the transport and edit buttons, Go to bar, the DAW's dialogue,
// and the keyboard shortcuts listed on the page.

import { model, on } from './model.js';
import { command } from './net.js';
import { $, setText, number, pressed, applyState } from './common.js';

export async function send(path) {
  applyState(await command(path));
}

const toggles = [
  ['play', 'playing'],
  ['record', 'recording'],
  ['cycle', 'cycle'],
  ['click', 'click'],
  ['punch', 'punch'],
];

let alertShown = false;

function showState(s) {
  setText('position', typeof s.bar === 'number' ? `${s.bar}.${s.beat}` : '–');
  setText('tempo', number(s.tempo, 2));
  setText('sig', s.sig || '–');
  setText('key', s.key || '–');
  for (const [id, field] of toggles) pressed($(id), !!s[field]);
  $('flag-dirty').hidden = !s.dirty;
  $('flag-locked').hidden = !s.locked;
  $('save').classList.toggle('on', !!s.dirty);
  setText('busy', s.busy ? `Busy: ${s.busy}` : '');
  const alert = $('alert');
  alert.hidden = !s.alert;
  setText('alert-text', s.alert || '');
  // A dialogue in the DAW waits for an answer: it takes the focus, once, when it appears.
  if (s.alert && !alertShown) alert.querySelector('button').focus();
  alertShown = !!s.alert;
}

// Keys that act when no field has the focus. The list on the page is made from this table.
export const shortcuts = [
  [' ', 'Space', 'Play or stop', '/do?c=play'],
  ['r', 'R', 'Record', '/do?c=record'],
  ['Home', 'Home', 'Go to start', '/do?c=start'],
  ['ArrowLeft', '←', 'Back one bar', '/jog?d=-1'],
  ['ArrowRight', '→', 'Forward one bar', '/jog?d=1'],
  ['c', 'C', 'Cycle', '/do?c=cycle'],
  ['k', 'K', 'Click', '/do?c=click'],
  ['m', 'M', 'Add a marker', '/do?c=markerAdd'],
  ['z', 'Z', 'Undo', '/do?c=undo'],
  ['Z', 'Shift+Z', 'Redo', '/do?c=redo'],
];

function keyPressed(event) {
  if (event.ctrlKey || event.metaKey || event.altKey || event.repeat) return;
  const target = event.target;
  if (target.closest && target.closest('input, select, textarea, [contenteditable]')) return;
  // Space on a focused button presses that button.
  if (event.key === ' ' && target.closest && target.closest('button')) return;
  const found = shortcuts.find(([key]) => key === event.key);
  if (!found) return;
  event.preventDefault();
  send(found[3]);
}

function listShortcuts() {
  const list = $('shortcuts');
  for (const [, label, what] of shortcuts) {
    const term = document.createElement('dt');
    const kbd = document.createElement('kbd');
    kbd.textContent = label;
    term.append(kbd);
    const description = document.createElement('dd');
    description.textContent = what;
    list.append(term, description);
  }
}

export function startTransport() {
  on('state', showState);
  document.addEventListener('keydown', keyPressed);
  listShortcuts();
  document.addEventListener('click', (event) => {
    const button = event.target.closest('button');
    if (!button) return;
    if (button.dataset.do) send(`/do?c=${encodeURIComponent(button.dataset.do)}`);
    else if (button.dataset.jog) send(`/jog?d=${button.dataset.jog}`);
  });
  $('tempo-down').addEventListener('click', () => send('/tempo?d=-1'));
  $('tempo-up').addEventListener('click', () => send('/tempo?d=1'));
  $('locate').addEventListener('submit', (event) => {
    event.preventDefault();
    const bar = Math.round(Number($('locate-bar').value));
    if (Number.isFinite(bar) && bar >= 1) send(`/locate?bar=${bar}`);
  });
  if (model.state) showState(model.state);
}
