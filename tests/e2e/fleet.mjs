// A Gateway hands three tasks to a fleet over the real API, with the hub's
// WebSocket open: the call is answered at once, the members run as jobs on
// the workers, the fleet's chip counts them done one by one, and the
// Gateway comes back once with every result.
//
// KUV_EMAIL/KUV_PASSWORD name the person.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { signIn, stream } from './chatclient.mjs';
import { socket } from './hubclient.mjs';

test('a fleet of three runs on the workers and comes back once', async () => {
  const me = await signIn(process.env.KUV_EMAIL, process.env.KUV_PASSWORD);
  const s = await socket(me);
  const res = await stream('/v1/chat/stream', me, { prompt: 'Read the clock three times as a fleet.' });
  assert.equal(res.status, 200, res.text);
  const call = res.frames.find((f) => f.type === 'tool' && f.message.done && f.message.tool_name === 'delegate_fleet');
  assert.ok(call, JSON.stringify(res.frames));
  const answer = typeof call.message.output === 'string' ? JSON.parse(call.message.output) : call.message.output;
  assert.equal(answer.agents, 3);
  assert.equal(answer.fleet, true);
  assert.equal(res.frames.at(-1).message, 'The batch is on it.');

  const id = `fleet-${answer.internal_fleet_id}`;
  const fleetChip = (m) => m.type === 'delegation' && m.payload.id === id;
  await s.next((m) => fleetChip(m) && m.payload.status === 'done', 0, 'the closed fleet chip');
  const counts = s.messages.filter(fleetChip).map((m) => m.payload.done ?? 0);
  assert.deepEqual(counts, [...counts].sort((a, b) => a - b), 'the count only grows');
  assert.equal(counts.at(-1), 3);
  s.ws.close();
});
