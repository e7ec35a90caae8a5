// One conversation answers one turn at a time across two servers on one
// database: a turn running on the first (KUV_URL) refuses a second turn of
// the same conversation on the other (KUV_OTHER_URL) as the first itself
// would, and once the first turn is stopped the other server takes the
// next one; a compaction running on the first holds the conversation
// against turns on either server, and both show it under way.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { assertError, call } from './client.mjs';
import { signIn, stream } from './chatclient.mjs';

const ada = () => signIn(process.env.KUV_EMAIL, process.env.KUV_PASSWORD);
const started = (f) => f.type === 'delta';

// A turn started on the other server: its status, and its JSON when it was
// refused; a stream that began is left at once.
async function turnOnTheOther(token, body) {
  const leave = new AbortController();
  const res = await fetch(`${process.env.KUV_OTHER_URL}/v1/chat/stream`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
    body: JSON.stringify(body),
    signal: leave.signal,
  });
  if ((res.headers.get('content-type') ?? '').startsWith('text/event-stream')) {
    leave.abort();
    return { status: res.status };
  }
  const text = await res.text();
  return { status: res.status, text, json: text ? JSON.parse(text) : undefined };
}

test('a second turn on another server waits for the first to end', async () => {
  const me = await ada();
  const left = await stream('/v1/chat/stream', me, { prompt: 'Tell me a long story.' }, { leaveAfter: started });
  assert.equal(left.status, 200);
  const chat = left.frames[0].chat_id;

  const busy = await turnOnTheOther(me, { prompt: 'Another one', chat_id: chat });
  assertError(busy, 409, 'busy', 'this conversation is already answering');

  // The other server's chat list shows the conversation working, one chat
  // as the list does, and it refuses to compact it as the first would.
  const other = { token: me, at: process.env.KUV_OTHER_URL };
  const list = await call('GET', '/v1/chat/chats', other);
  assert.equal(list.status, 200, list.text);
  assert.equal(list.json.chats.find((c) => c.id === chat)?.working, true, list.text);
  const one = await call('GET', `/v1/chat/chats/${chat}`, other);
  assert.equal(one.json?.working, true, one.text);
  assertError(await call('POST', `/v1/chat/chats/compact/${chat}`, other), 409, 'chat_busy',
    'This conversation is still working. Try again when it has finished.');

  assert.equal((await call('POST', '/v1/chat/cancel', { token: me, body: { chat_id: chat } })).status, 204);
  let next;
  for (let i = 0; i < 50; i++) {
    next = await turnOnTheOther(me, { prompt: 'Another one', chat_id: chat });
    if (next.status !== 409) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.equal(next.status, 200, next.text);
  const stop = await fetch(`${process.env.KUV_OTHER_URL}/v1/chat/cancel`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${me}` },
    body: JSON.stringify({ chat_id: chat }),
  });
  assert.equal(stop.status, 204);
});

test('a compaction on one server holds the conversation against turns on another', async () => {
  const me = await ada();
  const left = await stream('/v1/chat/stream', me, { prompt: 'Something to compact later.' }, { leaveAfter: started });
  assert.equal(left.status, 200);
  const chat = left.frames[0].chat_id;
  assert.equal((await call('POST', '/v1/chat/cancel', { token: me, body: { chat_id: chat } })).status, 204);

  // A model that never answers writes the summary, so the compaction holds
  // the conversation until its server stops.
  const models = await call('GET', '/v1/models', { token: me });
  const silent = models.json.models.find((m) => m.model_key === 'claude-silent');
  assert.ok(silent, models.text);
  const writer = await call('PUT', '/v1/gateway/compacting', { token: me, body: { model_id: silent.id } });
  assert.equal(writer.status, 204, writer.text);
  let compacting;
  for (let i = 0; i < 50; i++) {
    compacting = await call('POST', `/v1/chat/chats/compact/${chat}`, { token: me });
    if (compacting.status !== 409) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.equal(compacting.status, 202, compacting.text);

  const refused = await turnOnTheOther(me, { prompt: 'While it compacts', chat_id: chat });
  assertError(refused, 409, 'compacting', 'This conversation is being compacted. Send that again when it is done.');
  const here = await stream('/v1/chat/stream', me, { prompt: 'While it compacts', chat_id: chat });
  assertError(here, 409, 'compacting',
    'This conversation is being compacted. Send that again when it is done.');
  // The other server's page shows the compaction under way, as the first's.
  const other = { token: me, at: process.env.KUV_OTHER_URL };
  for (const at of [undefined, process.env.KUV_OTHER_URL]) {
    const history = await call('POST', '/v1/chat/history', { token: me, at, body: { chat_id: chat } });
    assert.equal(history.status, 200, history.text);
    assert.equal(history.json.meta.context.compacting, true, history.text);
  }
  // A second compaction on the other server is refused as on the first.
  assertError(await call('POST', `/v1/chat/chats/compact/${chat}`, other), 409, 'chat_busy',
    'This conversation is still working. Try again when it has finished.');
});
