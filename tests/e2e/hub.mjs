// The hub's WebSocket as a page uses it, with the ws client: the first
// message signs the socket in, anything else is refused, and a socket does
// not outlive the sign-in it was opened with.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { test } from 'node:test';
import WebSocket from 'ws';
import { assertTokens, base, call } from './client.mjs';
import { stream } from './chatclient.mjs';

const url = base.replace(/^http/, 'ws') + '/v1/ws';
const login = async () =>
  assertTokens(await call('POST', '/v1/auth/login', {
    body: { email: process.env.KUV_EMAIL, password: process.env.KUV_PASSWORD } }));

async function open() {
  const ws = new WebSocket(url);
  const messages = [];
  ws.on('message', (data) => messages.push(JSON.parse(data.toString())));
  const closed = once(ws, 'close').then(([code, reason]) => ({ code, reason: reason.toString() }));
  await once(ws, 'open');
  return { ws, messages, closed };
}

test('the first message must sign in', async () => {
  for (const first of [{ type: 'subscribe', topic: 'dashboard' }, { type: 'Authenticate', token: 'x' }, 'not json']) {
    const s = await open();
    s.ws.send(typeof first === 'string' ? first : JSON.stringify(first));
    assert.deepEqual(await s.closed, { code: 1008, reason: 'authenticate first' }, JSON.stringify(first));
  }
  const silent = await open();
  const started = Date.now();
  const end = await silent.closed;
  assert.ok(Date.now() - started >= 4500, 'silence is allowed for five seconds');
  assert.ok([1008, 1006].includes(end.code), JSON.stringify(end));

  const bad = await open();
  bad.ws.send(JSON.stringify({ type: 'authenticate', token: 'not.a.token', source: 'chat' }));
  assert.deepEqual(await bad.closed, { code: 1008, reason: 'invalid token' });
});

test('a signed-in socket is acknowledged and ends with its session', async () => {
  const signed = await login();
  const s = await open();
  s.ws.send(JSON.stringify({ type: 'authenticate', token: signed.token, source: 'chat' }));
  while (s.messages.length === 0) await once(s.ws, 'message');
  assert.deepEqual(s.messages[0], { type: 'authenticated' });
  s.ws.send(JSON.stringify({ type: 'subscribe', topic: 'dashboard' }));
  s.ws.send(JSON.stringify({ type: 'something else' }));

  const out = await call('POST', '/v1/auth/logout', { cookie: signed.cookie });
  assert.equal(out.status, 204);
  assert.equal((await s.closed).code, 1000, 'signing out closes the socket');
});

test('a socket ends as soon as its person is disabled', async () => {
  const admin = await login();
  const users = await call('GET', '/v1/users', { token: admin.token });
  assert.equal(users.status, 200, users.text);
  const other = users.json.find((u) => u.email === process.env.KUV_OTHER_EMAIL);
  const theirs = assertTokens(await call('POST', '/v1/auth/login', {
    body: { email: process.env.KUV_OTHER_EMAIL, password: process.env.KUV_OTHER_PASSWORD } }));
  const s = await open();
  s.ws.send(JSON.stringify({ type: 'authenticate', token: theirs.token, source: 'chat' }));
  while (s.messages.length === 0) await once(s.ws, 'message');
  assert.deepEqual(s.messages[0], { type: 'authenticated' });

  const edit = (status) => call('PUT', `/v1/users/${other.id}`,
    { token: admin.token, body: { email: other.email, name: other.name, status } });
  const disabledAt = Date.now();
  const disabled = await edit('disabled');
  assert.equal(disabled.status, 200, disabled.text);
  assert.equal((await s.closed).code, 1000);
  assert.ok(Date.now() - disabledAt < 5000, 'closed with the change, not at a periodic check a minute apart');
  const back = await edit('active');
  assert.equal(back.status, 200, back.text);
});

test('the socket hears of a turn: started, named, ended', async () => {
  const signed = await login();
  const s = await open();
  s.ws.send(JSON.stringify({ type: 'authenticate', token: signed.token, source: 'chat' }));
  while (s.messages.length === 0) await once(s.ws, 'message');
  const turn = await stream('/v1/chat/stream', signed.token, { prompt: 'What is the time in Vienna?' });
  assert.equal(turn.status, 200);
  const chat = turn.frames[0].chat_id;
  const kinds = () => s.messages.filter((m) => m.type === 'notification' && m.payload.payload?.chat_uid === chat)
    .map((m) => m.payload);
  const deadline = Date.now() + 10000;
  const wanted = (list) => list.some((n) => n.type === 'turn') && list.some((n) => n.type === 'title') &&
    list.some((n) => n.type === 'activity' && n.payload.working === false);
  while (!wanted(kinds()) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  const heard = kinds();
  const started = heard.find((n) => n.type === 'turn');
  assert.ok(started, JSON.stringify(heard));
  assert.equal(started.payload.run, turn.headers.get('x-kuv-run'));
  assert.equal(started.payload.prompt, 'What is the time in Vienna?');
  assert.ok(heard.some((n) => n.type === 'title' && n.payload.title), JSON.stringify(heard));
  assert.ok(heard.some((n) => n.type === 'activity' && n.payload.working === false), JSON.stringify(heard));
  s.ws.close();
  await s.closed;
});

test('a page of another site is refused before the upgrade', async () => {
  const ws = new WebSocket(url, { headers: { Origin: 'https://evil.example' } });
  const [err] = await once(ws, 'error');
  assert.match(err.message, /403/);
});

test('a person holds a bounded number of sockets, each following a bounded number of topics', async () => {
  const signed = await login();
  const signIn = async () => {
    const s = await open();
    s.ws.send(JSON.stringify({ type: 'authenticate', token: signed.token, source: 'chat' }));
    while (s.messages.length === 0 && s.ws.readyState === WebSocket.OPEN) {
      await Promise.race([once(s.ws, 'message'), s.closed]);
    }
    return s;
  };
  const held = [];
  for (let i = 0; i < 32; i++) {
    const s = await signIn();
    assert.deepEqual(s.messages[0], { type: 'authenticated' }, `socket ${i}`);
    held.push(s);
  }
  const over = await signIn();
  assert.deepEqual(await over.closed, { code: 1008, reason: 'too many open sockets' });
  assert.deepEqual(over.messages, [], 'a refused socket is not acknowledged');

  const [first, second] = held;
  for (let i = 0; i < 128; i++) first.ws.send(JSON.stringify({ type: 'subscribe', topic: `agent:${i}` }));
  first.ws.send(JSON.stringify({ type: 'subscribe', topic: 'agent:0' }));
  first.ws.send(JSON.stringify({ type: 'subscribe', topic: 'dashboard' }));
  assert.deepEqual(await first.closed, { code: 1008, reason: 'too many subscriptions' });
  second.ws.send(JSON.stringify({ type: 'subscribe', topic: 'x'.repeat(256) }));
  second.ws.send(JSON.stringify({ type: 'subscribe', topic: 'x'.repeat(257) }));
  assert.deepEqual(await second.closed, { code: 1008, reason: 'topic too long' });

  // The two that were closed freed their places.
  for (const _ of [1, 2]) {
    const s = await signIn();
    assert.deepEqual(s.messages[0], { type: 'authenticated' });
    held.push(s);
  }
  for (const s of held) s.ws.close();
  await Promise.all(held.map((s) => s.closed));
});
