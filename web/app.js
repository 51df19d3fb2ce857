// The browser remote: follows the computer's state with long polls and the level stream, and sends the same
// commands as the watch. Every text from the DAW goes in as text (textContent), never as markup.

const $ = (id) => document.getElementById(id);
const KEY = 'kestrova-key';
const POLL_WAIT = 12;
const VIEW_EVERY = 10000;

let key = '';
try {
  key = localStorage.getItem(KEY) || '';
} catch {
  // Storage may be off (private mode); the page then works on this machine only.
}

// A key handed over in the address's fragment (the QR code) is kept and taken out of the address at once, so it
// stays out of history and bookmarks. Fragments are never sent to a server.
{
  const found = /(?:^#|&)k=([A-Za-z0-9_-]{32,64})(?:&|$)/.exec(location.hash);
  if (found) storeKey(found[1]);
  if (location.hash) history.replaceState(null, '', location.pathname + location.search);
}

function storeKey(value) {
  key = value;
  try {
    if (value) localStorage.setItem(KEY, value);
    else localStorage.removeItem(KEY);
  } catch {
    // Kept for this visit only.
  }
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function call(path, { method = 'GET', timeout = 20000 } = {}) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeout);
  try {
    return await fetch(path, {
      method,
      headers: key ? { 'x-kestrova-key': key } : {},
      cache: 'no-store',
      credentials: 'omit',
      signal: abort.signal,
    });
  } finally {
    clearTimeout(timer);
  }
}

// ---- Connection -------------------------------------------------------------------------------------------------

let conn = 'connecting'; // connecting, live, gone, unpaired
let state = null;
let project = null;
const waiting = { live: [], paired: [] };
const until = (what) => new Promise((done) => waiting[what].push(done));
const release = (what) => waiting[what].splice(0).forEach((done) => done());

function setConn(next) {
  if (conn === next) return;
  conn = next;
  if (next === 'live') release('live');
  $('pair').hidden = next !== 'unpaired';
  showStatus();
}

function unpaired() {
  // A key the computer no longer takes (it made a new one) is of no use; pairing again gives the current one.
  if (key) storeKey('');
  setConn('unpaired');
}

