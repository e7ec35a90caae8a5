// An administrator makes custom tools over the real API and the
// workspace's agent uses them in a chat: a SQLite file made here is
// uploaded, kept, queried in a turn, downloaded as a copy Python's sqlite3
// reads, and goes with its tool; a MariaDB tool keeps its password sealed,
// never answers it, keeps it through an edit that leaves it blank and takes
// a new one; an HTTP API tool sends its token and never answers it; a
// published calendar link is read in a turn and refuses a change before
// any card.
//
// KUV_EMAIL/KUV_PASSWORD sign in; KUV_DB_HOST, KUV_DB_PORT, KUV_DB_NAME,
// KUV_DB_USER and KUV_DB_PASSWORD name a MariaDB database with a table
// fruit(name); KUV_API_URL is an API whose GET /fruit answers the fruit
// to the bearer KUV_API_TOKEN; KUV_ICAL_URL is a published calendar
// holding a weekly "Standup" at 08:00 UTC and a "Review" on 7 May 2031 at
// 14:00 UTC in the week of 5 May 2031, and KUV_CALENDAR_MODEL the id of the
// model that reads that week with a calendar tool and then adds to it;
// KUV_SCRATCH is a folder the script may write in.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { assertError, base, call } from './client.mjs';
import { agentUses, signIn, stream } from './chatclient.mjs';

const env = process.env;
const scratch = env.KUV_SCRATCH;
assert.ok(scratch, 'KUV_SCRATCH names a folder to write in');

// Runs Python's sqlite3 on a file: `code` sees it as `db`.
function python(path, code) {
  return execFileSync('python3', ['-c', `import sqlite3, sys\ndb = sqlite3.connect(sys.argv[1])\n${code}`, path], {
    encoding: 'utf8',
  }).trim();
}

// A chat turn that names the tool; the done tool frame and the answer.
async function ask(token, toolName) {
  const turn = await stream('/v1/chat/stream', token, { prompt: `Which fruit do we have? Ask ${toolName}.` });
  assert.equal(turn.status, 200, turn.text);
  const frame = turn.frames.find((f) => f.type === 'tool' && f.message.done);
  assert.ok(frame, JSON.stringify(turn.frames));
  assert.equal(frame.message.tool_name, toolName);
  return { frame: frame.message, answer: turn.frames.at(-1) };
}

// Calls as the person, keeping the text of every answer to look for a
// secret in.
function recording(token) {
  const answers = [];
  const api = async (method, path, body) => {
    const res = await call(method, path, { token, body });
    answers.push(res.text);
    return res;
  };
  // A custom tool of the template's variant, shown as `name`.
  const create = (template, variant, name, settings) =>
    api('POST', '/v1/tools/custom', { template, variant, display_name: name, settings });
  return { answers, api, create };
}

