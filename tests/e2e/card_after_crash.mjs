// A background agent's approval card outlives its server. KUV_PHASE "park"
// hands the clock to the careful agent in the background and waits for its
// card, writing what it needs later into KUV_STATE; the server is then
// killed and started again. KUV_PHASE "approve" answers the card the page
// still shows over HTTP, as a person does once the page is back, and waits
// for the agent to finish.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { test } from 'node:test';
import { call } from './client.mjs';
import { chip, socket } from './hubclient.mjs';
import { signIn, stream } from './chatclient.mjs';

const ada = () => signIn(process.env.KUV_EMAIL, process.env.KUV_PASSWORD);
const output = (frame) => (typeof frame.message.output === 'string' ? JSON.parse(frame.message.output) :
  frame.message.output);

if (process.env.KUV_PHASE === 'park') {
  test('the careful agent parks on its card', async () => {
    const me = await ada();
    const s = await socket(me);
    const res = await stream('/v1/chat/stream', me, { prompt: 'What time is it? Ask the careful one in the background.' });
    assert.equal(res.status, 200, res.text);
    const chat = res.frames.find((f) => f.type === 'chat_created').chat_id;
    const [answer] = res.frames.filter((f) => f.type === 'tool' && f.message.done && f.message.tool_name === 'delegate')
      .map(output);
    const card = await s.next((m) => m.type === 'card', 0, 'the card');
    await s.next(chip(answer.internal_id, 'waiting_approval'), 0, 'the waiting chip');
    writeFileSync(process.env.KUV_STATE, JSON.stringify({ chat, id: answer.internal_id, card: card.payload }));
    s.ws.close();
  });
} else {
  test('the card waits after the crash and approving it finishes the agent', async () => {
    const { chat, id, card } = JSON.parse(readFileSync(process.env.KUV_STATE, 'utf8'));
    const me = await ada();
    const s = await socket(me);
    // Reading the conversation leaves the agent's card waiting.
    const history = await call('POST', '/v1/chat/history', { token: me, body: { chat_id: chat } });
    assert.equal(history.status, 200, history.text);

    const approved = await stream('/v1/chat/stream', me,
      { resume_token: card.confirmation.token, resume_action: 'approved' });
    assert.equal(approved.status, 200, approved.text);
    assert.equal(approved.frames.at(-1).type, 'confirm_resolved');
    await s.next(chip(id, 'done'), 0, 'the done chip');
    s.ws.close();
  });
}
