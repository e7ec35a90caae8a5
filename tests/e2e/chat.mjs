// A person chats with the workspace's agent over the real API: the model
// calls the clock, which asks the person first; the stream ends on the
// approval card, the page comes back to the run, the person approves and
// reads the answer and the history. A second person of the same workspace
// can neither see the conversation nor answer its card.
//
// KUV_EMAIL/KUV_PASSWORD and KUV_OTHER_EMAIL/KUV_OTHER_PASSWORD name the two.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { assertError, call } from './client.mjs';
import { assertNumbered, indexOf, signIn, stream } from './chatclient.mjs';

const ada = () => signIn(process.env.KUV_EMAIL, process.env.KUV_PASSWORD);
const bob = () => signIn(process.env.KUV_OTHER_EMAIL, process.env.KUV_OTHER_PASSWORD);

test('a turn asks for approval, is followed again, approved once, and reads back', async () => {
  const [me, other] = await Promise.all([ada(), bob()]);

  const first = await stream('/v1/chat/stream', me, { prompt: 'What time is it?', timezone: 'Europe/Vienna' });
  assert.equal(first.status, 200, first.text);
  assert.equal(first.headers.get('content-type'), 'text/event-stream');
  assert.equal(first.headers.get('cache-control'), 'no-cache, no-transform');
  assert.equal(first.headers.get('x-accel-buffering'), 'no');
  const run = first.headers.get('x-kuv-run');
  assert.match(run, /^run_/);
  const [created, ...frames] = first.frames;
  assert.equal(created.type, 'chat_created');
  assert.equal(created.final, false);
  const chat = created.chat_id;
  assert.match(chat, /^ch_/);
  assertNumbered(frames, 0);
  const card = frames.at(-1);
  assert.equal(card.type, 'confirm_request', JSON.stringify(frames));
  assert.equal(card.final, true);
  const token = card.message.token;
  assert.match(token, /^kuv_cf_/);

  // Coming back after any frame gives exactly the frames after it.
  for (const seen of frames.slice(0, -1)) {
    const rest = await stream('/v1/chat/attach', me, { chat_id: chat, run, after: indexOf(seen) });
    assert.equal(rest.status, 200);
    assert.deepEqual(rest.frames, frames.slice(indexOf(seen) + 1));
  }
  assert.deepEqual((await stream('/v1/chat/attach', me, { chat_id: chat, replay: true })).frames, frames);
  assert.equal((await call('POST', '/v1/chat/attach', { token: me, body: { chat_id: chat } })).status, 204);
  assertError(await call('POST', '/v1/chat/attach', { token: me, body: {} }), 400, 'invalid_request',
    'chat_id is required');

  // The other person sees nothing of it and cannot answer the card.
  assert.equal((await call('POST', '/v1/chat/attach', { token: other, body: { chat_id: chat, replay: true } })).status,
    204);
  const foreign = await call('POST', '/v1/chat/history', { token: other, body: { chat_id: chat } });
  assert.equal(foreign.status, 200);
  assert.deepEqual(foreign.json.messages, []);
  assert.equal(foreign.json.meta.approval_mode, 'manual');
  const stolen = await stream('/v1/chat/stream', other, { resume_token: token, resume_action: 'approved' });
  assertError(stolen, 410, 'invalid_token', 'this request is no longer awaiting a decision');
  assertError(await stream('/v1/chat/stream', me, { resume_token: token, resume_action: 'Approved' }), 400,
    'invalid_request', 'resume_action must be approved or rejected');

  // The history shows the waiting card with the same token.
  const waiting = await call('POST', '/v1/chat/history', { token: me, body: { chat_id: chat } });
  assert.equal(waiting.status, 200, waiting.text);
  assert.equal(waiting.json.meta.live_run, undefined);
  const shown = waiting.json.messages.at(-1);
  assert.equal(shown.role, 'confirm');
  assert.equal(shown.confirmation.token, token);
  assert.equal(shown.confirmation.status, 'pending');
  assert.equal(waiting.json.messages[0].role, 'user');
  assert.equal(waiting.json.messages[0].content, 'What time is it?');

  const resumed = await stream('/v1/chat/stream', me, { resume_token: token, resume_action: 'approved' });
  assert.equal(resumed.status, 200, resumed.text);
  assert.equal(resumed.headers.get('x-kuv-run'), null, 'a resumed turn names no run');
  assertNumbered(resumed.frames, 0);
  assert.equal(resumed.frames[0].type, 'confirm_resolved');
  assert.deepEqual(resumed.frames[0].message, { token, status: 'approved' });
  const clock = resumed.frames.find((f) => f.type === 'tool' && f.message.done);
  assert.equal(clock.message.tool_name, 'current_time');
  assert.equal(clock.message.status, 'completed');
  const answer = resumed.frames.at(-1);
  assert.equal(answer.type, 'result');
  assert.equal(answer.final, true);
  assert.equal(answer.message, 'It is noon.');
  assertError(await stream('/v1/chat/stream', me, { resume_token: token, resume_action: 'approved' }), 410,
    'invalid_token', 'this request is no longer awaiting a decision');

  const after = await call('POST', '/v1/chat/history', { token: me, body: { chat_id: chat } });
  assert.equal(after.status, 200, after.text);
  assert.equal(after.json.meta.more, false);
  assert.ok(after.json.meta.accepts.file_types.includes('txt'));
  assert.equal(after.json.meta.accepts.max_bytes, 52428800);
  const messages = after.json.messages;
  assert.equal(messages.at(-1).role, 'assistant');
  assert.equal(messages.at(-1).content, 'It is noon.');
  assert.ok(!messages.some((m) => m.role === 'confirm'), 'the answered card is gone');
  const call_ = messages.flatMap((m) => m.tools ?? []).find((t) => t.name === 'current_time');
  assert.ok(call_, JSON.stringify(messages));
  assert.equal(call_.requested_approval, true);
  assert.match(call_.id, /^[1-9][0-9]*$/);

  const detail = await call('POST', '/v1/chat/tool-call', { token: me, body: { id: ` ${call_.id} ` } });
  assert.equal(detail.status, 200, detail.text);
  assert.equal(detail.json.name, 'current_time');
  assert.equal(detail.json.status, 'completed');
  for (const id of ['0', '-1', 'abc']) {
    const bad = await call('POST', '/v1/chat/tool-call', { token: me, body: { id } });
    assert.equal(bad.status, 400);
    assert.deepEqual(bad.json.fields, { id: 'which tool call?' });
  }
  // The other person holds no "chats:see_tools".
  assert.equal((await call('POST', '/v1/chat/tool-call', { token: other, body: { id: call_.id } })).status, 403);
});

