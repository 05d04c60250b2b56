// The live call board: the call lists of the WebSocket endpoint rendered as rows, the user's own
// calls first with their actions, quick dial with a directory, and the link state.
import {
  allowedActions, callState, deviceWord, formatDuration, HANDLER_OF, newRequestId, ownFirst,
  parties, refusalWords, STATES, viaWord,
} from './calls.js';
import { Link, socketUrl, stillLoggedIn } from './link.js';

const body = document.body;
const me = {
  extension: body.dataset.extension || '',
  name: body.dataset.name || '',
  mobile: body.dataset.mobile || '',
  terminal: body.dataset.terminal || '',
  prefix: body.dataset.prefix || '',
};
const $ = (id) => document.getElementById(id);

// The page template cannot tell an empty field from a missing one: the devices and the name are
// filled in here.
function fillProfile() {
  for (const e of document.querySelectorAll('.my-name')) e.textContent = me.name || `Extension ${me.extension}`;
  const via = $('dial-via');
  via.options[0].textContent = me.terminal ? `My desk phone (${me.terminal})` : 'My desk phone';
  if (me.mobile) via.append(new Option(`My mobile (${me.mobile})`, 'Mobile'));
}
fillProfile();

const directory = new Map(); // extension -> name
const answeredAt = new Map(); // call ID -> ms since epoch, estimated from AnswerTime
const panels = new Map(); // call ID -> the open panel ("transfer", "keypad", "move", "join")
const dials = new Map(); // ReqID -> {number, via, at, seen}
const moves = new Map(); // call ID -> {via, at, trying, channel}
const asked = []; // {handler, at}: requests whose refusal a console may report
let calls = [];
const baseTitle = document.title;
let listSeen = false;

// ---- feedback ---------------------------------------------------------------------------------

let feedbackTimer = null;
function say(text, kind = 'error') {
  const el = $('feedback');
  el.textContent = text;
  el.dataset.kind = kind;
  el.hidden = false;
  clearTimeout(feedbackTimer);
  feedbackTimer = setTimeout(() => { el.hidden = true; }, kind === 'error' ? 15000 : 6000);
}

// ---- the link ---------------------------------------------------------------------------------

const LINK_WORDS = {
  connecting: () => 'Connecting…',
  connected: () => 'Live',
  reconnecting: (s) => `Connection lost, retrying in ${s.retryIn} s (attempt ${s.attempt})`,
  unreachable: (s) => `Server unreachable, retrying in ${s.retryIn} s`,
  'signed-out': () => 'Signed out: log in again',
};

function showLink(s) {
  $('link').dataset.state = s.state;
  $('link-text').textContent = (LINK_WORDS[s.state] || (() => s.state))(s);
  $('link-retry').hidden = !(s.state === 'reconnecting' || s.state === 'unreachable');
  body.classList.toggle('offline', s.state !== 'connected');
  if (s.state === 'connected') openConsole();
  if (s.state === 'signed-out') {
    location.assign(`/${me.prefix}/login`.replace(/\/+/g, '/'));
  }
  if (s.state !== 'connected' && listSeen) {
    $('calls-note').textContent = 'No connection: the calls below may be out of date.';
    $('calls-note').hidden = false;
  }
}

const link = new Link('/socket', {
  onState: showLink,
  onMessage: (m) => {
    if (m.MessageType === 'ChannelsSummary') onCalls(m.Calls);
    // The only error the endpoint writes to an ordinary connection: its login is no longer valid.
    else if (m.MessageType === 'KivoError') say(`Your login has ended: log in again. (${m.Message || ''})`);
  },
  checkLogin: stillLoggedIn,
});

function send(action) {
  if (!link.send(action)) {
    say('Not connected to the server: the request was not sent.');
    return false;
  }
  if (HANDLER_OF[action.Action]) {
    asked.push({ action: action.Action, handler: HANDLER_OF[action.Action], reqId: action.ReqID, at: Date.now() });
  }
  while (asked.length > 20) asked.shift();
  return true;
}

