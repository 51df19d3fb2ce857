// The leading tab's follower of the computer: a long poll of the state, the project when the state names another
// one, and the meters. At most two long requests at once: the state poll and the level stream. Through the relay,
// which carries no level stream, the state poll itself brings the meters, quickly only while the song plays.

import { model, setConn, acceptState, acceptProject, acceptLevels, projectStale } from './model.js';
import { call, stream, sleep, viaRelay } from './net.js';

const POLL_WAIT = 12;
// A restarted computer answers again within a second or two; the page should notice within as much.
const RETRY_FIRST = 250;
const RETRY_MOST = 1500;

let openLong = 0;

function countLong(by) {
  openLong += by;
  document.documentElement.dataset.longRequests = String(openLong);
}

async function longCall(path, options) {
  countLong(1);
  try {
    return await call(path, options);
  } finally {
    countLong(-1);
  }
}

// Starts following; `tell(message)` passes what is heard to the other tabs. Returns the stop function.
export function follow({ tell, refused }) {
  const stopper = new AbortController();
  const { signal } = stopper;
  const state = (doc) => {
    if (acceptState(doc, true)) tell({ t: 'state', doc });
    if (projectStale()) loadProject(signal, tell, refused);
  };
  followState(signal, state, tell, refused);
  if (!viaRelay()) followLevels(signal, tell, refused);
  return () => stopper.abort();
}

function conn(next, tell) {
  setConn(next);
  tell({ t: 'conn', conn: next });
}

async function followState(signal, state, tell, refused) {
  let version = null;
  let backoff = RETRY_FIRST;
  while (!signal.aborted) {
    if (model.conn === 'unpaired') {
      await sleep(500);
      continue;
    }
    try {
      // Through the relay the meters ride in the state: a short wait while the song plays.
      const quick = viaRelay() && model.state && model.state.playing;
      const path = version === null ? '/state' : `/state?since=${version}&${quick ? 'levels=1' : `wait=${POLL_WAIT}`}`;
      const reply = await longCall(path, { timeout: (POLL_WAIT + 8) * 1000, signal });
      if (reply.status === 401) {
        refused();
        version = null;
        continue;
      }
      if (!reply.ok) throw new Error(String(reply.status));
      const doc = await reply.json();
      backoff = RETRY_FIRST;
      version = doc.v;
      conn('live', tell);
      state(doc);
      if (viaRelay() && doc.meters) {
        acceptLevels(doc.meters);
        tell({ t: 'levels', doc: doc.meters });
      }
    } catch {
      if (signal.aborted) return;
      // The computer or the network is gone: say so, and try again soon.
      conn('gone', tell);
      version = null;
      await sleep(backoff);
      backoff = Math.min(backoff * 2, RETRY_MOST);
    }
  }
}

let loading = false;

async function loadProject(signal, tell, refused) {
  if (loading) return;
  loading = true;
  try {
    // A project newer than the state it was asked for is fine; one older than it is asked for once more.
    for (let tries = 0; tries < 2 && projectStale() && !signal.aborted; tries++) {
      const reply = await call('/project', { signal });
      if (reply.status === 401) return refused();
      if (!reply.ok) return;
      const text = await reply.text();
      // Reading the document is part of the page's work for a change, and is timed with it.
      const start = performance.now();
      const doc = JSON.parse(text);
      // An older program's document has no `run`; it belongs to the start the state names.
      if (doc.run === undefined && model.state) doc.run = model.state.run;
      acceptProject(doc, start);
      tell({ t: 'project', doc });
    }
  } catch {
    // The state's follower notices a lost computer; the next state asks again.
  } finally {
    loading = false;
  }
}

async function followLevels(signal, tell, refused) {
  while (!signal.aborted) {
    if (model.conn !== 'live') {
      await sleep(250);
      continue;
    }
    const abort = new AbortController();
    const stop = () => abort.abort();
    signal.addEventListener('abort', stop);
    let watchdog = 0;
    // A stream writes at least once a second; silence for longer means the network went away.
    const feed = () => {
      clearTimeout(watchdog);
      watchdog = setTimeout(stop, 5000);
    };
    countLong(1);
    try {
      feed();
      const reply = await stream('/levels', abort.signal, (line) => {
        feed();
        if (!line) return;
        const doc = JSON.parse(line);
        acceptLevels(doc);
        tell({ t: 'levels', doc });
      });
      if (reply.status === 401) refused();
    } catch {
      if (!signal.aborted) await sleep(1000);
    } finally {
      countLong(-1);
      clearTimeout(watchdog);
      signal.removeEventListener('abort', stop);
    }
  }
}
