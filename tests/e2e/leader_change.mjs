// What one server sends the other while the JetStream stream's leader has
// just died (the test's program killed it before this script began)
// arrives once: a turn started on the first server (KUV_URL) is announced
// on the hub socket of the other (KUV_OTHER_URL) exactly once, and words
// said to that turn on the other server reach it, asked of the vendor once
// (which the test's program counts).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { call } from './client.mjs';
import { indexOf, signIn, stream } from './chatclient.mjs';
import { socket } from './hubclient.mjs';

const other = process.env.KUV_OTHER_URL;
const started = (f) => f.type === 'delta';

test('what one server sends the other between two leaders of the stream arrives once', async () => {
  const me = await signIn(process.env.KUV_EMAIL, process.env.KUV_PASSWORD);
  const hub = await socket(me, other);
  const turn = await stream('/v1/chat/stream', me, { prompt: 'Tell me a dripping story.' }, { leaveAfter: started });
  assert.equal(turn.status, 200, turn.text);
  const run = turn.headers.get('x-kuv-run');
  const chat = turn.frames[0].chat_id;
  const announced = (m) => m.type === 'turn' && m.payload?.run === run;

  // Said while the cluster has no leader for the stream: kept once the new
  // one takes it.
  const said = await call('POST', '/v1/chat/say',
    { token: me, body: { chat_id: chat, text: 'while the leader changes' }, at: other });
  assert.equal(said.status, 204, said.text);

  // A new leader is chosen within seconds, and the other server's listener
  // may have lost its consumer with the dead server: the push may take a
  // while, but it must come.
  const deadline = Date.now() + 60000;
  while (!hub.messages.some(announced)) {
    assert.ok(Date.now() < deadline, `no turn push on the other server: ${JSON.stringify(hub.messages)}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  // A push tried again after a lost answer is not shown twice.
  await new Promise((resolve) => setTimeout(resolve, 5000));
  assert.equal(hub.messages.filter(announced).length, 1, JSON.stringify(hub.messages));
  hub.ws.close();

  // The words reach the vendor with the turn they were said to, a turn
  // queued for them, or, when they came after both, the next turn.
  const rest = await stream('/v1/chat/attach', me, { chat_id: chat, after: indexOf(turn.frames.at(-1)) });
  assert.equal(rest.status, 200);
  let next;
  for (let i = 0; i < 100; i++) {
    next = await stream('/v1/chat/stream', me, { prompt: 'Go on.', chat_id: chat });
    if (next.status !== 409) break;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  assert.equal(next.status, 200, next.text);
  assert.equal(next.frames.at(-1).final, true);
});