function showStatus() {
  let word = 'Connecting…';
  let look = 'connecting';
  if (conn === 'unpaired') {
    word = 'Not paired';
    look = 'unpaired';
  } else if (conn === 'gone') {
    word = 'Computer unreachable';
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
  const status = $('status');
  if (status.textContent !== word) status.textContent = word;
  status.dataset.state = look;
  $('main').classList.toggle('stale', look !== 'live');
}

// ---- State ------------------------------------------------------------------------------------------------------

async function followState() {
  let version = null;
  let backoff = 500;
  for (;;) {
    let reply;
    try {
      reply = await call(version === null ? '/state' : `/state?since=${version}&wait=${POLL_WAIT}`, {
        timeout: (POLL_WAIT + 8) * 1000,
      });
      if (reply.status === 401) {
        unpaired();
        await until('paired');
        version = null;
        continue;
      }
      if (!reply.ok) throw new Error(String(reply.status));
      const doc = await reply.json();
      backoff = 500;
      version = doc.v;
      setConn('live');
      show(doc);
    } catch {
      // The computer or the network is gone: say so, and try again, more slowly each time.
      setConn('gone');
      version = null;
      await sleep(backoff);
      backoff = Math.min(backoff * 2, 5000);
    }
  }
}

// A fault in drawing must not pass for a lost computer.
function show(doc, fromPoll = true) {
  try {
    apply(doc, fromPoll);
  } catch (error) {
    console.error(error);
  }
}

let measured = 0;
const emptyHandler = () => {};

function apply(doc, fromPoll) {
  if (!doc || typeof doc.v !== 'number') return;
  // A command's reply may arrive after a newer long poll answer; a restarted computer counts again from the start,
  // which only the long poll can tell.
  if (!fromPoll && state && doc.v < state.v) return;
  const start = performance.now();
  state = doc;
  renderState();
  performance.measure('kestrova-state', { start });
  const empty = performance.now();
  emptyHandler(doc);
  performance.measure('kestrova-empty', { start: empty });
  if (++measured >= 500) {
    performance.clearMeasures();
    measured = 0;
  }
  if (!project || project.pv !== doc.pv) loadProject();
}

function setText(id, text) {
  const element = $(id);
  if (element.textContent !== text) element.textContent = text;
}

function number(value, places) {
  return typeof value === 'number' && Number.isFinite(value) ? String(Number(value.toFixed(places))) : '–';
}

function renderState() {
  const s = state;
  setText('position', typeof s.bar === 'number' ? `${s.bar}.${s.beat}` : '–');
  setText('tempo', number(s.tempo, 2));
  setText('sig', s.sig || '–');
  setText('key', s.key || '–');
  $('play').classList.toggle('on', !!s.playing);
  $('record').classList.toggle('on', !!s.recording);
  $('cycle').classList.toggle('on', !!s.cycle);
  $('click').classList.toggle('on', !!s.click);
  setText('busy', s.busy ? `Busy: ${s.busy}` : '');
  $('alert').hidden = !s.alert;
  setText('alert-text', s.alert || '');
  renderChannel(s.ch);
  renderPlayhead();
  markHereMarker();
  showStatus();
}

let dragging = false;

function renderChannel(ch) {
  $('main').querySelector('.channel').classList.toggle('none', !ch);
  setText('ch-name', ch ? `${ch.n} ${ch.name}` : '(no track selected)');
  const fader = $('fader');
  if (!dragging) fader.value = ch && typeof ch.vol === 'number' ? String(ch.vol) : '0';
  fader.disabled = !ch || typeof ch.vol !== 'number';
  setText('db', ch && typeof ch.db === 'string' ? `${ch.db} dB` : '–');
  setText('pan', ch && typeof ch.pan === 'number' ? String(ch.pan) : '–');
  const auto = $('auto');
  auto.disabled = !ch;
  if (ch && auto.value !== ch.auto && document.activeElement !== auto) auto.value = ch.auto;
}

function span() {
  // The timeline runs from bar 1 to the song's end.
  const end = project && project.end > 1 ? project.end : 129;
  return { from: 1, length: end - 1 };
}

function percent(bar) {
  const { from, length } = span();
  return `${Math.max(0, Math.min(100, ((bar - from) / length) * 100))}%`;
}

function renderPlayhead() {
  const head = $('playhead');
  head.hidden = !state || typeof state.pos !== 'number';
  if (!head.hidden) head.style.left = percent(state.pos);
  const band = $('cycle-band');
  band.hidden = !(state && state.cycle && project && project.cycleEnd > project.cycleStart);
  if (!band.hidden) {
    band.style.left = percent(project.cycleStart);
    band.style.width = `calc(${percent(project.cycleEnd)} - ${percent(project.cycleStart)})`;
  }
}

// ---- Project ----------------------------------------------------------------------------------------------------

let loadingProject = false;

async function loadProject() {
  if (loadingProject) return;
  loadingProject = true;
  try {
    const reply = await call('/project');
    if (reply.status === 401) return unpaired();
    if (reply.ok) {
      project = await reply.json();
      renderProject();
    }
  } catch {
    // The state's follower notices a lost computer; the next state asks again.
  } finally {
    loadingProject = false;
  }
}

function colour(text) {
  // Only a plain colour ever reaches a style.
  return typeof text === 'string' && /^#?[0-9a-fA-F]{6}$/.test(text) ? `#${text.replace('#', '')}`.toLowerCase() : '';
}

const rows = new Map(); // track number -> { row, meter }

function makeRow() {
  const row = document.createElement('li');
  row.className = 'track';
  const parts = [
    ['span', 'swatch'],
    ['span', 'num'],
    ['button', 'name'],
    ['span', 'kind'],
    ['button', 't m', 'M', 'Mute'],
    ['button', 't s', 'S', 'Solo'],
    ['button', 't r', 'R', 'Record enable'],
  ];
  for (const [tag, cls, text, label] of parts) {
    const element = document.createElement(tag);
    element.className = cls;
    if (tag === 'button') element.type = 'button';
    if (text) element.textContent = text;
    if (label) element.setAttribute('aria-label', label);
    row.append(element);
  }
  const meter = document.createElement('div');
  meter.className = 'meter';
  meter.append(document.createElement('i'));
  row.append(meter);
  return row;
}

function renderTrack(row, t) {
  const c = colour(t.c);
  row.dataset.n = String(t.n);
  row.dataset.color = c;
  row.classList.toggle('folder', !t.k);
  row.classList.toggle('sel', !!t.sel);
  row.classList.toggle('nostrip', !!t.x);
  row.querySelector('.swatch').style.background = c;
  row.querySelector('.num').textContent = String(t.n);
  const name = row.querySelector('.name');
  name.textContent = t.name;
  name.title = t.name;
  row.querySelector('.kind').textContent = t.k || 'folder';
  row.querySelector('.m').classList.toggle('on', !!t.m);
  row.querySelector('.s').classList.toggle('on', !!t.s);
  row.querySelector('.r').classList.toggle('on', !!t.r);
  rows.set(t.n, { row, meter: row.querySelector('.meter i') });
}

function renderProject() {
  const p = project;
  setText('song', p.name || '');
  const list = $('tracks');
  const lanes = $('lanes');
  const tracks = Array.isArray(p.tracks) ? p.tracks : [];
  rows.clear();
  tracks.forEach((t, i) => {
    const row = list.children[i] || list.appendChild(makeRow());
    renderTrack(row, t);
    if (!lanes.children[i]) lanes.appendChild(document.createElement('div')).className = 'lane';
    lanes.children[i].dataset.n = String(t.n);
    lanes.children[i].replaceChildren();
  });
  while (list.children.length > tracks.length) list.lastChild.remove();
  while (lanes.children.length > tracks.length) lanes.lastChild.remove();
  const laneOf = new Map(tracks.map((t, i) => [t.n, lanes.children[i]]));
  for (const r of Array.isArray(p.regions) ? p.regions : []) {
    const lane = laneOf.get(r.t);
    if (!lane) continue;
    const region = document.createElement('div');
    region.className = 'region';
    region.classList.toggle('muted', !!r.m);
    region.textContent = r.n;
    region.title = r.n;
    region.style.left = percent(r.s);
    region.style.width = `calc(${percent(r.e)} - ${percent(r.s)})`;
    region.style.background = colour(r.c);
    lane.append(region);
  }
  renderMarkers();
  renderPlayhead();
  observeRows();
}

function renderMarkers() {
  const list = $('markers');
  list.replaceChildren();
  for (const m of Array.isArray(project.markers) ? project.markers : []) {
    const item = document.createElement('li');
    item.dataset.bar = String(m.bar);
    const name = document.createElement('span');
    name.textContent = `${m.name} · bar ${number(m.bar, 2)}`;
    const jump = document.createElement('button');
    jump.type = 'button';
    jump.className = 'small';
    jump.textContent = 'Go';
    jump.addEventListener('click', () => post(`/locate?bar=${Math.round(m.bar)}`));
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'small';
    remove.textContent = 'Delete';
    remove.addEventListener('click', () => deleteMarker(m.bar));
    item.append(name, jump, remove);
    list.append(item);
  }
  markHereMarker();
}

function atBar(bar) {
  return state && typeof state.pos === 'number' && Math.abs(state.pos - bar) < 0.01;
}

function markHereMarker() {
  for (const item of $('markers').children) item.classList.toggle('here', atBar(Number(item.dataset.bar)));
}

// The DAW deletes the marker at the playhead: go there first, then delete once the position shows it.
async function deleteMarker(bar) {
  if (!atBar(bar)) {
    await post(`/locate?bar=${Math.round(bar)}`);
    for (let tries = 0; tries < 40 && !atBar(bar); tries++) await sleep(250);
    if (!atBar(bar)) return;
  }
  post('/do?c=markerDelete');
}

// ---- Levels -----------------------------------------------------------------------------------------------------

function showMeters(doc) {
  const levels = new Map();
  if (doc && Array.isArray(doc.n) && Array.isArray(doc.m)) {
    doc.n.forEach((n, i) => {
      if (n > 0 && typeof doc.m[i] === 'number') levels.set(n, doc.m[i]);
    });
  }
  for (const [n, { meter }] of rows) {
    const level = Math.max(0, Math.min(1, levels.get(n) || 0));
    const value = `scaleX(${level})`;
    if (meter.style.transform !== value) meter.style.transform = value;
    meter.parentElement.dataset.level = String(level);
  }
}

async function followLevels() {
  for (;;) {
    if (conn !== 'live') await until('live');
    const abort = new AbortController();
    let watchdog = 0;
    // A stream writes at least once a second; silence for longer means the network went away.
    const feed = () => {
      clearTimeout(watchdog);
      watchdog = setTimeout(() => abort.abort(), 5000);
    };
    try {
      feed();
      const reply = await fetch('/levels', {
        headers: key ? { 'x-kestrova-key': key } : {},
        cache: 'no-store',
        credentials: 'omit',
        signal: abort.signal,
      });
      if (reply.status === 401) {
        unpaired();
        continue;
      }
      const reader = reply.body.getReader();
      const decoder = new TextDecoder();
      let buffer = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        feed();
        buffer += decoder.decode(value, { stream: true });
        let end;
        while ((end = buffer.indexOf('\n')) >= 0) {
          const line = buffer.slice(0, end).trim();
          buffer = buffer.slice(end + 1);
          if (line) showMeters(JSON.parse(line));
        }
        if (buffer.length > 65536) break; // no line is that long
      }
    } catch {
      await sleep(1000);
    } finally {
      clearTimeout(watchdog);
    }
  }
}

