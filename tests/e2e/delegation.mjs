// A Gateway hands a task to another agent of its workspace over the real
// API: inline in "continue" mode (the agent's work streams as an agent's,
// then the Gateway answers), in "terminal" mode (the agent's answer is the
// turn's), and with an agent whose tool asks first: the turn parks, a person
// of another workspace cannot answer the card, approving lets the agent
// finish and the Gateway go on, declining closes the delegation and no
// second approval is raised in that turn.
//
// KUV_EMAIL/KUV_PASSWORD name the person, KUV_OTHER_EMAIL/KUV_OTHER_PASSWORD
// a person of another workspace.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { assertError } from './client.mjs';
import { signIn, stream } from './chatclient.mjs';

const ada = () => signIn(process.env.KUV_EMAIL, process.env.KUV_PASSWORD);
const stranger = () => signIn(process.env.KUV_OTHER_EMAIL, process.env.KUV_OTHER_PASSWORD);

const types = (frames) => frames.map((f) => f.type);
const output = (frame) => (typeof frame.message.output === 'string' ? JSON.parse(frame.message.output) :
  frame.message.output);
const closing = (frames, name) => frames.filter((f) => f.type === 'tool' && f.message.done && f.message.tool_name === name);
const result = (frames) => frames.find((f) => f.type === 'result')?.message;

async function ask(token, prompt) {
  const res = await stream('/v1/chat/stream', token, { prompt });
  assert.equal(res.status, 200, res.text);
  return res.frames.filter((f) => f.type !== 'chat_created');
}

// The agent's frames between agent_start and agent_end.
function agentWork(frames) {
  const start = frames.findIndex((f) => f.type === 'agent_start');
  const end = frames.findIndex((f) => f.type === 'agent_end');
  assert.ok(start >= 0 && end > start, JSON.stringify(types(frames)));
  return frames.slice(start + 1, end);
}

test('continue: the agent works inside the turn and the Gateway answers', async () => {
  const frames = await ask(await ada(), 'What time is it?');
  const start = frames.find((f) => f.type === 'agent_start');
  assert.deepEqual(start.message, { agent: 'researcher', name: 'Researcher', mode: 'continue' });
  const work = agentWork(frames);
  const preparing = work.find((f) => f.type === 'tool_preparing');
  assert.equal(preparing.message.tool_name, 'current_time');
  assert.equal(preparing.is_agent, true);
  const clock = closing(work, 'current_time');
  assert.equal(clock.length, 1);
  assert.equal(clock[0].is_agent, true);
  assert.equal(clock[0].message.status, 'completed');
  assert.ok(work.every((f) => f.type !== 'delta'), 'the agent speaks through its result only');

  const [delegate] = closing(frames, 'delegate');
  assert.equal(delegate.message.status, 'completed');
  assert.equal(delegate.is_agent, undefined);
  assert.deepEqual(output(delegate), { agent: 'researcher', result: 'The clock says noon.', success: true });
  assert.ok(frames.indexOf(delegate) > frames.findIndex((f) => f.type === 'agent_end'));
  assert.equal(result(frames), 'The researcher says noon.');
});

test('terminal: the agent answers the person and the step\'s other call is not carried out', async () => {
  const frames = await ask(await ada(), 'What time is it? Let the researcher answer, terminal.');
  assert.equal(frames.find((f) => f.type === 'agent_start').message.mode, 'terminal');
  assert.equal(result(frames), 'The clock says noon.');
  assert.deepEqual(closing(frames, 'current_time').map((f) => f.is_agent), [true],
    'only the agent\'s clock ran');
});

// Starts a turn whose agent parks on the clock; the card's token.
async function parked(token) {
  const frames = await ask(token, 'What time is it? Ask the careful one.');
  assert.equal(frames.at(-1).type, 'confirm_request', JSON.stringify(types(frames)));
  assert.ok(!types(frames).includes('agent_end'), 'the agent has not ended');
  assert.deepEqual(closing(frames, 'delegate'), [], 'the delegate call waits');
  return frames.at(-1).message.token;
}

test('an approved agent finishes its work and the Gateway goes on', async () => {
  const me = await ada();
  const card = await parked(me);

  const stolen = await stream('/v1/chat/stream', await stranger(), { resume_token: card, resume_action: 'approved' });
  assertError(stolen, 410, 'invalid_token', 'this request is no longer awaiting a decision');

  const resumed = await stream('/v1/chat/stream', me, { resume_token: card, resume_action: 'approved' });
  assert.equal(resumed.status, 200, resumed.text);
  const frames = resumed.frames;
  const resolved = frames.find((f) => f.type === 'confirm_resolved');
  assert.deepEqual(resolved.message, { token: card, status: 'approved' });
  const start = frames.findIndex((f) => f.type === 'agent_start');
  assert.equal(frames[start].message.agent, 'careful');
  const [clock] = closing(frames, 'current_time');
  assert.equal(clock.message.status, 'completed');
  assert.ok(frames.indexOf(clock) > start && frames.indexOf(clock) > frames.indexOf(resolved));
  const end = frames.findIndex((f) => f.type === 'agent_end');
  assert.ok(end > frames.indexOf(clock));
  const [delegate] = closing(frames, 'delegate');
  assert.deepEqual(output(delegate), { agent: 'careful', result: 'The clock says noon.', success: true });
  assert.ok(frames.indexOf(delegate) > end);
  assert.equal(result(frames), 'The researcher says noon.');
});

test('a declined agent is closed as rejected and no other approval is raised', async () => {
  const me = await ada();
  const card = await parked(me);
  const resumed = await stream('/v1/chat/stream', me, { resume_token: card, resume_action: 'rejected' });
  assert.equal(resumed.status, 200, resumed.text);
  const frames = resumed.frames;
  assert.equal(frames.find((f) => f.type === 'confirm_resolved').message.status, 'rejected');
  const [parkedCall, again] = closing(frames, 'current_time');
  assert.equal(parkedCall.message.status, 'rejected');
  const [delegate] = closing(frames, 'delegate');
  assert.equal(delegate.message.status, 'completed');
  assert.deepEqual(output(delegate), { agent: 'careful', rejected: true, result: '', success: false });
  assert.equal(again.message.status, 'rejected');
  assert.match(output(again).error, /^The person just declined an action, so you cannot raise another approval/);
  assert.ok(!types(frames).includes('confirm_request'));
  assert.equal(result(frames), 'Understood, I will not look at the clock.');
});
