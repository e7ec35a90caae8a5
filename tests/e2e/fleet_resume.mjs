// A fleet of three agents that ask before they read the clock: their cards
// come one at a time, the person approves one, declines the next and
// approves the last; each member goes on after the answer and the fleet
// closes with all three.
//
// KUV_EMAIL/KUV_PASSWORD name the person.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { signIn, stream } from './chatclient.mjs';
import { socket } from './hubclient.mjs';

test('the members of a fleet go on once the person has answered their cards', async () => {
  const me = await signIn(process.env.KUV_EMAIL, process.env.KUV_PASSWORD);
  const s = await socket(me);
  const res = await stream('/v1/chat/stream', me, { prompt: 'Read the clock three times as a fleet of careful agents.' });
  assert.equal(res.status, 200, res.text);
  const call = res.frames.find((f) => f.type === 'tool' && f.message.done && f.message.tool_name === 'delegate_fleet');
  assert.ok(call, JSON.stringify(res.frames));
  const answer = typeof call.message.output === 'string' ? JSON.parse(call.message.output) : call.message.output;
  assert.equal(answer.agents, 3);

  const tokens = [];
  for (const action of ['approved', 'rejected', 'approved']) {
    const card = await s.next((m) => m.type === 'card' && !tokens.includes(m.payload.confirmation.token), 0,
      `card ${tokens.length + 1}`);
    tokens.push(card.payload.confirmation.token);
    const answered = await stream('/v1/chat/stream', me, { resume_token: tokens.at(-1), resume_action: action });
    assert.equal(answered.status, 200, answered.text);
    assert.equal(answered.frames.at(-1).type, 'confirm_resolved', JSON.stringify(answered.frames));
  }
  const id = `fleet-${answer.internal_fleet_id}`;
  const closed = await s.next((m) => m.type === 'delegation' && m.payload.id === id && m.payload.status === 'done', 0,
    'the closed fleet chip');
  assert.equal(closed.payload.done, 3);
  s.ws.close();
});
