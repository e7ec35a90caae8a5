// Runbooks over the real API: an administrator writes them in the console's
// group, a person starts them from the chat, and the fixture's model works
// through the steps. A run completes, waits for the person's answer and goes
// on with it, is stopped, refuses another step's tool, fails when the model
// gives up, and waits when a step never submits within its rounds. The
// history shows a conversation's runs with the form values they ran with.
//
// KUV_EMAIL/KUV_PASSWORD name the person (who may write and run runbooks),
// KUV_OTHER_EMAIL/KUV_OTHER_PASSWORD a person of another workspace.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { assertError, base, call } from './client.mjs';
import { signIn, stream } from './chatclient.mjs';

const ada = () => signIn(process.env.KUV_EMAIL, process.env.KUV_PASSWORD);
const stranger = () => signIn(process.env.KUV_OTHER_EMAIL, process.env.KUV_OTHER_PASSWORD);

const of = (frames, type) => frames.filter((f) => f.type === type);
const result = (frames) => frames.find((f) => f.type === 'result')?.message;
const closing = (frames, name) => frames.filter((f) => f.type === 'tool' && f.message.done && f.message.tool_name === name);
const output = (frame) => (typeof frame.message.output === 'string' ? JSON.parse(frame.message.output) :
  frame.message.output);

const clockStep = (title) => ({
  title,
  instructions: 'Read the clock.',
  tools: [{ name: 'current_time' }],
  skills: [],
  checks: [{ kind: 'tool_succeeded', tool: 'current_time', conditions: [] }],
  max_rounds: null,
});

async function save(token, body) {
  const res = await call('POST', '/v1/runbooks', { token, body: { goal: 'Look after the clock.', ...body } });
  assert.equal(res.status, 201, res.text);
  return res.json;
}

async function start(token, body) {
  const res = await stream('/v1/chat/runbook', token, body);
  assert.equal(res.status, 200, res.text);
  return res;
}

test('a runbook saved over HTTP runs to completed in a new chat', async () => {
  const me = await ada();
  const rb = await save(me, { name: 'Clock check', goal: 'Check the clock. Then report.', steps: [clockStep('Read the clock')] });
  assert.deepEqual(rb.steps.map((s) => s.position), [1]);

  const empty = await call('POST', '/v1/runbooks', { token: me, body: { name: 'Empty', goal: 'Nothing.', steps: [] } });
  assert.equal(empty.status, 400, empty.text);
  assert.equal(empty.json.error, 'invalid_request');
  assert.equal(empty.json.fields.steps, 'a runbook needs at least one step');
  const twice = await call('POST', '/v1/runbooks', {
    token: me, body: { name: 'Clock check', goal: 'Again.', steps: [clockStep('Read the clock')] },
  });
  assert.equal(twice.status, 409, twice.text);
  assert.equal(twice.json.fields.name, 'another runbook already has this name');

  const rows = await call('GET', '/v1/runbooks', { token: me });
  assert.equal(rows.status, 200, rows.text);
  const row = rows.json.find((r) => r.id === rb.id);
  assert.deepEqual([row.name, row.steps, row.model_name, row.status], ['Clock check', 1, '', 'active']);
  const form = await call('GET', '/v1/runbooks/form', { token: me });
  assert.equal(form.status, 200, form.text);
  assert.equal(form.json.runbook, null);
  const clock = form.json.tools.find((t) => t.name === 'current_time');
  assert.equal(clock.read_only, true);
  assert.ok(Array.isArray(clock.arguments) && Array.isArray(clock.answer_fields), JSON.stringify(clock));
  const edited = await call('GET', `/v1/runbooks/${rb.id}/form`, { token: me });
  assert.equal(edited.json.runbook.name, 'Clock check');
  const spare = await save(me, { name: 'Spare', steps: [clockStep('Read the clock')] });
  assert.equal((await call('DELETE', `/v1/runbooks/${spare.id}`, { token: me })).status, 204);
  assert.equal((await call('DELETE', `/v1/runbooks/${spare.id}`, { token: me })).status, 404);

  const choices = await call('GET', '/v1/chat/runbooks', { token: me });
  assert.equal(choices.status, 200, choices.text);
  const listed = choices.json.runbooks.find((c) => c.id === rb.id);
  assert.equal(listed.about, 'Check the clock.');
  assert.deepEqual(listed.asks_first, []);

  const run = await start(me, { runbook_id: rb.id });
  const frames = run.frames;
  assert.equal(frames[0].type, 'chat_created');
  assert.match(run.headers.get('x-kuv-run'), /^rr_/);
  assert.equal(of(frames, 'runbook_start')[0].message.from, 1);
  assert.deepEqual(of(frames, 'runbook_step').map((f) => f.message.status), ['running', 'done']);
  const end = of(frames, 'runbook_end')[0].message;
  assert.equal(end.status, 'completed');
  assert.equal(end.run, run.headers.get('x-kuv-run'));
  assert.equal(result(frames), 'Clock check is done: all 1 steps.\n\n1. Read the clock: The clock says noon.');
});

