// Apps over HTTP on `kuv personal`, as the console and a browser use them:
// what apps are made with, the plan streamed while the model writes it, one
// app made once (SQLite) whose development comes up, its screens, its
// server and Vite's live-reload socket through the door, a changed pass
// shut out, publishing, opening the published build as a member, versions,
// and the app's removal.
//
// KUV_VENDOR_URL is an OpenAI-compatible vendor fixture that lists the
// models gpt-plan, gpt-plan-only and gpt-slow.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import WebSocket from 'ws';
import { base, call } from './client.mjs';
import { signIn, stream } from './chatclient.mjs';
import { socket } from './hubclient.mjs';
import { owner } from './appsclient.mjs';

const planFailed = 'The plan could not be written just now. Try again, or write it yourself.';
const shared = {};

const api = (method, path, body, token = shared.token) => call(method, path, { token, body });

async function useModel(key) {
  const agents = await api('GET', '/v1/agents');
  assert.equal(agents.status, 200, agents.text);
  const gateway = agents.json.find((a) => a.key === 'default');
  const saved = await api('PUT', `/v1/agents/${gateway.id}`, { ...gateway, model_id: shared.models[key] });
  assert.equal(saved.status, 200, saved.text);
}

// A plan stream read as the console reads it, its events by type.
async function plan(body, options) {
  const seen = await stream('/v1/artifacts/plan', shared.token, body, options);
  seen.types = seen.frames.map((f) => f.type);
  return seen;
}

const idea = (name = 'Field notes') => ({
  name,
  description: 'Notes the team takes in the field.',
  database: 'sqlite',
  look: shared.look,
  tools: [],
});

const door = (path, headers = {}) => fetch(base + path, { headers, redirect: 'manual' });

before(async () => {
  const signed = await owner('openai-compatible', process.env.KUV_VENDOR_URL, ['gpt-plan', 'gpt-plan-only', 'gpt-slow']);
  shared.token = signed.token;
  shared.models = signed.models;
  shared.hub = await socket(shared.token);
});

after(() => shared.hub?.ws.close());

test('a builder sees the engines, the looks and the sample', async () => {
  const options = await api('GET', '/v1/artifacts/options');
  assert.equal(options.status, 200, options.text);
  assert.equal(options.json.available, true, options.text);
  const sqlite = options.json.databases.find((d) => d.key === 'sqlite');
  assert.equal(sqlite?.ready, true, options.text);
  for (const d of options.json.databases) assert.equal(typeof d.ready, 'boolean', d.key);
  assert.ok(options.json.looks.length > 0);
  assert.equal(options.json.sample, '/app-sample/');
  shared.look = options.json.looks[0].key;
  const sample = await door('/app-sample/');
  assert.equal(sample.status, 200);
});

