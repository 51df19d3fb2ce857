// The tracks and their regions. Only the rows in and near the scrolled-to part of the list exist as elements, and
// a project change redraws only those of them whose track, regions or timeline changed, so a song of hundreds of
// tracks costs what a screenful does. Meters are written only to rows on screen.

import { model, on } from './model.js';
import { command } from './net.js';
import { colour, percentOf, songSpan, applyState } from './common.js';

const $ = (id) => document.getElementById(id);
const MARGIN = 24; // rows drawn beyond each edge, so a scroll shows no gap (and a small song is drawn whole)

const arrange = $('arrange');
const body = $('arrange-body');
const list = $('tracks');
let rowHeight = 44;
let tracks = [];
let regionsOf = new Map(); // track number -> its regions
let span = songSpan(null);
const drawn = new Map(); // index -> { li, key }
const spare = [];
let onScreen = true;

// The row height is the style sheet's (--row, in pixels), which may change with the width of the window.
function measureRow() {
  const value = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--row'));
  if (Number.isFinite(value) && value > 0) rowHeight = value;
}

function makeRow() {
  const li = document.createElement('li');
  li.className = 'track';
  const head = document.createElement('div');
  head.className = 'head';
  const parts = [
    ['span', 'swatch'],
    ['span', 'num'],
    ['button', 'name'],
    ['span', 'kind'],
    ['button', 't m', 'M'],
    ['button', 't s', 'S'],
    ['button', 't r', 'R'],
  ];
  for (const [tag, cls, text] of parts) {
    const element = document.createElement(tag);
    element.className = cls;
    if (tag === 'button') element.type = 'button';
    if (text) element.textContent = text;
    head.append(element);
  }
  const meter = document.createElement('div');
  meter.className = 'meter';
  meter.append(document.createElement('i'));
  head.append(meter);
  const lane = document.createElement('div');
  lane.className = 'lane';
  li.append(head, lane);
  return li;
}

function toggle(button, on, label) {
  button.classList.toggle('on', on);
  button.setAttribute('aria-pressed', String(on));
  button.setAttribute('aria-label', label);
}

function fillRow(li, t, index) {
  const c = colour(t.c);
  li.style.top = `${index * rowHeight}px`;
  li.dataset.n = String(t.n);
  li.dataset.color = c;
  li.classList.toggle('folder', !t.k);
  li.classList.toggle('sel', !!t.sel);
  li.classList.toggle('nostrip', !!t.x);
  const head = li.firstChild;
  head.querySelector('.swatch').style.background = c;
  head.querySelector('.num').textContent = String(t.n);
  const name = head.querySelector('.name');
  name.textContent = t.name;
  name.title = t.name;
  name.setAttribute('aria-label', `Select ${t.name}`);
  head.querySelector('.kind').textContent = t.k || 'folder';
  toggle(head.querySelector('.m'), !!t.m, `Mute ${t.name}`);
  toggle(head.querySelector('.s'), !!t.s, `Solo ${t.name}`);
  toggle(head.querySelector('.r'), !!t.r, `Record enable ${t.name}`);
  const lane = li.lastChild;
  lane.replaceChildren();
  for (const r of regionsOf.get(t.n) || []) {
    const region = document.createElement('div');
    region.className = 'region';
    region.classList.toggle('muted', !!r.m);
    region.textContent = r.n;
    region.title = r.n;
    region.style.left = percentOf(r.s, span);
    region.style.width = `calc(${percentOf(r.e, span)} - ${percentOf(r.s, span)})`;
    region.style.background = colour(r.c);
    lane.append(region);
  }
  const meter = head.querySelector('.meter');
  meter.dataset.level = '0';
  meter.firstChild.style.transform = 'scaleX(0)';
}

function keyOf(t) {
  return JSON.stringify([t, regionsOf.get(t.n) || null, span.from, span.length, rowHeight]);
}

// The list's scroll position and height, kept from its own events: reading them from the elements in the middle of
// a change would make the browser lay the page out there and then, once more for every such read.
let viewTop = 0;
let viewHeight = innerHeight; // until the list's own height is known

// The rows between these indexes are in the scrolled-to part of the list.
function shownRange() {
  const first = Math.max(0, Math.floor(viewTop / rowHeight));
  const last = Math.min(tracks.length - 1, Math.ceil((viewTop + viewHeight) / rowHeight) - 1);
  return { first, last };
}

function draw() {
  const { first, last } = shownRange();
  const from = Math.max(0, first - MARGIN);
  const to = Math.min(tracks.length - 1, last + MARGIN);
  for (const [index, row] of drawn) {
    if (index >= from && index <= to) continue;
    row.li.remove();
    spare.push(row.li);
    drawn.delete(index);
  }
  for (let index = from; index <= to; index++) {
    const t = tracks[index];
    const key = keyOf(t);
    let row = drawn.get(index);
    if (row && row.key === key) continue;
    if (!row) {
      row = { li: spare.pop() || makeRow(), key: '' };
      drawn.set(index, row);
      list.append(row.li);
    }
    row.key = key;
    fillRow(row.li, t, index);
  }
  showMeters();
}

