// Small helpers the views share.

import { acceptState } from './model.js';

export const $ = (id) => document.getElementById(id);

export function setText(id, text) {
  const element = $(id);
  if (element.textContent !== text) element.textContent = text;
}

export function number(value, places) {
  return typeof value === 'number' && Number.isFinite(value) ? String(Number(value.toFixed(places))) : '–';
}

// Only a plain colour ever reaches a style.
export function colour(text) {
  return typeof text === 'string' && /^#?[0-9a-fA-F]{6}$/.test(text) ? `#${text.replace('#', '')}`.toLowerCase() : '';
}

// The timeline runs from bar 1 to the song's end.
export function songSpan(project) {
  const end = project && project.end > 1 ? project.end : 129;
  return { from: 1, length: end - 1 };
}

export function percentOf(bar, { from, length }) {
  return `${Math.max(0, Math.min(100, ((bar - from) / length) * 100))}%`;
}

// A toggle button's look and its state for assistive technology.
export function pressed(element, on) {
  element.classList.toggle('on', on);
  element.setAttribute('aria-pressed', String(on));
}

// A command's reply is the state at that moment.
export function applyState(doc) {
  if (doc) acceptState(doc, false);
}