// A debug console, where the administrator allows one for this address, carries the server's
// answers to refused requests and failed dials; without one the board infers them from the lists.
let consoleTried = false;
function openConsole() {
  if (consoleTried) return;
  consoleTried = true;
  let allowed = false;
  const ws = new WebSocket(socketUrl('/socketdebug'));
  ws.addEventListener('message', (ev) => {
    allowed = true;
    let m;
    try { m = JSON.parse(ev.data); } catch { return; }
    if (m.MessageType === 'KivoError') onRefusal(m.Message || '');
    else if (m.MessageType === 'ChannelFeedback') onFeedback(m.AMI || {});
  });
  // A console that worked is opened again after the next reconnect; a refused one is not asked again.
  ws.addEventListener('close', () => { if (allowed) consoleTried = false; });
}

// A refusal reported on a console: ours when it names the handler of a request we sent lately.
function onRefusal(text) {
  const now = Date.now();
  const i = asked.findIndex((a) => now - a.at < 5000 && text.startsWith(`(${a.handler})`));
  if (i < 0) return; // another user's request
  const [mine] = asked.splice(i, 1);
  // Our request ids are never reused, so a refused dial is one that rings nothing.
  if (mine.reqId) dials.delete(mine.reqId);
  say(refusalWords(mine.action, text));
}

function onFeedback(f) {
  if (f.Feedback === 'QuickDialFailed' && dials.has(f.ReqID)) {
    const d = dials.get(f.ReqID);
    dials.delete(f.ReqID);
    say(`The call to ${d.number} could not be placed: your ${viaWord(d.via)} did not take it.`);
  } else if (f.Feedback === 'CallSwitchFailed' && moves.has(f.ReqID)) {
    moves.delete(f.ReqID);
    say(`Moving the call to your ${viaWord(f.Via)} did not work.`);
  }
}

// ---- call lists -------------------------------------------------------------------------------

function onCalls(list) {
  listSeen = true;
  calls = Array.isArray(list) ? list : [];
  const now = Date.now();
  const ids = new Set(calls.map((c) => c.ID));
  for (const c of calls) {
    const prev = answeredAt.get(c.ID);
    if (c.AnswerTime > 0) {
      const est = now - c.AnswerTime * 1000;
      if (prev === undefined || Math.abs(prev - est) > 1500) answeredAt.set(c.ID, est);
    } else if (callState(c, me.extension) === 'up') {
      // Answered less than a second before the list was built.
      if (prev === undefined) answeredAt.set(c.ID, now);
    } else {
      answeredAt.delete(c.ID);
    }
  }
  for (const id of [...answeredAt.keys()]) if (!ids.has(id)) answeredAt.delete(id);
  for (const id of [...panels.keys()]) if (!ids.has(id)) panels.delete(id);
  followRequests(now, ids);
  render();
}

// What became of the user's quick dials and moves, told from the lists.
function followRequests(now, ids) {
  for (const [id, d] of dials) {
    const call = calls.find((c) => c.ID === id);
    if (call) {
      d.seen = true;
      if (callState(call, me.extension) === 'up') dials.delete(id);
    } else if (d.seen) {
      dials.delete(id);
      say(`The call to ${d.number} ended before it was answered.`);
    } else if (now - d.at > 20000) {
      dials.delete(id);
      say(`The call to ${d.number} did not start: your ${viaWord(d.via)} was not rung.`);
    }
  }
  for (const [id, m] of moves) {
    const call = calls.find((c) => c.ID === id);
    if (!call || !ids.has(id)) { moves.delete(id); continue; }
    const { own } = parties(call, me.extension);
    if (!own) { moves.delete(id); continue; }
    if (own.Trying) {
      m.trying = true;
    } else if (m.trying) {
      moves.delete(id);
      if (own.Channel !== m.channel) say(`The call is now on your ${viaWord(m.via)}.`, 'info');
      else if (!m.cancelled) say(`Moving the call to your ${viaWord(m.via)} did not work.`);
    } else if (now - m.at > 20000) {
      moves.delete(id);
    }
  }
}

function nameOf(party) {
  if (!party) return { who: 'Nobody', num: '', dev: '' };
  const internal = party.Type !== 'Out' && party.Type !== 'QuickDial' && party.Type !== 'Application';
  let who = directory.get(party.Extension) || party.Extension || 'Unknown';
  if (party.Extension === me.extension && internal) who = 'Me';
  return { who, num: party.Extension || '', dev: deviceWord(party.Type) };
}

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children) if (c) e.append(c);
  return e;
}

