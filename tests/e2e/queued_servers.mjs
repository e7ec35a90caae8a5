// A turn that one server queues while another server answers its
// conversation starts once that turn ends. KUV_PHASE "park" hands the clock
// to the careful agent in the background on the first server (KUV_URL) and
// waits for its card, writing what it needs later into KUV_STATE; the
// Gateway's model is then one that never finishes an answer. KUV_PHASE
// "queue" starts a turn of the conversation on the other server
// (KUV_OTHER_URL) and approves the card on the first, whose agent finishes
// while the other server answers; the first queues the Gateway's
// completion turn. KUV_PHASE "stop" stops the other server's turn: the
// completion turn then starts on the first, with nothing else happening
// there.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { test } from 'node:test';
import { call } from './client.mjs';
import { chip, parkCareful, socket } from './hubclient.mjs';
import { signIn, stream } from './chatclient.mjs';

const ada = () => signIn(process.env.KUV_EMAIL, process.env.KUV_PASSWORD);
const other = process.env.KUV_OTHER_URL;

if (process.env.KUV_PHASE === 'park') {
  test('the careful agent parks on its card', async () => {
    const { s, chat, id, card } = await parkCareful(await ada());
    // The turn that handed the work over has settled.
    await s.next((m) => m.type === 'chat_notice' && m.payload.chat_uid === chat, 0, 'the chat at rest');
    writeFileSync(process.env.KUV_STATE, JSON.stringify({ chat, id, card }));
    s.ws.close();
  });
} else if (process.env.KUV_PHASE === 'queue') {
  test('the agent finishes while the other server answers', async () => {
    const { chat, id, card } = JSON.parse(readFileSync(process.env.KUV_STATE, 'utf8'));
    const me = await ada();
    const s = await socket(me);
    const long = await stream('/v1/chat/stream', me, { prompt: 'Meanwhile, a long story.', chat_id: chat },
      { leaveAfter: (f) => f.type === 'delta', at: other });
    assert.equal(long.status, 200, long.text);
    const approved = await stream('/v1/chat/stream', me,
      { resume_token: card.confirmation.token, resume_action: 'approved' });
    assert.equal(approved.status, 200, approved.text);
    await s.next(chip(id, 'done'), 0, 'the done chip');
    s.ws.close();
  });
} else {
  test('the queued completion follows the end of the other server\'s turn', async () => {
    const { chat } = JSON.parse(readFileSync(process.env.KUV_STATE, 'utf8'));
    const me = await ada();
    const s = await socket(me);
    assert.equal((await call('POST', '/v1/chat/cancel', { token: me, at: other, body: { chat_id: chat } })).status,
      204);
    await s.next((m) => m.type === 'turn' && m.payload.chat_uid === chat && !m.payload.started_by, 0,
      'the completion turn');
    s.ws.close();
  });
}
