// After the server was killed in the middle of a turn and started again:
// the history still holds what the person said, nothing claims the turn
// still runs, and the conversation takes a new turn.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { call } from './client.mjs';
import { signIn, stream } from './chatclient.mjs';

test('a conversation cut short by a crash reads back and goes on', async () => {
  const me = await signIn(process.env.KUV_EMAIL, process.env.KUV_PASSWORD);
  const { chat } = JSON.parse(readFileSync(process.env.KUV_STATE, 'utf8'));
  const history = await call('POST', '/v1/chat/history', { token: me, body: { chat_id: chat } });
  assert.equal(history.status, 200, history.text);
  assert.equal(history.json.meta.live_run, undefined);
  assert.equal(history.json.messages[0].role, 'user');
  assert.equal(history.json.messages[0].content, 'Keep talking.');
  assert.equal((await call('POST', '/v1/chat/attach', { token: me, body: { chat_id: chat } })).status, 204);

  const next = await stream('/v1/chat/stream', me, { prompt: 'What time is it?', chat_id: chat });
  assert.equal(next.status, 200, next.text);
  assert.ok(!next.frames.some((f) => f.type === 'chat_created'));
  assert.equal(next.frames.at(-1).type, 'confirm_request', JSON.stringify(next.frames));
});