function partyView(party, own) {
  const n = nameOf(party);
  const dev = own && party && party.Trying ? `${n.dev} → ${viaWord(party.Trying)}` : n.dev;
  return el('span', { class: `party${own ? ' own' : ''}` },
    el('span', { class: 'who', text: n.who }),
    n.num && n.who !== n.num ? el('span', { class: 'num', text: n.num }) : null,
    el('span', { class: 'dev', text: dev }),
    party && party.MeetmeRoom ? el('span', { class: 'room', text: `room ${party.MeetmeRoom}` }) : null);
}

function durationText(id) {
  const at = answeredAt.get(id);
  return at === undefined ? '' : formatDuration((Date.now() - at) / 1000);
}

const BUTTONS = {
  Drop: ['Hang up', 'danger'],
  Hold: ['Hold'],
  BlindTransfer: ['Transfer…'],
  Transfer: ['Join calls…'],
  DTMF: ['Keypad'],
  CallSwitch: ['Move…'],
  CancelCallSwitch: ['Cancel move'],
  Conference: ['Conference'],
  UnjoinConference: ['Take out of conference'],
};
const PANEL_OF = { BlindTransfer: 'transfer', Transfer: 'join', DTMF: 'keypad', CallSwitch: 'move' };

function otherName(call) {
  const { far } = parties(call, me.extension);
  return nameOf(far).who;
}

function act(call, name) {
  const panel = PANEL_OF[name];
  if (panel) {
    panels.set(call.ID, panels.get(call.ID) === panel ? null : panel);
    render();
    const first = document.querySelector(`li[data-id="${CSS.escape(call.ID)}"] .panel input, li[data-id="${CSS.escape(call.ID)}"] .panel button`);
    if (first) first.focus();
    return;
  }
  if (name === 'CancelCallSwitch') {
    const m = moves.get(call.ID);
    if (m) m.cancelled = true;
  }
  send({ Action: name, Call: call.ID });
}

function panelView(call, kind, ownCalls) {
  const label = otherName(call);
  if (kind === 'transfer') {
    const input = el('input', { type: 'text', inputmode: 'tel', list: 'directory-numbers', required: true,
      id: `transfer-${call.ID}`, 'aria-label': `Transfer ${label} to number` });
    return el('form', { class: 'panel', onsubmit: (ev) => {
      ev.preventDefault();
      const number = resolveNumber(input.value);
      if (!number) { say('Type the number to transfer to.'); return; }
      if (send({ Action: 'BlindTransfer', Call: call.ID, Dial: number })) panels.delete(call.ID);
    } },
    el('label', { for: `transfer-${call.ID}`, text: `Transfer ${label} to` }), input,
    el('button', { type: 'submit', text: 'Transfer' }));
  }
  if (kind === 'keypad') {
    const keys = '123456789*0#'.split('').map((d) => el('button', {
      type: 'button', class: 'key', text: d, 'aria-label': `Send ${d}`,
      onclick: () => send({ Action: 'DTMF', Call: call.ID, Digit: d }),
    }));
    return el('div', { class: 'panel keypad', role: 'group', 'aria-label': `Keypad for the call with ${label}` }, ...keys);
  }
  if (kind === 'move') {
    const { own } = parties(call, me.extension);
    const choices = [['Phone', 'My desk phone']];
    if (me.mobile) choices.push(['Mobile', `My mobile (${me.mobile})`]);
    const buttons = choices.filter(([via]) => !(via === 'Phone' && own && own.Type === 'Phone'))
      .map(([via, text]) => el('button', { type: 'button', text, onclick: () => {
        const action = { Action: 'CallSwitch', Call: call.ID, Via: via };
        if (via === 'Mobile') action.Mobile = me.mobile;
        if (send(action)) {
          moves.set(call.ID, { via, at: Date.now(), trying: false, channel: own ? own.Channel : '' });
          panels.delete(call.ID);
          render();
        }
      } }));
    if (!buttons.length) buttons.push(el('span', { class: 'note', text: 'No other device to move to.' }));
    return el('div', { class: 'panel', role: 'group', 'aria-label': `Move the call with ${label} to` },
      el('span', { text: 'Move to' }), ...buttons);
  }
  if (kind === 'join') {
    const others = ownCalls.filter((c) => c.ID !== call.ID);
    return el('div', { class: 'panel', role: 'group', 'aria-label': `Join ${label} with` },
      el('span', { text: `Connect ${label} with` }),
      ...others.map((o) => el('button', { type: 'button', text: otherName(o), onclick: () => {
        if (send({ Action: 'Transfer', Call1: call.ID, Call2: o.ID })) panels.delete(call.ID);
      } })));
  }
  return null;
}

