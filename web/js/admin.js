// The administrator's page: re-reads the configuration without leaving the page, and watches the
// server through a debug console (the administrator's session may open one).
import { formatDuration } from './calls.js';
import { Link } from './link.js';

const $ = (id) => document.getElementById(id);

$('reload').addEventListener('click', async () => {
  const out = $('reload-result');
  $('reload').disabled = true;
  out.className = '';
  out.textContent = 'Re-reading…';
  try {
    const res = await fetch('/reload', { method: 'POST', credentials: 'same-origin', cache: 'no-store' });
    const text = (await res.text()).trim();
    const at = new Date().toLocaleTimeString();
    if (res.ok) {
      out.className = 'status-ok';
      out.textContent = `Configuration re-read at ${at}.`;
    } else {
      out.className = 'status-bad';
      out.textContent = `The re-read failed (${res.status}) at ${at}: ${text || 'no reason given'}. The server keeps its previous configuration.`;
    }
  } catch {
    out.className = 'status-bad';
    out.textContent = 'The server cannot be reached.';
  } finally {
    $('reload').disabled = false;
  }
});

const seen = { ami: 0, lastAmi: 0, actions: 0, errors: [] };

function showErrors() {
  const ul = $('state-errors');
  if (!seen.errors.length) return;
  ul.replaceChildren(...seen.errors.map(([at, text]) => {
    const li = document.createElement('li');
    li.textContent = `${at} ${text}`;
    return li;
  }));
}

function onMessage(m) {
  switch (m.MessageType) {
    case 'ChannelsSummary': {
      const calls = Array.isArray(m.Calls) ? m.Calls : [];
      const parts = calls.map((c) => `${c.CallingParty ? c.CallingParty.Extension : '?'} → ${c.CalledParty ? c.CalledParty.Extension : '?'}` +
        (c.AnswerTime > 0 ? ` (${formatDuration(c.AnswerTime)})` : ''));
      $('state-calls').textContent = calls.length ? `${calls.length}: ${parts.join(', ')}` : 'none';
      break;
    }
    case 'AMI':
      seen.ami += 1;
      seen.lastAmi = Date.now();
      break;
    case 'KivoAction':
      seen.actions += 1;
      $('state-actions').textContent = `${seen.actions} since this page opened`;
      break;
    case 'KivoError':
      seen.errors.unshift([new Date().toLocaleTimeString(), m.Message]);
      seen.errors.length = Math.min(seen.errors.length, 20);
      showErrors();
      break;
    default:
      break;
  }
}

setInterval(() => {
  if (!seen.lastAmi) {
    $('state-ami').textContent = 'none since this page opened (they reach consoles only with Debug on in the AMI section)';
    return;
  }
  const ago = Math.round((Date.now() - seen.lastAmi) / 1000);
  $('state-ami').textContent = `${seen.ami} since this page opened, the last ${ago} s ago`;
}, 1000);

const WORDS = {
  connecting: 'Connecting…',
  connected: 'Running: the console is connected',
  reconnecting: 'Connection lost, retrying',
  unreachable: 'Server unreachable, retrying',
  'signed-out': 'Not available: log in as administrator again',
};
new Link('/socketdebug', {
  onState: (s) => {
    $('state-link').textContent = WORDS[s.state] || s.state;
    $('state-link').className = s.state === 'connected' ? 'status-ok' : 'status-bad';
  },
  onMessage,
}).start();
