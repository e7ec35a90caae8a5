// A hub push made while the JetStream stream's leader has just died (the
// test's program killed it before this script began) reaches the hub socket
// on the other server (KUV_OTHER_URL) once: a turn started on the first
// server (KUV_URL) is announced there exactly once.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { signIn, stream } from './chatclient.mjs';
import { socket } from './hubclient.mjs';

const other = process.env.KUV_OTHER_URL;

test('a hub push made between two leaders of the stream arrives once on the other server', async () => {
  const me = await signIn(process.env.KUV_EMAIL, process.env.KUV_PASSWORD);
  const hub = await socket(me, other);
  const turn = await stream('/v1/chat/stream', me, { prompt: 'Say hello.' });
  assert.equal(turn.status, 200, turn.text);
  const run = turn.headers.get('x-kuv-run');
  const announced = (m) => m.type === 'turn' && m.payload?.run === run;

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
});