function rowView(call, own, ownCalls) {
  const state = callState(call, me.extension);
  const { side } = parties(call, me.extension);
  const li = el('li', { class: `call state-${state}${own ? ' mine' : ''}`, 'data-id': call.ID, 'data-state': state });
  li.append(el('div', { class: 'parties' },
    partyView(call.CallingParty, side === 'calling'),
    el('span', { class: 'arrow', 'aria-label': 'calls', text: '→' }),
    partyView(call.CalledParty, side === 'called')));
  li.append(el('div', { class: 'meta' },
    el('span', { class: `badge ${state}`, text: STATES[state] }),
    el('span', { class: 'duration', 'data-id': call.ID, 'aria-label': 'Talk time', text: durationText(call.ID) })));
  if (own) {
    const names = allowedActions(call, me.extension, ownCalls.length);
    const group = el('div', { class: 'actions', role: 'group', 'aria-label': `Actions for the call with ${otherName(call)}` });
    for (const name of names) {
      const [text, cls] = BUTTONS[name];
      const open = panels.get(call.ID) === PANEL_OF[name];
      group.append(el('button', { type: 'button', class: cls, 'data-action': name, text,
        'aria-expanded': PANEL_OF[name] ? String(open) : undefined, onclick: () => act(call, name) }));
    }
    li.append(group);
    const kind = panels.get(call.ID);
    if (kind && names.includes(Object.keys(PANEL_OF).find((k) => PANEL_OF[k] === kind))) {
      li.append(panelView(call, kind, ownCalls));
    }
  }
  return li;
}

// Rows are rebuilt only when what they show changed, so focus and typed text survive new lists.
const rendered = new Map(); // call ID -> {key, li}
function renderList(ul, list, own, ownCalls) {
  const keep = new Set();
  let before = null;
  for (let i = list.length - 1; i >= 0; i -= 1) {
    const call = list[i];
    const key = JSON.stringify([call.CallingParty, call.CalledParty, own, panels.get(call.ID) || '',
      own ? ownCalls.length : 0, directory.size, call.AnswerTime > 0]);
    let entry = rendered.get(call.ID);
    if (!entry || entry.key !== key || entry.li.parentNode !== ul) {
      const focused = entry && entry.li.contains(document.activeElement) ? document.activeElement : null;
      const keepInput = focused && focused.tagName === 'INPUT' ? focused.value : null;
      const li = rowView(call, own, ownCalls);
      if (entry) entry.li.replaceWith(li);
      entry = { key, li };
      rendered.set(call.ID, entry);
      if (focused) {
        const again = (focused.dataset.action && li.querySelector(`[data-action="${focused.dataset.action}"]`)) ||
          (focused.id && li.querySelector(`#${CSS.escape(focused.id)}`));
        if (again) {
          if (keepInput !== null) again.value = keepInput;
          again.focus();
        } else {
          // The control went with the change (Hold on a held call): stay on the same call.
          const first = li.querySelector('button');
          if (first) first.focus();
        }
      }
    }
    keep.add(call.ID);
    ul.insertBefore(entry.li, before);
    before = entry.li;
  }
  return keep;
}

function render() {
  const { own, others } = ownFirst(calls, me.extension);
  const keep = new Set([...renderList($('own-calls'), own, true, own),
    ...renderList($('other-calls'), others, false, own)]);
  for (const [id, entry] of rendered) {
    if (!keep.has(id)) {
      entry.li.remove();
      rendered.delete(id);
    }
  }
  $('own-heading').hidden = own.length === 0;
  $('other-heading').hidden = others.length === 0;
  $('call-count').textContent = calls.length ? `(${calls.length})` : '';
  announceRinging(own);
  const note = $('calls-note');
  note.hidden = calls.length > 0;
  if (!calls.length) note.textContent = 'No calls right now.';
  tick();
}

