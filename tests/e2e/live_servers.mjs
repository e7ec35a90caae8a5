// Two servers that share a NATS JetStream server show each other's turns
// live: a turn streamed from the first (KUV_URL) is followed on the other
// (KUV_OTHER_URL) from the history's join point and, as a client that lost
// its connection reconnects there, from the last frame it had, with exactly
// the frames it missed and then the live ones; the other's hub socket hears
// the turn; and words said on the other are taken by the turn on the first
// (which the test's program counts at the vendor); a turn is stopped from
// the other server.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { call } from './client.mjs';
import { assertNumbered, indexOf, signIn, stream } from './chatclient.mjs';
import { socket } from './hubclient.mjs';

const other = process.env.KUV_OTHER_URL;
const ada = () => signIn(process.env.KUV_EMAIL, process.env.KUV_PASSWORD);
const deltas = (n) => {
  let seen = 0;
  return (f) => f.type === 'delta' && ++seen === n;
};

test('a turn on one server is followed live on another', async () => {
  const me = await ada();
  const hub = await socket(me, other);
  const left = await stream('/v1/chat/stream', me, { prompt: 'Tell me a dripping story.' }, { leaveAfter: deltas(5) });
  assert.equal(left.status, 200);
  assert.ok(left.left, 'the client lost its connection while the turn ran');
  const chat = left.frames[0].chat_id;
  const run = left.headers.get('x-kuv-run');
  const last = indexOf(left.frames.at(-1));

  const started = await hub.next(
    (m) => m.type === 'turn' && m.payload?.chat_uid === chat, 0, 'turn notification on the other server');
  assert.equal(started.payload.run, run);

  const history = await call('POST', '/v1/chat/history', { token: me, body: { chat_id: chat }, at: other });
  assert.equal(history.status, 200, history.text);
  assert.equal(history.json.meta.live_run, run);
  const joinAt = history.json.meta.live_after;
  assert.equal(typeof joinAt, 'number');

  const fromJoin = stream('/v1/chat/attach', me, { chat_id: chat, after: joinAt }, { at: other });
  const reconnected = stream('/v1/chat/attach', me, { chat_id: chat, after: last }, { at: other });
  const said = await call('POST', '/v1/chat/say', { token: me, body: { chat_id: chat, text: 'and then dragons' }, at: other });
  assert.equal(said.status, 204, said.text);

  const rest = await reconnected;
  assert.equal(rest.status, 200);
  assertNumbered(rest.frames, last + 1);
  assert.equal(rest.frames.at(-1).final, true, 'the stream followed the turn to its end');
  const joined = await fromJoin;
  assert.equal(joined.status, 200);
  assertNumbered(joined.frames, joinAt + 1);

  // Everything the turn sent, read back where it ran.
  const everything = await stream('/v1/chat/attach', me, { chat_id: chat, run, replay: true });
  assert.equal(everything.status, 200);
  assert.deepEqual(rest.frames, everything.frames.slice(last + 1), 'exactly the missed frames, then the live ones');
  assert.deepEqual(joined.frames, everything.frames.slice(joinAt + 1));
  assert.deepEqual(left.frames.filter((f) => f.type !== 'chat_created'), everything.frames.slice(0, last + 1));

  hub.ws.close();
});

test('a turn on one server is stopped from another', async () => {
  const me = await ada();
  const left = await stream('/v1/chat/stream', me, { prompt: 'Tell me another dripping story.' },
    { leaveAfter: deltas(2) });
  assert.equal(left.status, 200);
  const chat = left.frames[0].chat_id;
  const stop = await call('POST', '/v1/chat/cancel', { token: me, body: { chat_id: chat }, at: other });
  assert.equal(stop.status, 204, stop.text);
  const rest = await stream('/v1/chat/attach', me, { chat_id: chat, after: indexOf(left.frames.at(-1)) });
  assert.equal(rest.status, 200);
  const end = rest.frames.at(-1);
  assert.equal(end.type, 'error', JSON.stringify(rest.frames));
  assert.equal(end.message, 'This turn was stopped.');
  assert.ok(rest.frames.filter((f) => f.type === 'delta').length < 30, 'it stopped well before its end');
});
