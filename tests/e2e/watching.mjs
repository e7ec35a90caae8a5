// Watching delegated work live over the real API, with the hub's WebSocket
// open as a page keeps it: the workspace's figures on "dashboard", a
// background agent's steps on "agent:" + its id as the agent writes them,
// and its whole work read back afterwards; another person's ids answer as
// if they did not exist.
//
// KUV_EMAIL/KUV_PASSWORD name the person, KUV_OTHER_EMAIL/KUV_OTHER_PASSWORD
// a person of another workspace.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { call } from './client.mjs';
import { chip, socket } from './hubclient.mjs';
import { signIn, stream } from './chatclient.mjs';

const topic = (name, pick = () => true) => (m) => m.type === 'topic' && m.topic === name && pick(m.payload);
const output = (frame) => (typeof frame.message.output === 'string' ? JSON.parse(frame.message.output) :
  frame.message.output);

test('a page follows an agent step by step and its workspace figure by figure', async () => {
  const me = await signIn(process.env.KUV_EMAIL, process.env.KUV_PASSWORD);
  const s = await socket(me);
  s.ws.send(JSON.stringify({ type: 'subscribe', topic: 'dashboard' }));
  const first = await s.next(topic('dashboard'), 0, 'the figures of a quiet workspace');
  assert.deepEqual(first.payload, { connected: 1, sessions: 1, running: 0, waiting_approval: 0 });

  const res = await stream('/v1/chat/stream', me, { prompt: 'What time is it? Ask a careful one in the background.' });
  assert.equal(res.status, 200, res.text);
  const chat = res.frames.find((f) => f.type === 'chat_created').chat_id;
  const handed = res.frames.filter((f) => f.type === 'tool' && f.message.done && f.message.tool_name === 'delegate');
  assert.equal(handed.length, 1, JSON.stringify(res.frames));
  const id = output(handed[0]).internal_id;
  const card = await s.next((m) => m.type === 'card', 0, 'the card');
  await s.next(topic('dashboard', (p) => p.waiting_approval === 1), 0, 'the waiting card counted');

  // Subscribing is itself a change of the workspace: the figures pushed
  // after it show that the hub has taken it.
  const mark = s.messages.length;
  s.ws.send(JSON.stringify({ type: 'subscribe', topic: `agent:${id}` }));
  await s.next(topic('dashboard'), mark, 'figures after the subscription');
  const approved = await stream('/v1/chat/stream', me,
    { resume_token: card.payload.confirmation.token, resume_action: 'approved' });
  assert.equal(approved.status, 200, approved.text);

  const last = await s.next(topic(`agent:${id}`, (p) => p.message.content === 'The clock says noon.'), 0,
    'the agent\'s last step');
  assert.equal(last.payload.kind, 'step');
  assert.equal(last.payload.run, String(id));
  assert.equal(last.payload.message.role, 'assistant');
  await s.next(chip(id, 'done'), 0, 'done chip');
  await s.next(topic('dashboard', (p) => p.waiting_approval === 0), mark, 'the card no longer counted');

  const work = await call('POST', '/v1/chat/delegation', { token: me, body: { chat_id: chat, delegation_id: id } });
  assert.equal(work.status, 200, work.text);
  assert.equal(work.json.run.id, String(id));
  assert.equal(work.json.run.name, 'Careful');
  assert.equal(work.json.run.status, 'done');
  assert.equal(work.json.run.task, 'Check the clock.');
  const messages = work.json.messages;
  assert.equal(messages.at(-1).content, 'The clock says noon.');
  assert.equal(work.json.result_id, messages.at(-1).id, 'the last step holds the result');
  assert.ok(messages.every((m) => m.content !== 'Check the clock.'), 'the task is not an entry');
  // Every step pushed live is the entry the work shows, as it was then or
  // as it ended up (a call pushed once its answer was in).
  const pushed = s.messages.filter(topic(`agent:${id}`)).map((m) => m.payload.message);
  assert.ok(pushed.length >= 1);
  for (const p of pushed) {
    const kept = messages.find((m) => m.id === p.id);
    assert.ok(kept, `pushed ${JSON.stringify(p)} not in ${JSON.stringify(messages)}`);
    assert.deepEqual(p, kept);
  }
  assert.ok(messages.some((m) => (m.tools ?? []).some((t) => t.name === 'current_time')),
    'the agent\'s call is shown to a person who may see tools');
  s.ws.close();

  // Another person's ids, and ids that do not exist, answer the same.
  const stranger = await signIn(process.env.KUV_OTHER_EMAIL, process.env.KUV_OTHER_PASSWORD);
  const agent = { error: 'not_found', error_description: 'no such agent' };
  const batch = { error: 'not_found', error_description: 'no such batch' };
  for (const [token, body, want] of [
    [stranger, { chat_id: chat, delegation_id: id }, agent],
    [me, { chat_id: chat, delegation_id: id + 1000 }, agent],
    [me, { chat_id: 'ch_none', delegation_id: id }, agent],
  ]) {
    const r = await call('POST', '/v1/chat/delegation', { token, body });
    assert.equal(r.status, 404, r.text);
    assert.deepEqual(r.json, want);
  }
  for (const token of [stranger, me]) {
    const r = await call('POST', '/v1/chat/fleet', { token, body: { chat_id: chat, fleet_id: 1 } });
    assert.equal(r.status, 404, r.text);
    assert.deepEqual(r.json, batch);
  }
});
