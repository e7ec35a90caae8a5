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
import { chip, parkCareful, socket } from './hubclient.mjs';
import { signIn, stream } from './chatclient.mjs';

const ada = () => signIn(process.env.KUV_EMAIL, process.env.KUV_PASSWORD);

if (process.env.KUV_PHASE === 'park') {
  test('the careful agent parks on its card', async () => {
    const { s, chat, id, card } = await parkCareful(await ada());
    writeFileSync(process.env.KUV_STATE, JSON.stringify({ chat, id, card }));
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
