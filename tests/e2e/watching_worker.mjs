// A page follows the members of a batch of agents that run on a worker,
// over the real API: each member's steps reach "agent:" + its id and the
// batch's runs reach "fleet:" + its id, through the worker's reports. The
// ids of a fresh database count from 1, so the page follows them before
// the batch starts, as it would follow ids it already knows.
//
// KUV_EMAIL/KUV_PASSWORD name the person.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { call } from './client.mjs';
import { signIn, stream } from './chatclient.mjs';
import { socket } from './hubclient.mjs';

const topic = (name, pick = () => true) => (m) => m.type === 'topic' && m.topic === name && pick(m.payload);

test('the steps of members on a worker reach the page that follows them', async () => {
  const me = await signIn(process.env.KUV_EMAIL, process.env.KUV_PASSWORD);
  const s = await socket(me);
  const followed = ['fleet:1', 'agent:1', 'agent:2', 'agent:3'];
  for (const t of followed) s.ws.send(JSON.stringify({ type: 'subscribe', topic: t }));
  // The socket's messages are taken in order: once the figures it follows
  // last arrive, every subscription before them is in place.
  s.ws.send(JSON.stringify({ type: 'subscribe', topic: 'dashboard' }));
  await s.next(topic('dashboard'), 0, 'the figures');

  const res = await stream('/v1/chat/stream', me, { prompt: 'Read the clock three times as a fleet.' });
  assert.equal(res.status, 200, res.text);
  const chat = res.frames.find((f) => f.type === 'chat_created').chat_id;
  const handed = res.frames.find((f) => f.type === 'tool' && f.message.done && f.message.tool_name === 'delegate_fleet');
  const answer = typeof handed.message.output === 'string' ? JSON.parse(handed.message.output) : handed.message.output;
  assert.equal(answer.internal_fleet_id, 1, 'a fresh database');

  const closed = await s.next(topic('fleet:1', (p) => p.runs.every((r) => r.status === 'done')), 0,
    'the runs of the finished batch');
  assert.equal(closed.payload.kind, 'fleet');
  assert.equal(closed.payload.fleet, '1');
  const runs = await call('POST', '/v1/chat/fleet', { token: me, body: { chat_id: chat, fleet_id: 1 } });
  assert.equal(runs.status, 200, runs.text);
  assert.deepEqual(closed.payload.runs, runs.json.runs);
  assert.deepEqual(runs.json.runs.map((r) => r.id).sort(), ['1', '2', '3']);
  for (const r of runs.json.runs) {
    assert.equal(r.name, 'Researcher');
    const last = await s.next(topic(`agent:${r.id}`, (p) => p.message.content === 'The clock says noon.'), 0,
      `the last step of member ${r.id}`);
    assert.equal(last.payload.run, r.id);
  }
  s.ws.close();
});