test('the small turn routes answer as a chat page expects', async () => {
  const [me, other] = await Promise.all([ada(), bob()]);
  assertError(await stream('/v1/chat/stream', me, { prompt: '' }), 400, 'invalid_request', 'prompt is required');
  const files = Array.from({ length: 11 }, (_, i) => `at_${i}`);
  assertError(await stream('/v1/chat/stream', me, { prompt: 'x', files }), 400, 'too_many_files',
    'send at most 10 files with one message');
  assertError(await stream('/v1/chat/stream', me, { prompt: 'x', files: ['at_nothing'] }), 400, 'unknown_file',
    'one of those files is not available; upload it again');

  const turn = await stream('/v1/chat/stream', me, { prompt: 'What time is it now?' });
  const chat = turn.frames[0].chat_id;
  assertError(await stream('/v1/chat/stream', other, { prompt: 'hello', chat_id: chat }), 404, 'not_found',
    'resource not found');
  assertError(await call('POST', '/v1/chat/say', { token: me, body: { chat_id: chat, text: '  ' } }), 400, 'empty',
    'there is nothing to say');
  assertError(await call('POST', '/v1/chat/say', { token: me, body: { chat_id: chat, text: 'more' } }), 409,
    'not_running', 'this conversation is not answering');
  assert.equal((await call('POST', '/v1/chat/cancel', { token: other, body: { chat_id: chat } })).status, 204);
  assertError(await call('POST', '/v1/chat/approval-mode', { token: me, body: { chat_id: chat, mode: 'Auto' } }), 400,
    'invalid_request', 'mode must be manual or auto');
  assertError(await call('POST', '/v1/chat/approval-mode', { token: other, body: { chat_id: chat, mode: 'auto' } }),
    404, 'not_found', 'no such conversation');
  const auto = await call('POST', '/v1/chat/approval-mode', { token: me, body: { chat_id: chat, mode: 'auto' } });
  assert.deepEqual(auto.json, { mode: 'auto' });

  // Rejecting the waiting card ends the turn without the clock.
  const token = turn.frames.at(-1).message.token;
  const rejected = await stream('/v1/chat/stream', me, { resume_token: token, resume_action: 'rejected' });
  assert.equal(rejected.status, 200, rejected.text);
  assert.deepEqual(rejected.frames[0].message, { token, status: 'rejected' });
  assert.equal(rejected.frames.at(-1).final, true);

  // With the conversation approving by itself, the next turn asks nothing.
  const auto_ = await stream('/v1/chat/stream', me, { prompt: 'And now?', chat_id: chat });
  assert.equal(auto_.status, 200, auto_.text);
  assert.ok(!auto_.frames.some((f) => f.type === 'chat_created'));
  assert.ok(!auto_.frames.some((f) => f.type === 'confirm_request'), JSON.stringify(auto_.frames));
  assert.equal(auto_.frames.at(-1).message, 'It is noon.');
});