test('a step that asks waits for the person, who answers or stops it', async () => {
  const me = await ada();
  const rb = await save(me, {
    name: 'Pick a side',
    inputs: [{ key: 'side', label: 'Preferred side', type: 'text', required: false }],
    steps: [{ title: 'Then ask', instructions: 'Let the person choose.', tools: [], skills: [], checks: [] }],
  });
  const first = await start(me, { runbook_id: rb.id, inputs: { side: 'Left' } });
  const chat = first.frames[0].chat_id;
  const waiting = of(first.frames, 'runbook_step').at(-1).message;
  assert.equal(waiting.status, 'waiting');
  assert.equal(waiting.problem, 'Which side?');
  assert.deepEqual(waiting.options, ['Left', 'Right']);
  assert.equal(of(first.frames, 'runbook_end')[0].message.status, 'waiting');

  const again = await stream('/v1/chat/runbook', me, { runbook_id: rb.id, chat_id: chat });
  assert.equal(again.status, 409, again.text);
  assert.equal(again.json.error, 'runbook_waiting');
  assert.equal(again.json.fields.runbook,
    'Pick a side is waiting for your answer in this conversation. Answer it or stop it first.');

  const spaces = await stream('/v1/chat/runbook/answer', me, { chat_id: chat, answer: '   ' });
  assert.equal(spaces.status, 400, spaces.text);
  assert.equal(spaces.json.fields.answer, 'Choose an answer or write one.');
  const long = await stream('/v1/chat/runbook/answer', me, { chat_id: chat, answer: 'ä'.repeat(1001) });
  assert.equal(long.status, 400, long.text);
  assert.equal(long.json.fields.answer, 'An answer is at most 1000 characters.');
  const theirs = await stream('/v1/chat/runbook/answer', await stranger(), { chat_id: chat, answer: 'Left' });
  assertError(theirs, 404, 'not_found', 'resource not found');

  const answered = await stream('/v1/chat/runbook/answer', me, { chat_id: chat, answer: 'Left' });
  assert.equal(answered.status, 200, answered.text);
  assert.equal(of(answered.frames, 'runbook_start')[0].message.from, 1);
  assert.equal(of(answered.frames, 'runbook_end')[0].message.status, 'completed');
  assert.match(result(answered.frames), /1\. Then ask: The person chose Left\.$/);

  // Exactly 1000 characters are taken; then the run waits again and is stopped.
  const second = await start(me, { runbook_id: rb.id, chat_id: chat });
  assert.equal(of(second.frames, 'runbook_end')[0].message.status, 'waiting');
  const thousand = 'ä'.repeat(1000);
  const kept = await stream('/v1/chat/runbook/answer', me, { chat_id: chat, answer: thousand });
  assert.equal(kept.status, 200, kept.text);
  const third = await start(me, { runbook_id: rb.id, chat_id: chat });
  assert.equal(of(third.frames, 'runbook_end')[0].message.status, 'waiting');
  const stopped = await call('POST', '/v1/chat/runbook/stop', { token: me, body: { chat_id: chat } });
  assert.equal(stopped.status, 204, stopped.text);
  assertError(await call('POST', '/v1/chat/runbook/stop', { token: me, body: { chat_id: chat } }),
    404, 'not_found', 'resource not found');
  const history = await call('POST', '/v1/chat/history', { token: me, body: { chat_id: chat } });
  assert.equal(history.status, 200, history.text);
  assert.ok(history.text.includes('Pick a side was stopped at step 1 of 1.'), history.text);
  // Its runs as the history shows them, oldest first, each message of a run
  // naming the run and its step.
  const views = history.json.meta.runbooks;
  assert.deepEqual(views.map((v) => [v.name, v.status, v.step]),
    [['Pick a side', 'completed', 1], ['Pick a side', 'completed', 1], ['Pick a side', 'stopped', 1]]);
  assert.equal(views[0].id, first.headers.get('x-kuv-run'));
  assert.deepEqual(views[0].inputs, [{ label: 'Preferred side', value: 'Left' }]);
  assert.deepEqual(views[2].inputs, []);
  assert.deepEqual(views[0].steps.map((s) => [s.position, s.title, s.status, s.result]),
    [[1, 'Then ask', 'done', 'The person chose Left.']]);
  const words = history.json.messages.find((m) => m.content === 'Run the runbook "Pick a side".\nPreferred side: Left');
  assert.deepEqual(words?.runbook, { run: views[0].id, step: 0 }, history.text);
});

