// The selected channel: volume, pan and automation mode.

import { on } from './model.js';
import { command } from './net.js';
import { $, setText, applyState } from './common.js';

let dragging = false;
let current = null;

function showChannel(s) {
  const ch = s.ch;
  current = ch || null;
  $('main').querySelector('.channel').classList.toggle('none', !ch);
  setText('ch-name', ch ? `${ch.n} ${ch.name}` : '(no track selected)');
  const fader = $('fader');
  if (!dragging) fader.value = ch && typeof ch.vol === 'number' ? String(ch.vol) : '0';
  fader.disabled = !ch || typeof ch.vol !== 'number';
  fader.setAttribute('aria-label', ch ? `Volume of ${ch.name}` : 'Volume');
  setText('db', ch && typeof ch.db === 'string' ? `${ch.db} dB` : '–');
  setText('pan', ch && typeof ch.pan === 'number' ? String(ch.pan) : '–');
  const auto = $('auto');
  auto.disabled = !ch;
  if (ch && auto.value !== ch.auto && document.activeElement !== auto) auto.value = ch.auto;
}

async function send(path) {
  applyState(await command(path));
}

export function startChannel() {
  on('state', showChannel);
  const fader = $('fader');
  fader.addEventListener('pointerdown', () => (dragging = true));
  // A tap that does not move the fader fires no change: the end of the touch alone lets the fader follow again.
  for (const type of ['pointerup', 'pointercancel']) addEventListener(type, () => (dragging = false));
  fader.addEventListener('blur', () => (dragging = false));
  fader.addEventListener('change', () => {
    dragging = false;
    if (!current || typeof current.vol !== 'number') return;
    const by = Number(fader.value) - current.vol;
    if (Math.abs(by) > 0.001) send(`/fader?d=${by.toFixed(4)}`);
  });
  $('unity').addEventListener('click', () => send('/fader?unity=1'));
  $('pan-left').addEventListener('click', () => send('/pan?d=-1'));
  $('pan-right').addEventListener('click', () => send('/pan?d=1'));
  $('pan-centre').addEventListener('click', () => send('/pan?centre=1'));
  $('auto').addEventListener('change', (event) => send(`/auto?m=${encodeURIComponent(event.target.value)}`));
}

// For a test: whether the fader follows the computer.
export function faderFollows() {
  return !dragging;
}
