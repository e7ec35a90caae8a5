// A Gateway hands work to agents in the background over the real API, with
// the hub's WebSocket open as a page keeps it: the turn ends at once, the
// agent's chip counts its steps and tokens, and the Gateway comes back by
// itself with the result. Two agents that ask first show one card at a
// time; a running agent can be stopped once, by its own person only; and
// the script leaves one agent running for the server's shut-down.
//
// KUV_EMAIL/KUV_PASSWORD name the person, KUV_OTHER_EMAIL/KUV_OTHER_PASSWORD
// a person of another workspace.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { call } from './client.mjs';
import { chip, socket } from './hubclient.mjs';
import { signIn, stream } from './chatclient.mjs';

const ada = () => signIn(process.env.KUV_EMAIL, process.env.KUV_PASSWORD);
const stranger = () => signIn(process.env.KUV_OTHER_EMAIL, process.env.KUV_OTHER_PASSWORD);
const output = (frame) => (typeof frame.message.output === 'string' ? JSON.parse(frame.message.output) :
  frame.message.output);

// Starts a turn that hands the work over; the chat's id and the delegate
// calls' answers.
async function handOver(token, prompt) {
  const res = await stream('/v1/chat/stream', token, { prompt });
  assert.equal(res.status, 200, res.text);
  const chat = res.frames.find((f) => f.type === 'chat_created').chat_id;
  const answers = res.frames.filter((f) => f.type === 'tool' && f.message.done && f.message.tool_name === 'delegate')
    .map(output);
  assert.equal(res.frames.at(-1).message, 'The work goes on in the background.', JSON.stringify(res.frames));
  return { chat, answers };
}

test('the agent works in the background and the Gateway comes back with its result', async () => {
  const me = await ada();
  const s = await socket(me);
  const { chat, answers } = await handOver(me, 'What time is it? Ask the researcher in the background.');
  assert.equal(answers.length, 1);
  assert.deepEqual(Object.keys(answers[0]).sort(),
    ['agent', 'background', 'internal_id', 'internal_id_notice', 'message', 'success']);
  assert.equal(answers[0].agent, 'researcher');
  const id = answers[0].internal_id;

  const done = await s.next(chip(id, 'done'), 0, 'done chip');
  assert.equal(done.payload.chat_uid, chat);
  assert.equal(done.payload.name, 'Researcher');
  const running = s.messages.filter(chip(id, 'running')).map((m) => m.payload.progress ?? {});
  assert.ok(running.length > 0, 'a running chip came first');
  const steps = running.map((p) => p.step ?? 0);
  const tokens = running.map((p) => p.tokens ?? 0);
  assert.ok(Math.max(...steps) >= 1 && Math.max(...tokens) > 0, JSON.stringify(running));
  assert.deepEqual(steps, [...steps].sort((a, b) => a - b), 'steps only grow');
  assert.deepEqual(tokens, [...tokens].sort((a, b) => a - b), 'tokens only grow');

  s.ws.close();
});

test('two agents that ask first show one card at a time', async () => {
  const me = await ada();
  const s = await socket(me);
  const { answers } = await handOver(me, 'What time is it? Ask two careful ones in the background.');
  assert.equal(answers.length, 2);
  const [first, second] = answers.map((a) => a.internal_id);

  const card = await s.next((m) => m.type === 'card', 0, 'first card');
  // Both have parked; only one card is shown.
  await s.next(chip(first, 'waiting_approval'), 0, 'first waiting');
  await s.next(chip(second, 'waiting_approval'), 0, 'second waiting');
  assert.equal(s.messages.filter((m) => m.type === 'card').length, 1);

  // Nobody else can answer it.
  const theirs = await stream('/v1/chat/stream', await stranger(),
    { resume_token: card.payload.confirmation.token, resume_action: 'approved' });
  assert.equal(theirs.status, 410, theirs.text);

  const mark = s.messages.length;
  const approved = await stream('/v1/chat/stream', me,
    { resume_token: card.payload.confirmation.token, resume_action: 'approved' });
  assert.equal(approved.status, 200, approved.text);
  assert.equal(approved.frames.at(-1).type, 'confirm_resolved');
  const next = await s.next((m) => m.type === 'card', mark, 'second card');
  assert.notEqual(next.payload.confirmation.token, card.payload.confirmation.token);
  const again = await stream('/v1/chat/stream', me,
    { resume_token: next.payload.confirmation.token, resume_action: 'approved' });
  assert.equal(again.status, 200, again.text);
  await s.next(chip(first, 'done'), 0, 'first done');
  await s.next(chip(second, 'done'), 0, 'second done');
  s.ws.close();
});

test('a running agent is stopped once, by its own person', async () => {
  const me = await ada();
  const s = await socket(me);
  const { chat, answers } = await handOver(me, 'What time is it? Ask the sleeper in the background.');
  const id = answers[0].internal_id;
  await s.next(chip(id, 'running'), 0, 'running chip');

  const other = await call('POST', '/v1/chat/delegation/cancel', { token: await stranger(),
    body: { chat_id: chat, delegation_id: id } });
  assert.equal(other.status, 404, other.text);
  const batch = await call('POST', '/v1/chat/delegation/cancel', { token: me,
    body: { chat_id: chat, fleet_id: 99999 } });
  assert.equal(batch.status, 404, batch.text);

  const stopped = await call('POST', '/v1/chat/delegation/cancel', { token: me,
    body: { chat_id: chat, delegation_id: id } });
  assert.equal(stopped.status, 204, stopped.text);
  await s.next(chip(id, 'cancelled'), 0, 'cancelled chip');
  s.ws.close();
});

test('an agent left running for the shut-down', async () => {
  const me = await ada();
  const s = await socket(me);
  const { answers } = await handOver(me, 'What time is it? Ask the sleeper in the background, again.');
  await s.next(chip(answers[0].internal_id, 'running'), 0, 'running chip');
  s.ws.close();
});
