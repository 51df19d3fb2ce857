// Markers: the list, Go and Delete. The DAW only goes to whole bars by number and deletes the marker at the
// playhead, so a marker between bars is reached by going to its bar and then on to the next marker.

import { model, on } from './model.js';
import { command, sleep } from './net.js';
import { $, setText, number, applyState } from './common.js';

const EPSILON = 0.01;

function atBar(bar) {
  const s = model.state;
  return !!s && typeof s.pos === 'number' && Math.abs(s.pos - bar) < EPSILON;
}

async function send(path) {
  applyState(await command(path));
}

async function until(check, ms) {
  for (let waited = 0; waited < ms && !check(); waited += 100) await sleep(100);
  return check();
}

// Moves the playhead onto the marker at `bar`; whether it got there.
async function reach(bar) {
  if (atBar(bar)) return true;
  const whole = Math.floor(bar + EPSILON);
  await send(`/locate?bar=${whole}`);
  if (!(await until(() => atBar(whole), 5000))) return false;
  if (Math.abs(bar - whole) < EPSILON) return true;
  // From the bar's start, "next marker" passes every marker after it and before this one.
  const markers = Array.isArray(model.project?.markers) ? model.project.markers : [];
  const between = markers.filter((m) => m.bar > whole + EPSILON && m.bar < bar - EPSILON).length;
  for (let i = 0; i <= between; i++) await send('/do?c=markerNext');
  return until(() => atBar(bar), 5000);
}

function say(text) {
  setText('marker-note', text);
}

async function go(m) {
  say('');
  if (!(await reach(m.bar))) say(`Could not reach “${m.name}” at bar ${number(m.bar, 2)}.`);
}

async function remove(m) {
  say('');
  if (!(await reach(m.bar))) {
    say(`Not deleted: the playhead did not reach “${m.name}” at bar ${number(m.bar, 2)}.`);
    return;
  }
  await send('/do?c=markerDelete');
}

function showMarkers(p) {
  const list = $('markers');
  list.replaceChildren();
  const markers = Array.isArray(p.markers) ? p.markers : [];
  setText('marker-count', markers.length ? `(${markers.length})` : '');
  for (const m of markers) {
    const item = document.createElement('li');
    item.dataset.bar = String(m.bar);
    const name = document.createElement('span');
    name.textContent = `${m.name} · bar ${number(m.bar, 2)}`;
    const jump = document.createElement('button');
    jump.type = 'button';
    jump.textContent = 'Go';
    jump.setAttribute('aria-label', `Go to ${m.name}`);
    jump.addEventListener('click', () => go(m));
    const del = document.createElement('button');
    del.type = 'button';
    del.textContent = 'Delete';
    del.setAttribute('aria-label', `Delete ${m.name}`);
    del.addEventListener('click', () => remove(m));
    item.append(name, jump, del);
    list.append(item);
  }
  markHere();
}

function markHere() {
  for (const item of $('markers').children) item.classList.toggle('here', atBar(Number(item.dataset.bar)));
}

function fold(open) {
  const button = $('markers-fold');
  button.setAttribute('aria-expanded', String(open));
  $('markers-body').hidden = !open;
}

export function startMarkers() {
  on('project', showMarkers);
  on('state', markHere);
  // On a narrow screen the markers start folded, below the transport and the tracks.
  fold(!matchMedia('(max-width: 520px)').matches);
  $('markers-fold').addEventListener('click', () => fold($('markers-body').hidden));
}