test('the plan streams while the model writes it', async () => {
  await useModel('gpt-plan');
  const drafted = await plan(idea('n'.repeat(120)));
  assert.equal(drafted.status, 200);
  assert.equal(drafted.headers.get('cache-control'), 'no-cache, no-transform');
  assert.equal(drafted.headers.get('x-accel-buffering'), 'no');
  assert.deepEqual(drafted.types, ['thinking', 'narration', 'thinking', 'done']);
  assert.deepEqual(drafted.comments, []);
  assert.equal(drafted.frames[1].text, 'Saying what it is for');
  shared.plan = drafted.frames.at(-1).plan;
  assert.match(shared.plan, /^## What it is for/);

  await useModel('gpt-plan-only');
  const none = await plan(idea());
  assert.deepEqual(none.frames.at(-1), { type: 'error', message: planFailed });
  assert.ok(!none.types.includes('done'));

  const long = await plan(idea('n'.repeat(121)));
  assert.equal(long.status, 400);
  assert.equal(long.json.fields.name, 'is at most 120 characters');

  // A model that goes quiet: the stream stays open with its comments while
  // the rest of this script runs, and the script leaves it at the first.
  await useModel('gpt-slow');
  shared.slow = plan(idea(), { leaveAtComment: true });
});

test('an app is made and its development comes up', async () => {
  const refused = await api('POST', '/v1/artifacts', idea('n'.repeat(121)));
  assert.equal(refused.status, 400);
  assert.equal(refused.json.fields.name, 'is at most 120 characters');
  assert.equal(refused.json.fields.plan, 'is required');

  const from = shared.hub.messages.length;
  const made = await api('POST', '/v1/artifacts', { ...idea(), plan: shared.plan });
  assert.equal(made.status, 201, made.text);
  assert.ok(made.json.chat_id, made.text);
  shared.app = made.json;
  const id = made.json.id;

  // The development run reports itself on the hub.
  const deadline = Date.now() + 90000;
  let dev;
  while (dev?.status !== 'running') {
    const said = shared.hub.messages.slice(from).filter((m) => m.type === 'app' && m.payload.id === id && m.payload.dev);
    dev = said.at(-1)?.payload.dev;
    assert.notEqual(dev?.status, 'failed', JSON.stringify(dev));
    assert.ok(Date.now() < deadline, `development did not come up: ${JSON.stringify(said)}`);
    await new Promise((r) => setTimeout(r, 200));
  }
  const body = await api('GET', `/v1/artifacts/${id}`);
  assert.equal(body.json.dev.status, 'running', body.text);
});

test('the development screens, the server and the live-reload socket answer through the door', async () => {
  const id = shared.app.id;
  const opened = await api('POST', `/v1/artifacts/${id}/develop/open`);
  assert.equal(opened.status, 200, opened.text);
  assert.equal(opened.headers.get('cache-control'), 'no-store');
  const address = opened.json.address;
  assert.match(address, new RegExp(`^/apps/${shared.app.handle}/~[A-Za-z0-9_-]+/$`));

  const page = await door(address);
  assert.equal(page.status, 200);
  const csp = page.headers.get('content-security-policy');
  assert.match(csp, /^sandbox allow-scripts/);
  assert.ok(!csp.includes('allow-same-origin'), csp);
  assert.deepEqual(page.headers.getSetCookie(), []);
  const html = await page.text();
  assert.ok(html.includes('<meta name="kuv-app-name" content="Field notes">'), html);

  const health = await door(`${address}api/health`);
  assert.equal(health.status, 200, await health.text());

  // Vite's live reload, as its client in the page dials it: KUV's port and
  // the page's address.
  const live = new WebSocket(`${base.replace(/^http/, 'ws')}${address}`, 'vite-hmr');
  try {
    const first = await new Promise((resolve, reject) => {
      live.once('message', (data) => resolve(JSON.parse(data.toString())));
      live.once('error', reject);
      live.once('unexpected-response', (_, res) => reject(new Error(`the socket was answered ${res.statusCode}`)));
    });
    assert.equal(first.type, 'connected');
  } finally {
    live.terminate();
  }

  // Another pass is shut out: a page for people, JSON for the app's code.
  const pass = address.split('~')[1].slice(0, -1);
  const changed = address.replace(pass, (pass[0] === 'A' ? 'B' : 'A') + pass.slice(1));
  const shut = await door(changed);
  assert.equal(shut.status, 401);
  assert.match(await shut.text(), /Open this app again from KUV\./);
  const shutApi = await door(`${changed}api/health`);
  assert.equal(shutApi.status, 401);
  assert.deepEqual(await shutApi.json(), { error: 'unauthorized', error_description: 'this app is opened from KUV' });
});

test('a published version is what the app is given to opens', async () => {
  const id = shared.app.id;
  const offer = await api('GET', `/v1/artifacts/${id}/publish`);
  assert.equal(offer.status, 200, offer.text);
  assert.deepEqual(offer.json, { number: 1 });
  const published = await api('POST', `/v1/artifacts/${id}/publish`, { words: 'The first notes.' });
  assert.equal(published.status, 200, published.text);
  assert.equal(published.json.published, 1);

  const person = await api('POST', '/v1/users', { email: 'bea@example.com', name: 'bea', password: 'bea password 1' });
  assert.equal(person.status, 201, person.text);
  const given = await api('PUT', `/v1/apps/${id}/access`, { users: [person.json.id] });
  assert.equal(given.status, 204, given.text);
  const bea = await signIn('bea@example.com', 'bea password 1');
  assert.equal((await api('GET', `/v1/artifacts/${id}/versions`, undefined, bea)).status, 404);

  const opened = await api('POST', `/v1/artifacts/${id}/open`, undefined, bea);
  assert.equal(opened.status, 200, opened.text);
  const page = await door(opened.json.address);
  assert.equal(page.status, 200);
  assert.equal(page.headers.get('cache-control'), 'no-cache');
  const html = await page.text();
  const script = html.match(/src="[^"]*?(assets\/[^"]+\.js)"/);
  assert.ok(script, html);
  const asset = await door(opened.json.address + script[1]);
  assert.equal(asset.status, 200);
  assert.equal(asset.headers.get('cache-control'), 'public, max-age=31536000, immutable');

  const versions = await api('GET', `/v1/artifacts/${id}/versions`);
  assert.equal(versions.status, 200, versions.text);
  assert.equal(versions.json.versions.length, 1);
  const [first] = versions.json.versions;
  assert.equal(first.number, 1);
  assert.equal(first.in_use, true);
  assert.equal(first.latest, true);
  assert.equal(first.words, 'The first notes.');
  const zero = await api('POST', `/v1/artifacts/${id}/back`, { number: 0 });
  assert.equal(zero.status, 400);
  assert.equal(zero.json.fields.number, 'is the version to go back to');
  const missing = await api('POST', `/v1/artifacts/${id}/back`, { number: 7 });
  assert.equal(missing.status, 409);
  assert.deepEqual(missing.json, { error: 'cannot_go_back', error_description: 'This app has no version 7.' });
});

test('a quiet model keeps its plan stream alive with comments', async () => {
  const slow = await shared.slow;
  assert.equal(slow.status, 200);
  assert.deepEqual(slow.comments, ['still writing']);
  assert.ok(!slow.types.includes('done'));
});

test('a removed app is gone', async () => {
  const id = shared.app.id;
  const removed = await api('DELETE', `/v1/artifacts/${id}`);
  assert.equal(removed.status, 204, removed.text);
  assert.equal((await api('GET', `/v1/artifacts/${id}`)).status, 404);
});