test('checks and rails: an early submission is refused, another step\'s tool is refused', async () => {
  const me = await ada();
  const rb = await save(me, {
    name: 'Rails',
    steps: [
      clockStep('Read the clock early'),
      { title: 'Then stray', instructions: 'Finish up.', tools: [], skills: [], checks: [] },
    ],
  });
  const run = await start(me, { runbook_id: rb.id });
  const submits = closing(run.frames, 'submit_step');
  const refused = output(submits[0]);
  assert.equal(refused.accepted, false);
  assert.equal(refused.missing.length, 1);
  assert.match(refused.missing[0], /has not been used in this step\.$/);
  assert.equal(refused.next, 'Carry on with this step until all of these hold, then call submit_step again.');
  const stray = closing(run.frames, 'current_time').at(-1);
  assert.equal(stray.message.status, 'failed');
  assert.equal(output(stray).error,
    'current_time is not one of this step\'s tools. This step may use: ask_person, cannot_continue, look_back, ' +
    'submit_step.');
  assert.equal(of(run.frames, 'runbook_end')[0].message.status, 'completed');
});

test('a step that gives up fails the run; one that never submits waits after its rounds', async () => {
  const me = await ada();
  const gives = await save(me, {
    name: 'Archive',
    steps: [{ title: 'Then give up', instructions: 'Open the archive.', tools: [], skills: [], checks: [] }],
  });
  const failed = await start(me, { runbook_id: gives.id });
  const end = of(failed.frames, 'runbook_end')[0].message;
  assert.equal(end.status, 'failed');
  assert.equal(end.text, 'Archive could not finish step 1 of 1, Then give up: The step has no access to the archive.');

  const wanders = await save(me, {
    name: 'Ponder',
    steps: [{ title: 'Then wander', instructions: 'Think.', tools: [], skills: [], checks: [], max_rounds: 2 }],
  });
  const waited = await start(me, { runbook_id: wanders.id });
  const last = of(waited.frames, 'runbook_step').at(-1).message;
  assert.equal(last.status, 'waiting');
  assert.equal(last.problem, 'It used all 2 of its rounds without finishing this step.');
});

