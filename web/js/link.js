// The board's connection to the server's WebSocket endpoint. It reconnects by itself with a growing
// pause, tells its state to whoever listens, and finds out whether a refused connection means
// "server away" or "no longer logged in" (the server closes the socket of an unknown user at once,
// without a word).

const BACKOFF_SECONDS = [1, 2, 4, 8, 15, 30];
// After this many failed tries in a row the server counts as unreachable (the tries go on).
const UNREACHABLE_AFTER = 4;
// The server writes the call list as soon as it has taken a connection. A connection that has
// brought none by this time (a handshake or a server that stalled) is given up and made again,
// so the board never stays "connecting" for good.
const FIRST_LIST_SECONDS = 10;

export function socketUrl(route) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}${route}`;
}

export class Link {
  // onState({state, attempt, retryIn}) with state "connecting", "connected", "reconnecting",
  // "unreachable" or "signed-out"; onMessage(object) for each JSON message.
  constructor(route, { onState, onMessage, checkLogin }) {
    this.route = route;
    this.onState = onState;
    this.onMessage = onMessage;
    this.checkLogin = checkLogin;
    this.failures = 0;
    this.ws = null;
    this.timer = null;
    this.silence = null;
    this.stopped = false;
  }

  start() {
    this.connect();
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
    clearTimeout(this.silence);
    if (this.ws) this.ws.close();
  }

  send(object) {
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN) return false;
    this.ws.send(JSON.stringify(object));
    return true;
  }

  connect() {
    if (this.stopped) return;
    this.onState({ state: this.failures === 0 ? 'connecting' : 'reconnecting', attempt: this.failures });
    let heard = false;
    const ws = new WebSocket(socketUrl(this.route));
    this.ws = ws;
    clearTimeout(this.silence);
    this.silence = setTimeout(() => {
      if (this.ws !== ws || heard) return;
      // Its close event may be long in coming from a server that does not answer: the retry
      // does not wait for it.
      ws.close();
      this.lost(ws, false);
    }, FIRST_LIST_SECONDS * 1000);
    ws.addEventListener('message', (ev) => {
      let message;
      try {
        message = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (!heard) {
        heard = true;
        clearTimeout(this.silence);
        this.failures = 0;
        this.onState({ state: 'connected' });
      }
      this.onMessage(message);
    });
    ws.addEventListener('close', () => this.lost(ws, heard));
  }

  // The connection `ws` ended or was given up; `heard` tells whether it ever brought a message.
  async lost(ws, heard) {
    if (this.ws !== ws || this.stopped) return;
    this.ws = null;
    clearTimeout(this.silence);
    // Ended before the first call list: perhaps the server did not accept our login.
    if (!heard && this.checkLogin && (await this.checkLogin()) === false) {
      this.onState({ state: 'signed-out' });
      return;
    }
    this.failures += 1;
    const wait = BACKOFF_SECONDS[Math.min(this.failures - 1, BACKOFF_SECONDS.length - 1)];
    const state = this.failures >= UNREACHABLE_AFTER ? 'unreachable' : 'reconnecting';
    this.onState({ state, attempt: this.failures, retryIn: wait });
    this.timer = setTimeout(() => this.connect(), wait * 1000);
  }

  // Try again now (the user asked).
  retry() {
    clearTimeout(this.timer);
    if (!this.ws) this.connect();
  }
}

// Whether the browser still holds a portal login: the index answers a logged-in browser with the
// page and any other with a redirect to the login. null when the server cannot be reached.
export async function stillLoggedIn() {
  try {
    const res = await fetch('/', { redirect: 'manual', cache: 'no-store' });
    return res.type !== 'opaqueredirect' && res.ok;
  } catch {
    return null;
  }
}
