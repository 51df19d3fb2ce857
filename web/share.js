// Tabs of this page share one follower of the computer. A browser gives a host six connections; each follower
// holds two long requests, so three tabs following on their own would leave no connection for a command. One tab
// in front leads: it holds the long requests and passes what it hears to the others on a BroadcastChannel. A tab
// leads only while it is shown; when it goes to the background it hands over, and a tab coming to the front asks
// the leader for what it missed, or leads itself when there is none.

const BEAT = 1000; // the leader says it is there this often
const LEASE = 2600; // silence after which a leader counts as gone (a closed tab says nothing)

export class Share {
  // `lead()` starts following and returns a function that stops it; `greet()` sends what a newcomer needs;
  // `heard(message)` takes what the leader passes on.
  constructor({ lead, greet, heard }) {
    this.handlers = { lead, greet, heard };
    this.id = `${Date.now().toString(36).padStart(10, '0')}-${Math.random().toString(36).slice(2)}`;
    this.leader = '';
    this.leaderSeen = 0;
    this.stopLeading = null;
    this.channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel('kestrova-link') : null;
    this.pending = 0;
  }

  get leading() {
    return this.stopLeading !== null;
  }

  start() {
    if (this.channel) this.channel.onmessage = (event) => this.receive(event.data);
    document.addEventListener('visibilitychange', () => this.shownOrHidden());
    addEventListener('pagehide', () => this.resign());
    setInterval(() => this.tick(), BEAT);
    this.shownOrHidden();
  }

  send(message) {
    if (this.leading && this.channel) this.channel.postMessage(message);
  }

  shownOrHidden() {
    if (document.visibilityState !== 'visible') return this.resign();
    if (this.leading) return;
    if (!this.channel) return this.take();
    this.channel.postMessage({ t: 'hello', id: this.id });
    // A leader answers at once; without an answer this tab leads.
    clearTimeout(this.pending);
    this.pending = setTimeout(() => this.takeIfFree(), 200);
  }

  leaderAlive() {
    return this.leader !== '' && performance.now() - this.leaderSeen < LEASE;
  }

  takeIfFree() {
    if (document.visibilityState === 'visible' && !this.leading && !this.leaderAlive()) this.take();
  }

  take() {
    this.leader = this.id;
    this.stopLeading = this.handlers.lead();
    // On the page's timeline, so one can see which tab led when.
    performance.mark('kestrova-lead');
    this.beat();
  }

  resign() {
    clearTimeout(this.pending);
    if (!this.leading) return;
    const stop = this.stopLeading;
    this.stopLeading = null;
    this.leader = '';
    performance.mark('kestrova-resign');
    stop();
    this.channel?.postMessage({ t: 'bye', id: this.id });
  }

  beat() {
    this.channel?.postMessage({ t: 'beat', id: this.id });
  }

  tick() {
    if (this.leading) this.beat();
    else this.takeIfFree();
  }

  receive(message) {
    if (!message || typeof message.t !== 'string') return;
    if (message.t === 'hello') {
      if (this.leading) {
        this.beat();
        this.handlers.greet();
      }
      return;
    }
    if (message.t === 'beat') {
      if (this.leading) {
        // Two tabs took the lead at once: the older one keeps it.
        if (message.id < this.id) this.resign();
        else return this.beat();
      }
      this.leader = message.id;
      this.leaderSeen = performance.now();
      return;
    }
    if (message.t === 'bye') {
      if (message.id !== this.leader) return;
      this.leader = '';
      // Shown tabs take over; a little spread keeps them from all asking at once.
      clearTimeout(this.pending);
      this.pending = setTimeout(() => this.takeIfFree(), Math.random() * 150);
      return;
    }
    if (!this.leading) this.handlers.heard(message);
  }
}
