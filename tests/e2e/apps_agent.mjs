// The agent's app tools on `kuv personal`, the model being the vendor
// fixture's call script (it calls the tool its last user message names, and
// answers that call's result as its text): an app made over HTTP is built
// in its own conversation (a kind of thing, a run, refused writes and edits,
// its logs, requests to its routes), opened through the door, published,
// and used in a plain chat through the apps tool and app_data, the record
// its action made read back through the door of the published build.
//
// KUV_VENDOR_URL is an Anthropic-speaking vendor fixture that lists the
// model claude-call.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { before, test } from 'node:test';
import { base, call } from './client.mjs';
import { stream } from './chatclient.mjs';
import { madeApp, owner, until } from './appsclient.mjs';

const blueprint = JSON.parse(readFileSync(new URL('../../app-templates/blueprints/kind/blueprint.json', import.meta.url)));
const shared = {};
const api = (method, path, body) => call(method, path, { token: shared.token, body });
const door = (path) => fetch(base + path, { redirect: 'manual' });

// One turn in the conversation (a new one when `chat` is not given) in
// which the model calls `name` with `args`: the call's done frame and the
// result the model was given, as it answered it.
async function use(chat, name, args) {
  const body = { prompt: `Please do this. ${JSON.stringify({ name, arguments: args })}` };
  if (chat) body.chat_id = chat;
  const turn = await stream('/v1/chat/stream', shared.token, body);
  assert.equal(turn.status, 200, turn.text);
  const seen = JSON.stringify(turn.frames);
  const done = turn.frames.filter((f) => f.type === 'tool' && f.message.done);
  assert.ok(done.length > 0, seen);
  const answer = turn.frames.at(-1);
  assert.equal(answer.type, 'result', seen);
  return { frame: done.at(-1).message, said: answer.message, chat: turn.frames.find((f) => f.chat_id)?.chat_id ?? chat };
}

// The same, for a call whose answer is JSON.
async function answered(chat, name, args) {
  const used = await use(chat, name, args);
  assert.equal(used.frame.status, 'completed', JSON.stringify(used.frame));
  let json;
  assert.doesNotThrow(() => (json = JSON.parse(used.said)), used.said);
  return json;
}

// The same, for a call that is refused pointing to `topic`: the refusal.
async function refused(chat, name, args, topic) {
  const used = await use(chat, name, args);
  let json;
  assert.doesNotThrow(() => (json = JSON.parse(used.said)), used.said);
  assert.equal(json.success, false, used.said);
  assert.ok(json.error.endsWith(`How to do it: tool_guide with topic_id ${topic}.`), used.said);
  return json.error;
}

before(async () => {
  const { token, models } = await owner('anthropic', process.env.KUV_VENDOR_URL, ['claude-call']);
  shared.token = token;
  const agents = await api('GET', '/v1/agents');
  const gateway = agents.json.find((a) => a.key === 'default');
  const saved = await api('PUT', `/v1/agents/${gateway.id}`, { ...gateway, model_id: models['claude-call'] });
  assert.equal(saved.status, 200, saved.text);
  shared.app = await madeApp(token, {
    name: 'Field notes', description: 'Notes the team takes in the field.', database: 'sqlite',
    plan: '## What it is for\nNotes of the team.' });
});

