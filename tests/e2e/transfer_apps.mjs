// Apps in transfer bundles on the personal edition, the one that runs apps:
// an app made from the templates and published, exported with its source,
// records and files into a second workspace where it is developed and
// runs; its build alone imported twice into a third, over itself; and a
// copy between workspaces, which carries the build only.
//
// KUV_APPS is the installation's apps folder, whose SQLite records the
// script reads in the engine's own file.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { test } from 'node:test';
import { base, call } from './client.mjs';
import { madeApp, until } from './appsclient.mjs';

const apps = process.env.KUV_APPS;
const passphrase = 'eight chars';

function form(file, fields = {}) {
  const f = new FormData();
  f.append('file', new Blob([file]), 'apps.kuv');
  f.append('passphrase', passphrase);
  for (const [k, v] of Object.entries(fields)) f.append(k, String(v));
  return f;
}

async function upload(path, token, file, fields) {
  const res = await fetch(base + path, { method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: form(file, fields) });
  const text = await res.text();
  return { status: res.status, text, json: text ? JSON.parse(text) : undefined };
}

async function exported(token, body) {
  const res = await fetch(`${base}/v1/transfer/export`, {
    method: 'POST', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ passphrase, ...body }) });
  const bytes = Buffer.from(await res.arrayBuffer());
  assert.equal(res.status, 200, bytes.toString());
  return bytes;
}

// A query on an app's SQLite records, read in the engine's own file.
function records(handle, sql) {
  const file = `${apps}/.servers/sqlite/app_${handle}/app_${handle}.db`;
  return execFileSync('python3', ['-c', 'import sqlite3, sys\nc = sqlite3.connect(sys.argv[1])\n' +
    'for r in c.execute(sys.argv[2]): print("|".join(str(v) for v in r))\nc.commit()', file, sql]).toString().trim();
}

test('an app travels with its build, source, records and files', async () => {
  const signed = await call('POST', '/v1/auth/local');
  assert.equal(signed.status, 200, signed.text);
  const owner = signed.json.access_token;
  const as = (token) => (method, path, body) => call(method, path, { token, body });
  const here = as(owner);

  const made = await madeApp(owner, {
    name: 'Orders', description: 'What the shop sells.', database: 'sqlite', plan: '## What it is for\nOrders of the shop.' });
  const uid = made.id;
  const published = await here('POST', `/v1/artifacts/${uid}/publish`, { words: 'First.' });
  assert.equal(published.status, 200, published.text);
  assert.equal(published.json.published, 1);
  const handle = made.handle;
  records(handle, "INSERT INTO users (id, name, email) VALUES (99, 'Tea', 'tea@example.com')");
  mkdirSync(`${apps}/${handle}/data/kept`, { recursive: true });
  writeFileSync(`${apps}/${handle}/data/kept/receipt.txt`, 'paid');

  // Two more workspaces of the owner's.
  const workspace = async (name) => {
    const w = await here('POST', '/v1/workspaces', { name, slug: name.toLowerCase() });
    assert.equal(w.status, 201, w.text);
    const switched = await here('POST', '/v1/auth/workspace', { workspace_id: w.json.id });
    assert.equal(switched.status, 200, switched.text);
    return { id: w.json.id, token: switched.json.access_token };
  };
  const second = await workspace('Second');
  const third = await workspace('Third');

  // With its source, records and files it becomes an app developed in the
  // second workspace, under a handle of its own.
  const full = await exported(owner, { apps: [uid], app_source: true, app_records: true });
  const shown = await upload('/v1/transfer/preview', owner, full, { workspace_id: second.id });
  assert.equal(shown.status, 200, shown.text);
  const item = shown.json.items.find((i) => i.kind === 'app');
  assert.deepEqual([item.status, item.notes], ['new', ['With its source: it can be developed here.', 'With its records.']]);
  const imported = await upload('/v1/transfer/import', owner, full, { workspace_id: second.id });
  assert.equal(imported.status, 200, imported.text);
  assert.deepEqual(imported.json.results.map((r) => [r.kind, r.status]), [['app', 'imported']], imported.text);
  const there = as(second.token);
  const list = await there('GET', '/v1/artifacts');
  assert.equal(list.json.length, 1, list.text);
  const copy = (await there('GET', `/v1/artifacts/${list.json[0].id}`)).json;
  assert.equal(copy.handle, `${handle}_2`);
  assert.equal(copy.build_only, undefined);
  assert.ok(copy.chat_id, 'it has a conversation to develop it in');
  const versions = (await there('GET', `/v1/artifacts/${copy.id}/versions`)).json.versions;
  assert.equal(versions.length, 1, JSON.stringify(versions));
  assert.ok(versions[0].in_use && versions[0].published_at, JSON.stringify(versions));
  await until('the imported app running', async () =>
    (await there('GET', `/v1/artifacts/${copy.id}`)).json.state.status === 'running');
  assert.equal(records(copy.handle, 'SELECT name FROM users WHERE id = 99'), 'Tea');
  assert.equal(readFileSync(`${apps}/${copy.handle}/data/kept/receipt.txt`, 'utf8'), 'paid');
  // Developed there now, it is not replaced by a file.
  const over = (await upload('/v1/transfer/preview', owner, full, { workspace_id: second.id })).json;
  assert.deepEqual(over.items.find((i) => i.kind === 'app'), {
    kind: 'app', name: uid, label: 'Orders', status: 'blocked',
    reason: 'This app is developed in this workspace, so a file does not replace it.' });

  // Its build alone, twice into the third workspace: the second import
  // replaces the first, the same app under the same handle.
  const bare = await exported(owner, { apps: [uid], app_records: true });
  const bareShown = await upload('/v1/transfer/preview', owner, bare, { workspace_id: third.id });
  assert.deepEqual(bareShown.json.items.find((i) => i.kind === 'app').notes,
    ['Its build only: it is used here and developed where it came from.', 'With its records.']);
  const firstly = await upload('/v1/transfer/import', owner, bare, { workspace_id: third.id });
  assert.equal(firstly.status, 200, firstly.text);
  const inThird = as(third.token);
  const used = (await inThird('GET', '/v1/artifacts')).json[0];
  const running = await until('the build-only app running', async () => {
    const b = (await inThird('GET', `/v1/artifacts/${used.id}`)).json;
    return b.state.status === 'running' && b;
  });
  assert.equal(running.build_only, true);
  records(running.handle, "INSERT INTO users (id, name, email) VALUES (100, 'Only here', 'here@example.com')");
  const decisions = JSON.stringify({ [`app:${uid}`]: 'replace' });
  const again = await upload('/v1/transfer/import', owner, bare, { workspace_id: third.id, decisions });
  assert.equal(again.status, 200, again.text);
  assert.deepEqual(again.json.results.map((r) => [r.kind, r.status]), [['app', 'replaced']], again.text);
  const after = await until('the replaced app running', async () => {
    const b = (await inThird('GET', `/v1/artifacts/${used.id}`)).json;
    return b.state.status === 'running' && b;
  });
  assert.deepEqual([after.id, after.handle], [running.id, running.handle]);
  assert.equal(records(after.handle, 'SELECT COUNT(*) FROM users WHERE id = 100'), '0', 'its records were replaced');

  // A copy between workspaces carries the build only.
  const copied = await here('POST', '/v1/transfer/copy/preview', { apps: [uid], app_source: true, workspace_id: third.id });
  assert.equal(copied.status, 200, copied.text);
  assert.equal(copied.json.items.find((i) => i.kind === 'app').notes[0],
    'Its build only: it is used here and developed where it came from.');
});
