// The connection's word in the bar, and pairing: on the local network the page asks the computer, which puts the
// question on its screen; through the relay the person types the code the computer's set-up window shows, and the
// relay passes the same question on.

import { model, on, setConn } from './model.js';
import { call, viaRelay } from './net.js';
import { storeKey } from './key.js';
import { $, setText } from './common.js';

function showStatus() {
  const { conn, state } = model;
  let word = 'Connecting…';
  let look = 'connecting';
  if (conn === 'unpaired') {
    word = 'Not paired';
    look = 'unpaired';
  } else if (conn === 'gone') {
    word = viaRelay() ? 'Computer not connected to the relay' : 'Computer unreachable';
    look = 'gone';
  } else if (conn === 'live' && state) {
    if (!state.daw) {
      word = 'No DAW running';
      look = 'daw';
    } else if (!state.online) {
      word = `${state.dawName || 'The DAW'} is not answering`;
      look = 'daw';
    } else {
      word = `Connected to ${state.dawName}`;
      look = 'live';
    }
  }
  setText('status', word);
  $('status').dataset.state = look;
  $('main').classList.toggle('stale', look !== 'live');
  // Through the relay a key the computer no longer has looks like a computer away: pairing again is offered too.
  $('pair').hidden = !(conn === 'unpaired' || (conn === 'gone' && viaRelay()));
}

function browserName() {
  const agent = navigator.userAgent;
  const browser = /Firefox\//.test(agent) ? 'Firefox' : /Edg\//.test(agent) ? 'Edge' : /Chrom/.test(agent)
    ? 'Chrome' : /Safari\//.test(agent) ? 'Safari' : 'A browser';
  const system = /Android/.test(agent) ? 'Android' : /iPhone|iPad/.test(agent) ? 'iOS' : /Mac OS/.test(agent)
    ? 'macOS' : /Windows/.test(agent) ? 'Windows' : /Linux/.test(agent) ? 'Linux' : '';
  return system ? `${browser} on ${system}` : browser;
}

// The computer's question shows this code too: its user allows only when the two match.
async function askLocally() {
  const code = String(crypto.getRandomValues(new Uint16Array(1))[0] % 10000).padStart(4, '0');
  setText('pair-note', `On the computer, allow only if the question shows the code ${code}.`);
  const asked = `/pairask?watch=${encodeURIComponent(browserName())}&code=${code}`;
  const reply = await call(asked, { method: 'POST', timeout: 90000 });
  return reply.json();
}

async function askThroughRelay() {
  const code = $('pair-code').value.replace(/[\s-]/g, '').toUpperCase();
  if (!code) return { ok: false, typed: false };
  const reply = await fetch('/pair', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ code, watch: browserName() }),
    cache: 'no-store',
    credentials: 'omit',
  });
  const answer = await reply.json().catch(() => ({}));
  if (reply.status === 503 || reply.status === 404) return { ok: false, wrongCode: true };
  if (reply.status === 429) return { ok: false, retry: Number(reply.headers.get('retry-after')) || 60 };
  return answer;
}

async function pair() {
  const button = $('pair-button');
  button.disabled = true;
  if (viaRelay()) setText('pair-note', 'Answer the question on the computer…');
  try {
    const answer = viaRelay() ? await askThroughRelay() : await askLocally();
    if (answer.ok && typeof answer.key === 'string') {
      storeKey(answer.key);
      setText('pair-note', '');
      setConn('connecting');
    } else if (answer.typed === false) {
      setText('pair-note', 'Type the code that the computer’s set-up window shows.');
    } else if (answer.wrongCode) {
      setText('pair-note', 'That code is not known, or its computer is not connected. Check it and try again.');
    } else if (answer.busy) {
      setText('pair-note', 'Another question is open on the computer. Try again when it is answered.');
    } else if (answer.retry) {
      setText('pair-note', `Not allowed. You can ask again in ${answer.retry} s.`);
    } else {
      setText('pair-note', 'Not allowed on the computer.');
    }
  } catch {
    setText('pair-note', 'The computer could not be reached.');
  } finally {
    button.disabled = false;
  }
}

export function startPairing() {
  on('conn', showStatus);
  on('state', showStatus);
  $('pair-code-row').hidden = !viaRelay();
  if (viaRelay()) setText('pair-text', 'Type the pairing code that the computer’s set-up window shows.');
  $('pair-form').addEventListener('submit', (event) => {
    event.preventDefault();
    pair();
  });
  showStatus();
}
