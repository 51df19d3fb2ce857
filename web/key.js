// The key this browser was given. It lives in the page's own storage and goes out only in a request header:
// never in an address the page sends, and out of the page's own address as soon as it is read.

const STORE = 'kestrova-key';
const listeners = new Set();
let key = '';

try {
  key = localStorage.getItem(STORE) || '';
} catch {
  // Storage may be off (private mode); the page then works on this machine only.
}

// A key handed over in the address's fragment (a QR code, a relay link) is kept and taken out of the address at
// once, so it stays out of history and bookmarks. Fragments are never sent to a server.
{
  const found = /(?:^#|&)k=([A-Za-z0-9_-]{32,64})(?:&|$)/.exec(location.hash);
  if (found) storeKey(found[1]);
  if (location.hash) history.replaceState(null, '', location.pathname + location.search);
}

// Another tab paired or lost the key.
addEventListener('storage', (event) => {
  if (event.key !== STORE) return;
  key = event.newValue || '';
  listeners.forEach((listener) => listener(key));
});

export function currentKey() {
  return key;
}

export function storeKey(value) {
  key = value;
  try {
    if (value) localStorage.setItem(STORE, value);
    else localStorage.removeItem(STORE);
  } catch {
    // Kept for this visit only.
  }
  listeners.forEach((listener) => listener(key));
}

export function onKeyChange(listener) {
  listeners.add(listener);
}
