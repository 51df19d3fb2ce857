// The browser remote: follows the computer's state and sends the same commands as the watch. Every text from the
// DAW goes in as text (textContent), never as markup.
//
//   key.js        the key: fragment, storage          net.js       requests, locally or through the relay
//   model.js      what the page knows, and its events  share.js     one tab in front follows for all tabs
//   follow.js     the long poll, project, meters       *_view.js    what the person sees and presses

import { model, setConn, acceptState, acceptProject, acceptLevels } from './model.js';
import { findComputer, whenRefused, viaRelay } from './net.js';
import { currentKey, storeKey, onKeyChange } from './key.js';
import { Share } from './share.js';
import { follow } from './follow.js';
import { startTransport } from './transport_view.js';
import { startChannel } from './channel_view.js';
import { startMarkers } from './markers_view.js';
import { startTracks } from './tracks_view.js';
import { startPairing } from './pair_view.js';

let share = null;

function tell(message) {
  share.send(message);
}

// A key the computer no longer takes (it made a new one) is of no use; pairing again gives the current one.
function refused() {
  if (currentKey()) storeKey('');
  setConn('unpaired');
  tell({ t: 'conn', conn: 'unpaired' });
}

function heard(message) {
  if (message.t === 'state') acceptState(message.doc, true);
  else if (message.t === 'project') acceptProject(message.doc);
  else if (message.t === 'levels') acceptLevels(message.doc);
  else if (message.t === 'conn') setConn(message.conn);
}

function greet() {
  tell({ t: 'conn', conn: model.conn });
  if (model.state) tell({ t: 'state', doc: model.state });
  if (model.project) tell({ t: 'project', doc: model.project });
}

// The screen stays on while the page is in front, where the browser allows it (a secure page).
let wakeLock = null;
async function keepAwake() {
  if (document.visibilityState !== 'visible' || wakeLock || !navigator.wakeLock) return;
  try {
    wakeLock = await navigator.wakeLock.request('screen');
    wakeLock.addEventListener('release', () => (wakeLock = null));
  } catch {
    // Refused (battery saver, no user gesture yet): the screen sleeps as usual.
  }
}

async function start() {
  await findComputer();
  whenRefused(refused);
  startPairing();
  startTransport();
  startChannel();
  startMarkers();
  startTracks();
  // Through the relay the key names the computer's channel: without one there is nobody to ask yet.
  if (viaRelay() && !currentKey()) setConn('unpaired');
  share = new Share({ lead: () => follow({ tell, refused }), greet, heard });
  onKeyChange((key) => {
    if (key && model.conn === 'unpaired') setConn('connecting');
  });
  share.start();
  document.addEventListener('visibilitychange', keepAwake);
  document.addEventListener('click', keepAwake, { once: true });
  keepAwake();
}

start();
