// A turn that keeps going (the model sends a first piece and then nothing):
// the page leaves and comes back through the history's join point, adds
// words while it runs and stops it. Then a second such turn is left running
// for the server to be killed under it; KUV_STATE receives its conversation.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { test } from 'node:test';
import { assertError, call } from './client.mjs';
import { assertNumbered, indexOf, signIn, stream } from './chatclient.mjs';

const ada = () => signIn(process.env.KUV_EMAIL, process.env.KUV_PASSWORD);
const started = (f) => f.type === 'delta';

test('history and attach meet at the live join point without overlap', async () => {
  const me = await ada();
  const left = await stream('/v1/chat/stream', me, { prompt: 'Tell me a long story.' }, { leaveAfter: started });
  assert.equal(left.status, 200);
  assert.ok(left.left, 'the page left while the turn ran');
  const chat = left.frames[0].chat_id;
  const run = left.headers.get('x-kuv-run');

  const busy = await stream('/v1/chat/stream', me, { prompt: 'Another one', chat_id: chat });
  assertError(busy, 409, 'busy', 'this conversation is already answering');

  const history = await call('POST', '/v1/chat/history', { token: me, body: { chat_id: chat } });
  assert.equal(history.status, 200, history.text);
  assert.equal(history.json.meta.live_run, run);
  const joinAt = history.json.meta.live_after;
  assert.equal(typeof joinAt, 'number');
  const seen = history.json.messages;

  const follow = stream('/v1/chat/attach', me, { chat_id: chat, after: joinAt });
  assert.equal((await call('POST', '/v1/chat/say', { token: me, body: { chat_id: chat, text: ' and dragons ' } }))
    .status, 204);
  const list = await call('GET', '/v1/chat/chats', { token: me });
  assert.equal(list.json.chats.find((c) => c.id === chat).working, true);
  assert.equal((await call('POST', '/v1/chat/cancel', { token: me, body: { chat_id: chat } })).status, 204);
  const rest = await follow;
  assert.equal(rest.status, 200);
  assertNumbered(rest.frames, joinAt + 1);
  const everything = await stream('/v1/chat/attach', me, { chat_id: chat, run, replay: true });
  assert.deepEqual(everything.frames.slice(joinAt + 1), rest.frames, 'the attach gave every frame after the join');
  // What the history already showed is not among the frames after the join.
  const shownText = seen.map((m) => m.content).join('');
  for (const f of rest.frames.filter((x) => x.type === 'delta')) {
    assert.ok(!shownText.includes(f.message) || f.message.trim() === '', `shown twice: ${f.message}`);
  }
  assert.ok(everything.frames.some((f) => indexOf(f) <= joinAt || joinAt < 0));
});

test('a turn is left running for the server to die under it', async () => {
  const me = await ada();
  const left = await stream('/v1/chat/stream', me, { prompt: 'Keep talking.' }, { leaveAfter: started });
  assert.ok(left.left);
  writeFileSync(process.env.KUV_STATE, JSON.stringify({ chat: left.frames[0].chat_id }));
});
