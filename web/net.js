// Requests to the computer: on the local network straight to its server, from anywhere through the relay that
// served this page (the computer's channel there is /m/KEY). Every request says it comes from the page, so the
// computer does not take it for a watch.

import { currentKey } from './key.js';

let throughRelay = false;
let onRefused = () => {};

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// The relay answers /health with its node's name; the computer's own server answers with its state or a refusal.
export async function findComputer() {
  try {
    const reply = await fetch('/health?from=page', { cache: 'no-store', credentials: 'omit' });
    const body = reply.ok ? await reply.json() : null;
    throughRelay = !!body && typeof body.node === 'string' && typeof body.v !== 'number';
  } catch {
    throughRelay = false;
  }
  return throughRelay;
}

export function viaRelay() {
  return throughRelay;
}

export function whenRefused(handler) {
  onRefused = handler;
}

export function address(path) {
  const marked = `${path}${path.includes('?') ? '&' : '?'}from=page`;
  if (!throughRelay) return marked;
  // Without a key there is no channel to ask; the relay answers such a request as a computer not connected.
  return `/m/${currentKey() || 'none'}${marked}`;
}

function headers() {
  const key = currentKey();
  return key && !throughRelay ? { 'x-kestrova-key': key } : {};
}

// One request with a time limit; `signal` lets the caller stop it earlier.
export async function call(path, { method = 'GET', timeout = 20000, signal } = {}) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeout);
  const stop = () => abort.abort();
  signal?.addEventListener('abort', stop);
  try {
    return await fetch(address(path), {
      method,
      headers: headers(),
      cache: 'no-store',
      credentials: 'omit',
      signal: abort.signal,
    });
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener('abort', stop);
  }
}

// A long response read line by line (the level stream).
export async function stream(path, signal, line) {
  const reply = await fetch(address(path), { headers: headers(), cache: 'no-store', credentials: 'omit', signal });
  if (reply.status === 401) return reply;
  const reader = reply.body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return reply;
    buffer += decoder.decode(value, { stream: true });
    let end;
    while ((end = buffer.indexOf('\n')) >= 0) {
      const text = buffer.slice(0, end).trim();
      buffer = buffer.slice(end + 1);
      line(text);
    }
    if (buffer.length > 65536) return reply; // no line is that long
  }
}

let sent = 0;

// A command: its reply is the state at that moment. Refusals go to the pairing view.
export async function command(path) {
  const start = performance.now();
  try {
    const reply = await call(path, { method: 'POST', timeout: 10000 });
    if (reply.status === 401) {
      onRefused();
      return null;
    }
    const doc = reply.ok ? await reply.json() : null;
    performance.measure('kestrova-command', { start });
    if (++sent >= 200) {
      performance.clearMeasures('kestrova-command');
      sent = 0;
    }
    return doc;
  } catch {
    // The follower of the state reports a lost computer.
    return null;
  }
}