test('a SQLite file is kept, queried in a turn, copied out and goes with its tool', async () => {
  const token = await signIn(env.KUV_EMAIL, env.KUV_PASSWORD);
  const made = join(scratch, 'fruit.db');
  python(made, "db.execute('CREATE TABLE fruit (name TEXT)')\ndb.executemany('INSERT INTO fruit VALUES (?)', [('pear',), ('apple',)])\ndb.commit()");

  const form = new FormData();
  form.append('file', new Blob([readFileSync(made)], { type: 'application/vnd.sqlite3' }), 'fruit.db');
  const kept = await fetch(`${base}/v1/tools/databases`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}` },
    body: form,
  });
  const file = await kept.json();
  assert.equal(kept.status, 201, JSON.stringify(file));
  assert.match(file.id, /^at_[A-Za-z0-9_-]{22}$/);
  assert.equal(file.name, 'fruit.db');

  const created = await call('POST', '/v1/tools/custom', {
    token,
    body: {
      template: 'query',
      variant: 'sqlite',
      display_name: 'Fruit file',
      settings: { database: file.id, access: 'read' },
    },
  });
  assert.equal(created.status, 201, created.text);
  const tool = created.json;
  assert.match(tool.name, /^query_/);
  assert.equal(tool.kind, 'custom');
  assert.equal(tool.source, 'Custom');

  const detail = await call('GET', `/v1/tools/${tool.id}`, { token });
  assert.equal(detail.status, 200, detail.text);
  assert.equal(detail.json.variant, 'sqlite');
  assert.equal(detail.json.settings.database, file.id);
  assert.equal(detail.json.settings.access, 'read');
  assert.ok(detail.json.sections.length > 0);

  await agentUses(token, [tool.name]);
  const { frame, answer } = await ask(token, tool.name);
  assert.equal(frame.status, 'completed', JSON.stringify(frame));
  assert.deepEqual(frame.output.rows, [['apple'], ['pear']]);
  assert.equal(answer.type, 'result');
  assert.equal(answer.message, 'Apple and pear.');

  const copy = await fetch(`${base}/v1/tools/databases/${file.id}`, { headers: { Authorization: `Bearer ${token}` } });
  assert.equal(copy.status, 200);
  assert.equal(copy.headers.get('content-type'), 'application/vnd.sqlite3');
  assert.equal(copy.headers.get('content-disposition'), 'attachment; filename="database.db"');
  const downloaded = join(scratch, 'copy.db');
  writeFileSync(downloaded, Buffer.from(await copy.arrayBuffer()));
  assert.equal(python(downloaded, "print(db.execute('PRAGMA integrity_check').fetchone()[0])"), 'ok');
  assert.equal(python(downloaded, "print(','.join(r[0] for r in db.execute('SELECT name FROM fruit ORDER BY name')))"),
    'apple,pear');

  assert.equal((await call('DELETE', `/v1/tools/${tool.id}`, { token })).status, 204);
  assertError(await call('GET', `/v1/tools/databases/${file.id}`, { token }), 404, 'not_found',
    'there is no such database here');
  assert.equal((await call('GET', `/v1/tools/${tool.id}`, { token })).status, 404);
});

test('a MariaDB tool keeps its password sealed, through edits, and never answers it', async () => {
  const token = await signIn(env.KUV_EMAIL, env.KUV_PASSWORD);
  const password = env.KUV_DB_PASSWORD;
  const settings = (over = {}) => ({
    host: env.KUV_DB_HOST,
    port: env.KUV_DB_PORT,
    database: env.KUV_DB_NAME,
    username: env.KUV_DB_USER,
    password,
    access: 'read',
    ...over,
  });
  const { answers, api, create } = recording(token);

  const refused = await create('query', 'mysql', 'Shop', settings({ port: '1' }));
  assert.equal(refused.status, 400, refused.text);
  assert.equal(refused.json.error, 'invalid_request');
  assert.ok(
    refused.json.error_description.startsWith('this server could not be connected to, so the tool was not created: '),
    refused.json.error_description,
  );
  const none = await api('GET', '/v1/tools');
  assert.ok(!none.json.some((t) => t.kind === 'custom'), 'no tool was left behind');

  const created = await create('query', 'mysql', 'Shop', settings());
  assert.equal(created.status, 201, created.text);
  const tool = created.json;
  const detail = await api('GET', `/v1/tools/${tool.id}`);
  assert.equal(detail.json.settings.password, '');
  assert.equal(detail.json.settings.username, env.KUV_DB_USER);

  // Left blank, the stored password stays: the tool still answers.
  const blank = await api('PUT', `/v1/tools/custom/${tool.id}`, { display_name: 'Shop', settings: settings({ password: '' }) });
  assert.equal(blank.status, 200, blank.text);
  await agentUses(token, [tool.name]);
  const { frame } = await ask(token, tool.name);
  answers.push(JSON.stringify(frame));
  assert.equal(frame.status, 'completed', JSON.stringify(frame));
  assert.deepEqual(frame.output.rows, [['apple'], ['pear']]);
  const test = await api('POST', `/v1/tools/custom/${tool.id}/test`, { settings: settings({ password: '' }) });
  assert.deepEqual(test.json, { ok: true, message: 'Connected successfully.' });

  // A new password replaces it: the edit's own test, with it left blank,
  // now fails; the right one again makes it work.
  const wrong = await api('PUT', `/v1/tools/custom/${tool.id}`, {
    display_name: 'Shop',
    settings: settings({ password: 'not the password' }),
  });
  assert.equal(wrong.status, 200, wrong.text);
  const failing = await api('POST', `/v1/tools/custom/${tool.id}/test`, { settings: settings({ password: '' }) });
  assert.equal(failing.json.ok, false, failing.text);
  const right = await api('PUT', `/v1/tools/custom/${tool.id}`, { display_name: 'Shop', settings: settings() });
  assert.equal(right.status, 200, right.text);
  const passing = await api('POST', `/v1/tools/custom/${tool.id}/test`, { settings: settings({ password: '' }) });
  assert.equal(passing.json.ok, true, passing.text);

  for (const text of answers) assert.ok(!text.includes(password), `an answer held the password: ${text}`);
});

test('an HTTP API tool sends its sealed token with the turn\'s call and never answers it', async () => {
  const token = await signIn(env.KUV_EMAIL, env.KUV_PASSWORD);
  const bearer = env.KUV_API_TOKEN;
  const { answers, api, create } = recording(token);
  const settings = (over = {}) => ({
    base_url: env.KUV_API_URL,
    'auth.token': bearer,
    'policy.mode': 'denylist',
    'policy.verbs': 'DELETE',
    ...over,
  });

  const refused = await create('api', 'bearer', 'Orchard', settings({ 'auth.token': 'not the token' }));
  assert.equal(refused.status, 400, refused.text);
  const created = await create('api', 'bearer', 'Orchard', settings());
  assert.equal(created.status, 201, created.text);
  const tool = created.json;
  assert.equal(tool.name, 'api_orchard');
  const detail = await api('GET', `/v1/tools/${tool.id}`);
  assert.equal(detail.json.settings['auth.token'], '');
  assert.equal(detail.json.settings.base_url, env.KUV_API_URL);

  await agentUses(token, [tool.name]);
  const { frame, answer } = await ask(token, tool.name);
  answers.push(JSON.stringify(frame));
  assert.equal(frame.status, 'completed', JSON.stringify(frame));
  assert.match(JSON.stringify(frame.output), /apple.*pear/);
  assert.equal(answer.message, 'Apple and pear.');

  for (const text of answers) assert.ok(!text.includes(bearer), `an answer held the token: ${text}`);
});

test('a published calendar link is read in a turn and refuses a change before any card', async () => {
  const token = await signIn(env.KUV_EMAIL, env.KUV_PASSWORD);
  const link = env.KUV_ICAL_URL;
  const secret = new URL(link).pathname.split('/')[2];
  const { answers, api, create } = recording(token);

  const templates = await api('GET', '/v1/tools/templates');
  assert.equal(templates.status, 200, templates.text);
  const calendar = templates.json.find((t) => t.name === 'calendar');
  assert.ok(calendar, templates.text);
  assert.ok(calendar.variants.some((v) => v.key === 'ical'), JSON.stringify(calendar.variants));
  const form = await api('GET', '/v1/tools/templates/calendar/fields?variant=ical');
  assert.equal(form.status, 200, form.text);
  const fields = form.json.sections.flatMap((s) => s.fields);
  assert.deepEqual(fields.map((f) => [f.key, f.type, f.secret]), [['feed', 'password', true]]);

  const missing = await create('calendar', 'ical', 'Team', { feed: link.replace(/basic\.ics$/, 'gone.ics') });
  assert.equal(missing.status, 400, missing.text);
  const created = await create('calendar', 'ical', 'Team', { feed: link });
  assert.equal(created.status, 201, created.text);
  const tool = created.json;
  assert.equal(tool.name, 'calendar_team');
  assert.equal(tool.risk, 'read_only');
  assert.equal(tool.connects, 'Calendar link');
  const detail = await api('GET', `/v1/tools/${tool.id}`);
  assert.equal(detail.json.settings.feed, '');

  await agentUses(token, [tool.name], env.KUV_CALENDAR_MODEL);
  const turn = await stream('/v1/chat/stream', token, { prompt: 'What is on the team calendar that week? Add the offsite.' });
  assert.equal(turn.status, 200, turn.text);
  answers.push(JSON.stringify(turn.frames));
  assert.ok(!turn.frames.some((f) => f.type === 'confirm_request'), 'a published link asked for approval');
  const [listed, refused] = turn.frames.filter((f) => f.type === 'tool' && f.message.done).map((f) => f.message);
  assert.ok(listed && refused, JSON.stringify(turn.frames));
  assert.equal(listed.tool_name, tool.name);
  assert.equal(listed.status, 'completed', JSON.stringify(listed));
  assert.equal(listed.output.matched, 2, JSON.stringify(listed.output));
  assert.deepEqual(
    listed.output.events.map((e) => [e.title, e.start, e.end]),
    [
      ['Standup', '2031-05-06T08:00', '2031-05-06T08:15'],
      ['Review', '2031-05-07T14:00', '2031-05-07T15:00'],
    ],
  );
  const [standup, review] = listed.output.events;
  assert.ok(standup.series && standup.id !== standup.series, JSON.stringify(standup));
  assert.equal(review.series, undefined, JSON.stringify(review));

  const refusal = 'this calendar is a published link: it can be read and never changed';
  assert.equal(refused.status, 'failed', JSON.stringify(refused));
  assert.equal(refused.output.error, refusal, JSON.stringify(refused));
  const answer = turn.frames.at(-1);
  assert.equal(answer.type, 'result');
  assert.equal(answer.message, refusal);

  for (const text of answers) assert.ok(!text.includes(secret), `an answer held the secret link: ${text}`);
});