test('a stopped turn ends the run stopped, without a result', async () => {
  const me = await ada();
  const rb = await save(me, {
    name: 'Slow one',
    steps: [{ title: 'Then slow', instructions: 'Wait.', tools: [], skills: [], checks: [] }],
  });
  let chat;
  const run = stream('/v1/chat/runbook', me, { runbook_id: rb.id }, {
    leaveAfter: (f) => {
      if (f.type === 'chat_created') chat = f.chat_id;
      return f.type === 'runbook_step';
    },
  });
  await run;
  const cancelled = await call('POST', '/v1/chat/cancel', { token: me, body: { chat_id: chat } });
  assert.equal(cancelled.status, 204, cancelled.text);
  // The run's frames from the start, once it has ended.
  let frames = [];
  for (let i = 0; i < 100; i++) {
    const again = await stream('/v1/chat/attach', me, { chat_id: chat, replay: true });
    frames = again.frames ?? [];
    if (frames.some((f) => f.type === 'runbook_end')) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  const end = of(frames, 'runbook_end')[0]?.message;
  assert.equal(end?.status, 'stopped', JSON.stringify(frames.map((f) => f.type)));
  assert.equal(end.text, 'Slow one was stopped at step 1 of 1.');
  assert.equal(result(frames), undefined);
});

test('a form value is refused inside a statement and taken as a parameter', async () => {
  const me = await ada();
  const scratch = mkdtempSync(join(tmpdir(), `kuv-runbook-${process.pid}-`));
  const made = join(scratch, 'orders.db');
  execFileSync('python3', ['-c', "import sqlite3, sys\ndb = sqlite3.connect(sys.argv[1])\n" +
    "db.execute('CREATE TABLE orders (ticket TEXT)')\ndb.commit()", made]);
  const form = new FormData();
  form.append('file', new Blob([readFileSync(made)], { type: 'application/vnd.sqlite3' }), 'orders.db');
  const kept = await fetch(`${base}/v1/tools/databases`, { method: 'POST', headers: { Authorization: `Bearer ${me}` },
    body: form });
  const file = await kept.json();
  rmSync(scratch, { recursive: true, force: true });
  assert.equal(kept.status, 201, JSON.stringify(file));
  const tool = await call('POST', '/v1/tools/custom', {
    token: me,
    body: { template: 'query', variant: 'sqlite', display_name: 'Orders', settings: { database: file.id, access: 'read' } },
  });
  assert.equal(tool.status, 201, tool.text);
  const runbook = (name, preset) => ({
    name,
    goal: 'Find the order.',
    inputs: [{ key: 'ticket', label: 'Ticket', type: 'text', required: true }],
    steps: [{ title: 'Find it', instructions: 'Look it up.', tools: [{ name: tool.json.name, preset }] }],
  });
  const embedded = await call('POST', '/v1/runbooks', {
    token: me, body: runbook('Embedded', { sql: "SELECT * FROM orders WHERE ticket = '{ticket}'" }),
  });
  assert.equal(embedded.status, 400, embedded.text);
  assert.equal(embedded.json.fields['steps.0.tools.0.preset.sql'],
    'a form value cannot be written into a statement; pass it as a parameter');
  const passed = await call('POST', '/v1/runbooks', {
    token: me, body: runbook('Passed', { sql: 'SELECT * FROM orders WHERE ticket = ?', params: ['{ticket}'] }),
  });
  assert.equal(passed.status, 201, passed.text);
});

// The last test leaves a run working; the server is killed under it.
test('a run is left working when the page goes away', async () => {
  const me = await ada();
  const rb = await save(me, {
    name: 'Slow two',
    steps: [{ title: 'Then slow', instructions: 'Wait.', tools: [], skills: [], checks: [] }],
  });
  const left = await stream('/v1/chat/runbook', me, { runbook_id: rb.id }, {
    leaveAfter: (f) => f.type === 'runbook_step',
  });
  assert.equal(left.status, 200);
  assert.equal(left.frames.at(-1).message.status, 'running');
});