function showProject(p) {
  tracks = Array.isArray(p.tracks) ? p.tracks : [];
  regionsOf = new Map();
  for (const r of Array.isArray(p.regions) ? p.regions : []) {
    const own = regionsOf.get(r.t);
    if (own) own.push(r);
    else regionsOf.set(r.t, [r]);
  }
  span = songSpan(p);
  body.style.height = `${tracks.length * rowHeight}px`;
  for (const [index, row] of drawn) {
    if (index < tracks.length) continue;
    row.li.remove();
    spare.push(row.li);
    drawn.delete(index);
  }
  $('track-count').textContent = tracks.length ? `(${tracks.length})` : '';
  draw();
  showPlayhead();
}

function showPlayhead() {
  const s = model.state;
  const p = model.project;
  const head = $('playhead');
  head.hidden = !s || typeof s.pos !== 'number';
  const fraction = (bar) => Math.max(0, Math.min(1, (bar - span.from) / span.length));
  const at = (bar) => `calc(var(--head) + (100% - var(--head)) * ${fraction(bar)})`;
  if (!head.hidden) head.style.left = at(s.pos);
  const band = $('cycle-band');
  band.hidden = !(s && s.cycle && p && p.cycleEnd > p.cycleStart);
  if (!band.hidden) {
    band.style.left = at(p.cycleStart);
    band.style.width = `calc((100% - var(--head)) * ${fraction(p.cycleEnd) - fraction(p.cycleStart)})`;
  }
}

const lit = new Set(); // rows whose meter shows more than nothing

function showMeters() {
  const doc = model.levels;
  const levels = new Map();
  if (doc && Array.isArray(doc.n) && Array.isArray(doc.m)) {
    doc.n.forEach((n, i) => {
      if (n > 0 && typeof doc.m[i] === 'number') levels.set(n, Math.max(0, Math.min(1, doc.m[i])));
    });
  }
  const { first, last } = onScreen && document.visibilityState === 'visible' ? shownRange() : { first: 0, last: -1 };
  const shown = new Set();
  for (let index = first; index <= last; index++) {
    const row = drawn.get(index);
    if (!row) continue;
    shown.add(row.li);
    setMeter(row.li, levels.get(tracks[index].n) || 0);
  }
  // A row scrolled away keeps no stale level.
  for (const li of lit) if (!shown.has(li)) setMeter(li, 0);
}

function setMeter(li, level) {
  const meter = li.firstChild.querySelector('.meter');
  const text = String(level);
  if (meter.dataset.level === text) return;
  meter.dataset.level = text;
  meter.firstChild.style.transform = `scaleX(${level})`;
  if (level > 0) lit.add(li);
  else lit.delete(li);
}

// The computer keeps the tracks a person scrolls to on the surface's strips, so their meters are live. Only a
// tab in front, and only when its person scrolls: a tab left open does not pull the strips from under a watch.
let viewTimer = 0;
function scrolled() {
  viewTop = arrange.scrollTop;
  draw();
  clearTimeout(viewTimer);
  viewTimer = setTimeout(() => {
    if (document.visibilityState !== 'visible' || model.conn !== 'live' || !tracks.length) return;
    const { first, last } = shownRange();
    if (last < first) return;
    command(`/view?first=${tracks[first].n}&last=${tracks[last].n}`).then((doc) => applyState(doc));
  }, 300);
}

export function startTracks() {
  measureRow();
  arrange.addEventListener('scroll', scrolled, { passive: true });
  new ResizeObserver(() => {
    viewHeight = arrange.clientHeight;
    measureRow();
    body.style.height = `${tracks.length * rowHeight}px`;
    draw();
  }).observe(arrange);
  new IntersectionObserver((entries) => {
    onScreen = entries.some((entry) => entry.isIntersecting);
    showMeters();
  }).observe(arrange);
  on('project', showProject);
  on('state', showPlayhead);
  on('levels', showMeters);
  list.addEventListener('click', (event) => {
    const button = event.target.closest('button');
    const li = button && button.closest('li.track');
    if (!li) return;
    const n = Number(li.dataset.n);
    const t = tracks.find((track) => track.n === n);
    if (!t) return;
    if (button.classList.contains('name')) return send(`/track?n=${n}&a=select`);
    for (const [cls, action, field] of [['m', 'mute', 'm'], ['s', 'solo', 's'], ['r', 'rec', 'r']]) {
      if (button.classList.contains(cls)) return send(`/track?n=${n}&a=${action}&on=${t[field] ? 0 : 1}`);
    }
  });
}

async function send(path) {
  applyState(await command(path));
}

// Brings track n's row into view (a shortcut, or a test).
export function scrollToTrack(n) {
  const index = tracks.findIndex((t) => t.n === n);
  if (index >= 0) arrange.scrollTop = index * rowHeight;
  viewTop = arrange.scrollTop;
  draw();
}
