// What the board makes of a call list: whose call it is, which side is the user's, what state the
// call is in, and what the user may do with it. Pure functions, no DOM: the board renders them.

const DEVICE_WORDS = {
  Phone: 'desk phone',
  phone: 'desk phone',
  Mobile: 'mobile',
  WebPhone: 'browser phone',
  Out: 'outside line',
  QuickDial: 'being dialled',
  Application: 'service',
};

export function deviceWord(type) {
  return DEVICE_WORDS[type] || type || '';
}

// The user's own side of a call: the party whose extension is the user's (calling side first, as
// the server decides it); null for a call between others.
export function ownSide(call, extension) {
  if (call.CallingParty && call.CallingParty.Extension === extension) return 'calling';
  if (call.CalledParty && call.CalledParty.Extension === extension) return 'called';
  return null;
}

export function parties(call, extension) {
  const side = ownSide(call, extension);
  if (side === 'called') return { own: call.CalledParty, far: call.CallingParty, side };
  if (side === 'calling') return { own: call.CallingParty, far: call.CalledParty, side };
  return { own: null, far: null, side: null };
}

// One state per call, the most telling first.
export const STATES = {
  conference: 'In conference',
  switching: 'Moving',
  hold: 'On hold',
  dialing: 'Calling your device',
  ringing: 'Ringing',
  up: 'Connected',
  down: 'Ending',
};

export function callState(call, extension) {
  const a = call.CallingParty;
  const b = call.CalledParty;
  const list = [a, b].filter(Boolean);
  if (list.some((p) => p.MeetmeRoom)) return 'conference';
  const { own } = parties(call, extension);
  if (own && own.Trying) return 'switching';
  if (list.some((p) => p.State === 'OnHold')) return 'hold';
  if (list.some((p) => p.State === 'Dialing' || p.Type === 'QuickDial')) return 'dialing';
  if (list.some((p) => p.State === 'Ring' || p.State === 'Ringing')) return 'ringing';
  if (a && b && a.State === 'Up' && b.State === 'Up') return 'up';
  if (list.some((p) => p.State === 'Up')) return 'up';
  return 'down';
}

// The calls as the board shows them: the user's own first, each group in list order.
export function ownFirst(calls, extension) {
  const list = Array.isArray(calls) ? calls : [];
  const own = list.filter((c) => ownSide(c, extension));
  const others = list.filter((c) => !ownSide(c, extension));
  return { own, others };
}

// Which actions make sense now; the server refuses the others, so the board does not offer them.
export function allowedActions(call, extension, ownCallCount) {
  const { own, far, side } = parties(call, extension);
  if (!side) return [];
  const actions = ['Drop'];
  const both = Boolean(call.CallingParty && call.CalledParty);
  const state = callState(call, extension);
  if (!both || !far.Channel || state === 'dialing') return actions;
  // A call still ringing can only be turned away or sent elsewhere.
  if (state === 'ringing') return actions.concat('BlindTransfer');
  if (state !== 'hold') actions.push('Hold');
  actions.push('BlindTransfer');
  if (state !== 'hold') actions.push('DTMF');
  if (ownCallCount > 1) actions.push('Transfer');
  const ownBusy = side === 'calling' && (own.State === 'Dialing' || own.State === 'Ring');
  if (state !== 'hold' && !ownBusy) actions.push(own.Trying ? 'CancelCallSwitch' : 'CallSwitch');
  actions.push(far.MeetmeRoom === extension ? 'UnjoinConference' : 'Conference');
  return actions;
}

export function formatDuration(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const two = (n) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(s % 60)}` : `${m}:${two(s % 60)}`;
}

// A request id for a quick dial: unique per page and readable in logs.
let counter = 0;
export function newRequestId(extension) {
  counter += 1;
  return `w${extension}${Date.now().toString(36)}${counter}`;
}

// What the user is told when the server refuses a request; the server's own reason follows.
const REFUSED = {
  Dial: 'The call could not be placed.',
  Drop: 'The call could not be hung up; it may have ended already.',
  Hold: 'The call could not be put on hold.',
  Transfer: 'The two calls could not be joined.',
  BlindTransfer: 'The call could not be transferred.',
  DTMF: 'The digits could not be sent.',
  CallSwitch: 'The call could not be moved.',
  CancelCallSwitch: 'The move could not be cancelled.',
  Conference: 'The call could not be added to your conference.',
  UnjoinConference: 'The call could not be taken out of the conference.',
};

export function refusalWords(action, reason) {
  return `${REFUSED[action] || 'The server refused the request.'} (${reason})`;
}

// The handler whose name starts the server's error text for each request.
export const HANDLER_OF = {
  Dial: 'actionDial',
  Drop: 'actionHangup',
  Hold: 'actionHold',
  Transfer: 'actionTransfer',
  BlindTransfer: 'actionBlindTransfer',
  DTMF: 'actionDTMF',
  CallSwitch: 'actionCallSwitch',
  CancelCallSwitch: 'actionCancelCallSwitch',
  Conference: 'actionConference',
  UnjoinConference: 'actionUnjoin',
};

const VIA_WORDS = { Phone: 'desk phone', Mobile: 'mobile', WebPhone: 'browser phone', MobileIax: 'mobile app' };
export function viaWord(via) {
  return VIA_WORDS[via] || via;
}