// ---- Commands ---------------------------------------------------------------------------------------------------

async function post(path) {
  try {
    const reply = await call(path, { method: 'POST', timeout: 10000 });
    if (reply.status === 401) return unpaired();
    if (reply.ok) show(await reply.json(), false);
  } catch {
    // The state's follower reports a lost computer.
  }
}

document.addEventListener('click', (event) => {
  const button = event.target.closest('button');
  if (!button) return;
  if (button.dataset.do) return post(`/do?c=${encodeURIComponent(button.dataset.do)}`);
  if (button.dataset.jog) return post(`/jog?d=${button.dataset.jog}`);
  const row = button.closest('li.track');
  if (!row || !project) return;
  const n = Number(row.dataset.n);
  const t = project.tracks.find((track) => track.n === n);
  if (!t) return;
  if (button.classList.contains('name')) return post(`/track?n=${n}&a=select`);
  for (const [cls, action, field] of [['m', 'mute', 'm'], ['s', 'solo', 's'], ['r', 'rec', 'r']]) {
    if (button.classList.contains(cls)) return post(`/track?n=${n}&a=${action}&on=${t[field] ? 0 : 1}`);
  }
});

$('tempo-down').addEventListener('click', () => post('/tempo?d=-1'));
$('tempo-up').addEventListener('click', () => post('/tempo?d=1'));
$('unity').addEventListener('click', () => post('/fader?unity=1'));
$('pan-left').addEventListener('click', () => post('/pan?d=-1'));
$('pan-right').addEventListener('click', () => post('/pan?d=1'));
$('pan-centre').addEventListener('click', () => post('/pan?centre=1'));
$('auto').addEventListener('change', (event) => post(`/auto?m=${encodeURIComponent(event.target.value)}`));
$('locate').addEventListener('submit', (event) => {
  event.preventDefault();
  const bar = Math.round(Number($('locate-bar').value));
  if (Number.isFinite(bar) && bar >= 1) post(`/locate?bar=${bar}`);
});

