// The desktop link as the chat application uses it, with the ws client: a
// fresh link token links the computer, anything else is refused, and a
// stream socket needs a ticket the server handed out.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { test } from 'node:test';
import WebSocket from 'ws';
import { assertTokens, base, call } from './client.mjs';

const ws = base.replace(/^http/, 'ws');

async function linkToken(device) {
  const signed = assertTokens(await call('POST', '/v1/auth/login', {
    body: { email: process.env.KUV_EMAIL, password: process.env.KUV_PASSWORD } }));
  const issued = await call('POST', '/v1/link/token', { token: signed.token, body: { device_id: device } });
  assert.equal(issued.status, 200, issued.text);
  return issued.json.token;
}

async function open(path, first) {
  const sock = new WebSocket(ws + path);
  const messages = [];
  sock.on('message', (data) => messages.push(JSON.parse(data.toString())));
  const closed = once(sock, 'close').then(([code, reason]) => ({ code, reason: reason.toString() }));
  await once(sock, 'open');
  sock.send(JSON.stringify(first));
  return { sock, messages, closed };
}

test('a fresh link token links the computer and nothing else does', async () => {
  const token = await linkToken('e2e-mac');
  const linked = await open('/v1/link', { type: 'authenticate', token, runs: { machine_info: 1 } });
  while (linked.messages.length === 0) await once(linked.sock, 'message');
  assert.equal(linked.messages[0].type, 'linked');

  const forged = await open('/v1/link', { type: 'authenticate', token: token.slice(0, -2) + 'xx' });
  assert.deepEqual(await forged.closed, { code: 1008, reason: 'invalid token' });
  const first = await open('/v1/link', { type: 'refused', ticket: 'x' });
  assert.deepEqual(await first.closed, { code: 1008, reason: 'authenticate first' });
  linked.sock.close();
  await linked.closed;
});

test('a stream socket needs a ticket the server handed out', async () => {
  const bare = await fetch(base + '/v1/link/stream');
  assert.equal(bare.status, 400);
  assert.equal(await bare.text(), 'a ticket is required');

  const token = await linkToken('e2e-mac');
  const made_up = await open('/v1/link/stream?ticket=' + 'A'.repeat(32), { type: 'authenticate', token });
  assert.deepEqual(await made_up.closed, { code: 1008, reason: 'unknown or spent ticket' });
});