test('the conversation list: create, rename, colour, pin, search, seen, delete', async () => {
  const [me, other] = await Promise.all([ada(), bob()]);
  const made = await call('POST', '/v1/chat/chats/create', { token: me });
  assert.equal(made.status, 201, made.text);
  const id = made.json.id;
  assert.match(id, /^ch_/);
  const titled = await call('POST', '/v1/chat/chats/create', { token: me, body: { title: 'Quarterly numbers' } });
  assert.equal(titled.status, 201);

  const list = await call('GET', '/v1/chat/chats', { token: me });
  assert.equal(list.status, 200, list.text);
  assert.equal(list.json.can_delete, true);
  assert.deepEqual(list.json.pinned_apps, []);
  const untitled = list.json.chats.find((c) => c.id === id);
  assert.deepEqual(
    [untitled.title, untitled.title_color, untitled.last_message_at, untitled.working, untitled.unseen],
    [null, null, null, false, false]);
  assert.deepEqual((await call('GET', '/v1/chat/chats', { token: other })).json.chats, []);

  const update = (token, uid, body) => call('POST', `/v1/chat/chats/update/${uid}`, { token, body });
  assert.equal((await update(me, id, { title: 'Budget plans', is_pinned: true, title_color: 'teal' })).status, 204);
  const colour = await update(me, id, { title_color: 'Teal' });
  assert.equal(colour.status, 400);
  assert.deepEqual(colour.json.fields, { title_color: 'That is not one of the colours a title can have.' });
  assert.equal((await update(me, id, { title: null })).status, 204);
  assertError(await update(other, id, { title: 'mine now' }), 404, 'not_found', 'resource not found');
  const pinned = (await call('GET', '/v1/chat/chats', { token: me })).json.chats[0];
  assert.deepEqual([pinned.id, pinned.title, pinned.title_color, pinned.is_pinned], [id, 'Budget plans', 'teal', true]);

  for (const q of ['budget', 'BUDG', '+budget* "plans" -(x)', 'a b']) {
    const found = await call('GET', `/v1/chat/chats?q=${encodeURIComponent(q)}&limit=abc`, { token: me });
    assert.equal(found.status, 200, `${q}: ${found.text}`);
    assert.ok(found.json.chats.some((c) => c.id === id), q);
  }
  const none = await call('GET', `/v1/chat/chats?q=${encodeURIComponent('zebra%_\\')}`, { token: me });
  assert.deepEqual(none.json.chats, []);

  assert.equal((await call('POST', `/v1/chat/chats/seen/${id}`, { token: me })).status, 204);
  assertError(await call('POST', `/v1/chat/chats/seen/${id}`, { token: other }), 404, 'not_found',
    'resource not found');
  assert.equal((await call('POST', `/v1/chat/chats/delete/${id}`, { token: other })).status, 403,
    'the other person may not delete chats at all');
  assert.equal((await call('POST', `/v1/chat/chats/delete/${id}`, { token: me })).status, 204);
  assert.ok(!(await call('GET', '/v1/chat/chats', { token: me })).json.chats.some((c) => c.id === id));
});

test("a person who may not see tools follows a turn's tools without their inputs and outputs", async () => {
  const [me, other] = await Promise.all([ada(), bob()]);
  const toolFrames = (frames) => frames.filter((f) => f.type === 'tool' || f.type === 'tool_preparing');
  const turnOf = async (token) => {
    const first = await stream('/v1/chat/stream', token, { prompt: 'What time is it?' });
    assert.equal(first.status, 200, first.text);
    const card = first.frames.at(-1);
    assert.equal(card.type, 'confirm_request', JSON.stringify(first.frames));
    const resumed = await stream('/v1/chat/stream', token, { resume_token: card.message.token, resume_action: 'approved' });
    assert.equal(resumed.status, 200, resumed.text);
    const chat = first.frames[0].chat_id;
    const replay = await stream('/v1/chat/attach', token, { chat_id: chat, replay: true });
    return [...first.frames, ...resumed.frames, ...replay.frames];
  };

  const seen = toolFrames(await turnOf(me));
  assert.ok(seen.some((f) => f.message.done && 'output' in f.message), JSON.stringify(seen));

  const hidden = toolFrames(await turnOf(other));
  const clock = hidden.find((f) => f.type === 'tool' && f.message.done);
  assert.ok(clock, 'the frame that says the tool worked stays');
  assert.equal(clock.message.tool_name, 'current_time');
  for (const f of hidden) {
    for (const key of ['input', 'output', 'id']) assert.ok(!(key in f.message), `${key} reached: ${JSON.stringify(f)}`);
  }
});
