// The relay that phones and the desktop program meet through, as the
// desktop sees it: "/v1/desktop" sends a challenge, checks the signed
// registration and answers with the computer's id, then announces phones;
// "/v1/desktop/accept?ticket=..." is joined to the phone that asked for it
// at "/v1/phone?id=...". argv[2] is a JSON object:
//   tls: {cert, key} to serve wss; sessions: one entry per registration
//   connection, in order (the last repeats), each with
//     binary_first, challenge (the object sent, or "none" for nothing),
//     challenge_depth (a challenge of that many arrays one inside the other),
//     reply (sent in place of the right one), announce (tickets), close
//     ({code, reason} once announced), silent_after (nothing more is read
//     once registered, so pings go unanswered).
// Standard output: {"port": N}, then one JSON line per thing seen.
import { createServer as createHttp } from 'node:http';
import { createServer as createHttps } from 'node:https';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { WebSocketServer } from 'ws';
import { ed25519 } from '@noble/curves/ed25519.js';
import { REGISTRATION_LABEL, b64, concat, registrationId, unb64 } from '../phone.mjs';

const config = JSON.parse(process.argv[2] ?? '{}');
const sessions = config.sessions ?? [{}];
const say = (o) => process.stdout.write(`${JSON.stringify(o)}\n`);

const server = config.tls
  ? createHttps({ cert: readFileSync(config.tls.cert), key: readFileSync(config.tls.key) })
  : createHttp();
const wss = new WebSocketServer({ server, autoPong: true });
let registrations = 0;
const waitingPhones = new Map();
const desktops = new Set();

wss.on('connection', (ws, req) => {
  const url = new URL(req.url.replace(/^\/+/, '/'), 'http://relay');
  if (url.pathname === '/v1/desktop') return desktop(ws);
  if (url.pathname === '/v1/desktop/accept') return accept(ws, url.searchParams.get('ticket'));
  if (url.pathname === '/v1/phone') return phone(ws);
  ws.close(1008, 'unknown path');
});

function desktop(ws) {
  const s = sessions[Math.min(registrations, sessions.length - 1)];
  registrations += 1;
  say({ connected: registrations });
  if (s.binary_first) ws.send(Buffer.from([1, 2, 3]));
  const nonce = randomBytes(32);
  if (s.challenge_depth) {
    ws.send('['.repeat(s.challenge_depth) + ']'.repeat(s.challenge_depth));
  } else if (s.challenge !== 'none') {
    ws.send(JSON.stringify(s.challenge ?? { type: 'challenge', nonce: b64(nonce) }));
  }
  ws.once('message', (data) => {
    const text = data.toString();
    const reg = JSON.parse(text);
    const key = unb64(reg.key);
    const ok = ed25519.verify(unb64(reg.sig), concat(new TextEncoder().encode(REGISTRATION_LABEL), nonce), key, {
      zip215: false,
    });
    say({ registered: reg.key, sig_ok: ok, text });
    if (!ok) return ws.close(1008, 'bad signature');
    ws.send(JSON.stringify(s.reply ?? { id: registrationId(key), type: 'registered' }));
    desktops.add(ws);
    ws.on('close', () => desktops.delete(ws));
    for (const ticket of s.announce ?? []) ws.send(JSON.stringify({ type: 'phone', ticket }));
    if (s.close) ws.close(s.close.code, s.close.reason);
    if (s.silent_after) ws._socket.pause();
  });
}

function phone(ws) {
  const ticket = b64(randomBytes(12));
  const held = [];
  ws.on('message', (data) => held.push(data));
  waitingPhones.set(ticket, { ws, held });
  for (const d of desktops) d.send(JSON.stringify({ type: 'phone', ticket }));
  say({ phone: ticket });
}

function accept(ws, ticket) {
  say({ accept: ticket });
  const p = waitingPhones.get(ticket);
  if (!p) return ws.close(1008, 'unknown ticket');
  waitingPhones.delete(ticket);
  p.ws.removeAllListeners('message');
  for (const d of p.held) ws.send(d, { binary: true });
  p.ws.on('message', (data, binary) => ws.send(data, { binary }));
  ws.on('message', (data, binary) => p.ws.send(data, { binary }));
  p.ws.on('close', () => ws.close());
  ws.on('close', () => p.ws.close());
}

server.listen(0, '127.0.0.1', () => say({ port: server.address().port }));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