// New calls ringing for the user are said once by screen readers and counted in the tab's title.
const announced = new Set();
function announceRinging(own) {
  const ringing = own.filter((c) => callState(c, me.extension) === 'ringing' && parties(c, me.extension).side === 'called');
  for (const c of ringing) {
    if (announced.has(c.ID)) continue;
    announced.add(c.ID);
    $('announce').textContent = `Incoming call from ${otherName(c)}`;
  }
  const ids = new Set(calls.map((c) => c.ID));
  for (const id of [...announced]) if (!ids.has(id)) announced.delete(id);
  document.title = `${ringing.length ? `(${ringing.length}) ` : ''}${baseTitle}`;
}
function tick() {
  for (const span of document.querySelectorAll('.duration')) span.textContent = durationText(span.dataset.id);
}
setInterval(tick, 1000);

// ---- quick dial and directory -----------------------------------------------------------------

function resolveNumber(text) {
  const t = text.trim();
  if (/^[0-9*#+]+$/.test(t)) return t;
  const hits = search(t);
  return hits.length === 1 ? hits[0][0] : '';
}

function search(text) {
  const t = text.trim().toLowerCase();
  const all = [...directory].filter(([ext]) => ext !== me.extension);
  if (!t) return all;
  return all.filter(([ext, name]) => ext.startsWith(t) || name.toLowerCase().includes(t));
}

function dial(number) {
  const via = $('dial-via').value;
  const reqId = newRequestId(me.extension);
  const action = { Action: 'Dial', Dial: number, Via: via, ReqID: reqId };
  if (via === 'Mobile') action.Mobile = me.mobile;
  if (send(action)) {
    dials.set(reqId, { number, via, at: Date.now(), seen: false });
    say(`Calling ${directory.get(number) || number}: your ${viaWord(via)} rings first.`, 'info');
  }
}

function showDirectory() {
  const ul = $('directory');
  ul.replaceChildren(...search($('dial-number').value).slice(0, 8).map(([ext, name]) => el('li', {},
    el('button', { type: 'button', class: 'entry', 'data-number': ext, onclick: () => dial(ext),
      'aria-label': `Call ${name}, ${ext}` }, el('span', { text: name }), el('span', { class: 'num', text: ext })))));
}

async function loadDirectory() {
  try {
    const res = await fetch('/templates/directory.json', { cache: 'no-cache' });
    if (!res.ok) return;
    const entries = await res.json();
    for (const e of Array.isArray(entries) ? entries : []) {
      if (e && typeof e.extension === 'string') directory.set(e.extension, String(e.name || e.extension));
    }
  } catch {
    return;
  }
  const list = el('datalist', { id: 'directory-numbers' },
    ...[...directory].map(([ext, name]) => el('option', { value: ext, label: name })));
  body.append(list);
  showDirectory();
  render();
}

$('dial-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const number = resolveNumber($('dial-number').value);
  if (!number) {
    say('Type a number, or enough of a name to find one person.');
    return;
  }
  dial(number);
});
$('dial-number').addEventListener('input', showDirectory);
$('dial-number').addEventListener('keydown', (ev) => {
  if (ev.key === 'ArrowDown') {
    const first = $('directory').querySelector('button');
    if (first) { ev.preventDefault(); first.focus(); }
  }
});
$('directory').addEventListener('keydown', (ev) => {
  const buttons = [...$('directory').querySelectorAll('button')];
  const i = buttons.indexOf(document.activeElement);
  if (i < 0) return;
  if (ev.key === 'ArrowDown' && i + 1 < buttons.length) { ev.preventDefault(); buttons[i + 1].focus(); }
  if (ev.key === 'ArrowUp') { ev.preventDefault(); (i > 0 ? buttons[i - 1] : $('dial-number')).focus(); }
});
$('link-retry').addEventListener('click', () => link.retry());
document.addEventListener('keydown', (ev) => {
  if (ev.key === 'Escape' && panels.size) {
    panels.clear();
    render();
  }
});

loadDirectory();
link.start();