test('the agent builds the app in its conversation', async () => {
  const chat = shared.app.chat_id;
  const overview = await answered(chat, 'app_overview', {});
  assert.deepEqual(overview.versions, [], JSON.stringify(overview));
  assert.ok(!overview.kinds.some((k) => k.name === 'notes'), JSON.stringify(overview));

  const kind = await answered(chat, 'app_new_kind', {
    name: 'notes', one: 'note', label: 'Notes', label_one: 'Note', icon: blueprint.icons[0],
    fields: [{ name: 'title', label: 'Title', type: 'text', required: true }] });
  assert.ok(kind.made.includes('server/internal/app/notes.go'), JSON.stringify(kind));

  const ran = await answered(chat, 'app_run', {});
  assert.equal(ran.running, true, JSON.stringify(ran));

  // A server file that reaches outside the app, and an edit made without
  // the file's fresh hash: neither lands.
  const broken = await refused(chat, 'app_write_file',
    { path: 'server/internal/app/outside.go', content: 'package app\n\nimport "os/exec"\n' }, 'app_write_file/rules');
  assert.match(broken, /server\/internal\/app\/outside\.go:3/);
  await refused(chat, 'app_edit_file',
    { path: 'server/internal/app/notes.go', find: 'package app', replace: 'package app ', expect_hash: 'stale' },
    'app_edit_file/no-match');
  const files = await answered(chat, 'app_files', { folder: 'server/internal/app' });
  assert.ok(!files.files.includes('server/internal/app/outside.go'), JSON.stringify(files));

  const logs = await answered(chat, 'app_logs', { lines: 20 });
  assert.equal(typeof logs.server, 'string', JSON.stringify(logs));
  assert.equal(typeof logs.build, 'string', JSON.stringify(logs));

  const added = await answered(chat, 'app_call', { method: 'POST', path: '/api/notes', body: { title: 'First note' } });
  assert.equal(added.status, 201, JSON.stringify(added));
  await refused(chat, 'app_call', { method: 'POST', path: '/api/kuv/actions', body: {} }, 'app_call/overview');
});

test('the person opens the app through the door and the record is there', async () => {
  const opened = await api('POST', `/v1/artifacts/${shared.app.id}/develop/open`);
  assert.equal(opened.status, 200, opened.text);
  const notes = await door(`${opened.json.address}api/notes`);
  const text = await notes.text();
  assert.equal(notes.status, 200, text);
  assert.ok(text.includes('"First note"'), text);

  const published = await api('POST', `/v1/artifacts/${shared.app.id}/publish`, { words: 'Notes.' });
  assert.equal(published.status, 200, published.text);
  assert.equal(published.json.published, 1);
  // The published build starts after the answer; what it can do is read
  // from it once it runs.
  await until('the published build runs', async () => {
    const b = await api('GET', `/v1/artifacts/${shared.app.id}`);
    assert.notEqual(b.json.state?.status, 'failed', b.text);
    return b.json.state?.status === 'running';
  }, 90);
});

test('in a plain chat the agent finds the app, calls its action and reads the record back', async () => {
  const handle = shared.app.handle;
  const action = `app_${handle}__add_note`;
  const first = await use(undefined, 'apps', { operation: 'apps' });
  const chat = first.chat;
  assert.ok(chat && chat !== shared.app.chat_id, JSON.stringify(first));
  const listed = JSON.parse(first.said);
  assert.deepEqual(listed.apps.map((a) => [a.app, a.handle]), [['Field notes', handle]], first.said);

  const groups = await answered(chat, 'apps', { operation: 'groups', app: handle });
  assert.ok(groups.groups.some((g) => g.group === 'Notes'), JSON.stringify(groups));
  const actions = await answered(chat, 'apps', { operation: 'actions', app: 'Field notes', group: 'Notes' });
  assert.ok(actions.actions.some((a) => a.tool === action), JSON.stringify(actions));
  const described = await answered(chat, 'apps', { operation: 'describe', tool: action });
  assert.ok('title' in described.arguments.properties, JSON.stringify(described));

  // The app's answer reaches the agent: the record it kept, or what is
  // wrong with the input, field by field.
  const kept = await answered(chat, 'apps', { operation: 'call', tool: action, arguments: { title: 'From the chat' } });
  assert.equal(kept.title, 'From the chat', JSON.stringify(kept));
  assert.ok(kept.id > 0, JSON.stringify(kept));
  const empty = await use(chat, 'apps', { operation: 'call', tool: action, arguments: { title: ' ' } });
  assert.deepEqual(JSON.parse(empty.said), { error: 'title give its title', success: false }, empty.said);

  const read = await answered(chat, 'app_data',
    { app: handle, sql: 'SELECT title FROM notes WHERE title = ?', params: ['From the chat'] });
  assert.deepEqual(read.rows, [['From the chat']], JSON.stringify(read));

  const opened = await api('POST', `/v1/artifacts/${shared.app.id}/open`);
  assert.equal(opened.status, 200, opened.text);
  const notes = await door(`${opened.json.address}api/notes`);
  const text = await notes.text();
  assert.equal(notes.status, 200, text);
  assert.ok(text.includes('"From the chat"'), text);
});