const fader = $('fader');
fader.addEventListener('pointerdown', () => (dragging = true));
fader.addEventListener('change', () => {
  dragging = false;
  const ch = state && state.ch;
  if (!ch || typeof ch.vol !== 'number') return;
  const by = Number(fader.value) - ch.vol;
  if (Math.abs(by) > 0.001) post(`/fader?d=${by.toFixed(4)}`);
});

// ---- Viewing window ---------------------------------------------------------------------------------------------

// The computer keeps the tracks this page shows on the surface's strips, so their meters are live.
const visible = new Set();
let lastView = '';
let lastViewAt = 0;
const observer = new IntersectionObserver((entries) => {
  for (const entry of entries) {
    const n = Number(entry.target.dataset.n);
    if (entry.isIntersecting) visible.add(n);
    else visible.delete(n);
  }
  sendView();
});

function observeRows() {
  observer.disconnect();
  visible.clear();
  for (const { row } of rows.values()) observer.observe(row);
}

function sendView(force = false) {
  if (conn !== 'live' || visible.size === 0) return;
  const shown = [...visible];
  const view = `first=${Math.min(...shown)}&last=${Math.max(...shown)}`;
  const now = Date.now();
  if (!force && view === lastView && now - lastViewAt < VIEW_EVERY) return;
  lastView = view;
  lastViewAt = now;
  post(`/view?${view}`);
}
setInterval(() => sendView(true), VIEW_EVERY);

// ---- Pairing ----------------------------------------------------------------------------------------------------

function browserName() {
  const agent = navigator.userAgent;
  const browser = /Firefox\//.test(agent) ? 'Firefox' : /Edg\//.test(agent) ? 'Edge' : /Chrom/.test(agent)
    ? 'Chrome' : /Safari\//.test(agent) ? 'Safari' : 'A browser';
  const system = /Android/.test(agent) ? 'Android' : /iPhone|iPad/.test(agent) ? 'iOS' : /Mac OS/.test(agent)
    ? 'macOS' : /Windows/.test(agent) ? 'Windows' : /Linux/.test(agent) ? 'Linux' : '';
  return system ? `${browser} on ${system}` : browser;
}

$('pair-button').addEventListener('click', async () => {
  const button = $('pair-button');
  button.disabled = true;
  // The computer's question shows this code too: its user allows only when the two match.
  const code = String(crypto.getRandomValues(new Uint16Array(1))[0] % 10000).padStart(4, '0');
  setText('pair-note', `On the computer, allow only if the question shows the code ${code}.`);
  try {
    const asked = `/pairask?watch=${encodeURIComponent(browserName())}&code=${code}`;
    const reply = await call(asked, { method: 'POST', timeout: 90000 });
    const answer = await reply.json();
    if (answer.ok && typeof answer.key === 'string') {
      storeKey(answer.key);
      setText('pair-note', '');
      setConn('connecting');
      release('paired');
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
});

showStatus();
followState();
followLevels();
