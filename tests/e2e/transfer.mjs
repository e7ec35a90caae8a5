// Transfer bundles as an administrator of two workspaces uses them: an
// agent with its model, vendor, custom tool and skill exported as a locked
// file that this script opens itself, previewed and imported into the
// second workspace, imported again over what it made, and copied straight
// across; with what people of fewer rights see and may carry.
//
// Ada administers both workspaces (KUV_BETA is the second) and Bob only the
// second; Val administers the first and may do nothing in the second; Tim
// may only view tools, Nora may do nothing. KUV_VENDOR_URL is a vendor speaking the
// Anthropic protocol and KUV_VENDOR_KEY the key it is given. KUV_PART
// chooses the test that runs: "carry" or "keep", each on a fresh server.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import zlib from 'node:zlib';
import { test } from 'node:test';
import { argon2id } from '@noble/hashes/argon2.js';
import { base, call } from './client.mjs';
import { zip } from './zip.mjs';

const env = process.env;
const key = env.KUV_VENDOR_KEY;
const token = 'orchard-bearer-that-travels-sealed';
const beta = env.KUV_BETA;
const passphrase = 'éèêëàâäç'; // 8 letters, 16 bytes

async function signIn(email, password) {
  const res = await call('POST', '/v1/auth/login', { body: { email, password } });
  assert.equal(res.status, 200, res.text);
  return res.json.access_token;
}

async function post(path, auth, body) {
  const res = await fetch(base + path, { method: 'POST', headers: { Authorization: `Bearer ${auth}` }, body });
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: res.status, text, json, bytes: undefined };
}

async function download(auth, body) {
  const res = await fetch(`${base}/v1/transfer/export`, {
    method: 'POST', headers: { Authorization: `Bearer ${auth}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(body) });
  return { status: res.status, headers: res.headers, bytes: Buffer.from(await res.arrayBuffer()) };
}

function form(file, fields = {}) {
  const f = new FormData();
  if (file !== undefined) f.append('file', new Blob([file]), 'bundle.kuv');
  for (const [k, v] of Object.entries(fields)) f.append(k, v);
  return f;
}

// The sealed layout: version 1, 16 bytes of salt, 12 of nonce, then
// AES-256-GCM with its tag at the end and the byte 1 as associated data.
// A key is derived once per salt: sealing again reuses the salt it opened.
const keys = new Map();
function keyFor(pass, salt) {
  const id = `${pass}:${salt.toString('hex')}`;
  if (!keys.has(id)) {
    keys.set(id, Buffer.from(argon2id(Buffer.from(pass, 'utf8'), salt, { t: 3, m: 65536, p: 4, dkLen: 32, version: 0x13 })));
  }
  return keys.get(id);
}

function open(sealed, pass) {
  assert.equal(sealed[0], 1);
  const salt = Buffer.from(sealed.subarray(1, 17));
  const nonce = sealed.subarray(17, 29);
  const body = sealed.subarray(29, sealed.length - 16);
  const tag = sealed.subarray(sealed.length - 16);
  const d = crypto.createDecipheriv('aes-256-gcm', keyFor(pass, salt), nonce);
  d.setAAD(Buffer.from([1]));
  d.setAuthTag(tag);
  return Buffer.concat([d.update(body), d.final()]);
}

function seal(plain, pass, salt) {
  const nonce = crypto.randomBytes(12);
  const c = crypto.createCipheriv('aes-256-gcm', keyFor(pass, salt), nonce);
  c.setAAD(Buffer.from([1]));
  const body = Buffer.concat([c.update(plain), c.final()]);
  return Buffer.concat([Buffer.from([1]), salt, nonce, body, c.getAuthTag()]);
}

// The same bundle with some entries changed (a function of the entry's
// bytes, or null to leave it out), locked again under the passphrase.
function relock(file, list, changes, pass) {
  const files = {};
  for (const e of list) {
    const change = changes[e.name];
    if (change === null) continue;
    files[e.name] = change ? change(e.data) : e.data;
  }
  return Buffer.concat([Buffer.from('KUVX'), seal(zip(files), pass, saltOf(file))]);
}

const saltOf = (sealed) => Buffer.from(sealed.subarray(sealed[0] === 1 ? 1 : 5, sealed[0] === 1 ? 17 : 21));

// A JSON entry as an export writes it, changed by `edit`.
const edited = (edit) => (data) => `${JSON.stringify(edit(JSON.parse(data)), null, 2)}\n`;

// The entries of an archive through its central directory, in order.
function entries(archive) {
  const end = archive.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  assert.ok(end >= 0, 'no end of central directory');
  const count = archive.readUInt16LE(end + 10);
  let at = archive.readUInt32LE(end + 16);
  const out = [];
  for (let i = 0; i < count; i++) {
    assert.equal(archive.readUInt32LE(at), 0x02014b50);
    const method = archive.readUInt16LE(at + 10);
    const time = archive.readUInt16LE(at + 12);
    const date = archive.readUInt16LE(at + 14);
    const size = archive.readUInt32LE(at + 20);
    const nameLength = archive.readUInt16LE(at + 28);
    const extra = archive.readUInt16LE(at + 30);
    const comment = archive.readUInt16LE(at + 32);
    const local = archive.readUInt32LE(at + 42);
    const name = archive.subarray(at + 46, at + 46 + nameLength).toString();
    const start = local + 30 + archive.readUInt16LE(local + 26) + archive.readUInt16LE(local + 28);
    const packed = archive.subarray(start, start + size);
    out.push({ name, method, time, date, data: method === 8 ? zlib.inflateRawSync(packed) : packed });
    at += 46 + nameLength + extra + comment;
  }
  return out;
}

const part = env.KUV_PART;

test('a bundle carries an agent with all it needs, and each way in keeps to its rights',
  { timeout: 110000, skip: part !== 'carry' }, async () => {
  const ada = await signIn('ada@example.com', 'ada password');
  const answers = [];
  const api = async (method, path, body) => {
    const res = await call(method, path, { token: ada, body });
    answers.push(res.text);
    return res;
  };

  // ---- What there is to carry --------------------------------------------------
  const vendor = await api('POST', '/v1/vendors', {
    vendor_key: 'anthropic', name: 'Fixture', base_url: env.KUV_VENDOR_URL, credentials: key });
  assert.equal(vendor.status, 201, vendor.text);
  const catalog = await api('GET', `/v1/vendors/${vendor.json.id}/catalog`);
  const modelKey = catalog.json.models[0].id;
  const model = await api('POST', '/v1/models', { vendor_id: vendor.json.id, model_key: modelKey, type: 'chat' });
  assert.equal(model.status, 201, model.text);
  const manifest = '---\nname: tidy-notes\ndescription: Tidy meeting notes into actions.\n---\n\n# Steps\nTidy them.\n';
  const skillForm = new FormData();
  skillForm.append('file', new Blob([zip({ 'tidy-notes/SKILL.md': manifest })]), 'tidy-notes.zip');
  const skill = await post('/v1/skills', ada, skillForm);
  assert.equal(skill.status, 200, skill.text);
  const skillID = skill.json.results[0].skill.id;
  const tool = await api('POST', '/v1/tools/custom', {
    template: 'api', variant: 'bearer', display_name: 'Orchard', skills: [skillID],
    settings: { base_url: `${base}/healthz`, 'auth.token': token, 'policy.mode': 'denylist', 'policy.verbs': 'DELETE' } });
  assert.equal(tool.status, 201, tool.text);
  const agent = await api('POST', '/v1/agents', {
    key: 'helper', name: 'Helper', model_id: model.json.id, tools: [tool.json.name] });
  assert.equal(agent.status, 201, agent.text);
  const agents = await api('GET', '/v1/agents');
  if (!agents.json.some((a) => a.key === 'default')) {
    const gateway = await api('POST', '/v1/agents', { key: 'default', name: 'Front desk' });
    assert.equal(gateway.status, 201, gateway.text);
  }

  // ---- The catalogue per permission ---------------------------------------------
  const kinds = ['vendors', 'models', 'mcp_servers', 'agents', 'brains', 'skills', 'tools', 'runbooks', 'apps'];
  const full = await api('GET', '/v1/transfer');
  assert.equal(full.status, 200, full.text);
  const skillLabel = full.json.skills.find((s) => s.name === 'tidy-notes').label;
  assert.deepEqual(full.json.agents.map((a) => [a.name, a.label]), [['default', 'Gateway'], ['helper', 'Helper']]);
  const helper = full.json.agents.find((a) => a.name === 'helper');
  assert.deepEqual(helper.needs, [
    { kind: 'model', name: `Fixture/${modelKey}` }, { kind: 'vendor', name: 'Fixture' },
    { kind: 'tool', name: tool.json.name }, { kind: 'skill', name: 'tidy-notes' }]);
  assert.deepEqual(full.json.vendors, [{ name: 'Fixture', label: 'Fixture', needs: [], secrets: true }]);
  assert.equal(full.json.apps, null, 'this server runs no apps');
  const tim = await signIn('tim@example.com', 'tim password');
  const seenByTim = await call('GET', '/v1/transfer/', { token: tim });
  assert.equal(seenByTim.status, 200, seenByTim.text);
  for (const k of kinds) assert.equal(seenByTim.json[k] === null, k !== 'tools', k);
  assert.equal(seenByTim.json.tools[0].secrets, true);
  const nora = await signIn('nora@example.com', 'nora password');
  const seenByNora = await call('GET', '/v1/transfer', { token: nora });
  assert.equal(seenByNora.status, 200, seenByNora.text);
  for (const k of kinds) assert.equal(seenByNora.json[k], null, k);

  // ---- Who may export what ---------------------------------------------------------
  const noAgents = await call('POST', '/v1/transfer/export', { token: tim, body: { agents: ['helper'], passphrase } });
  assert.equal(noAgents.status, 403);
  assert.equal(noAgents.json.error_description, 'you may not view agents');
  // Viewing tools is not enough to carry their secrets away.
  const noSecrets = await call('POST', '/v1/transfer/export', { token: tim, body: { tools: [tool.json.name], passphrase } });
  assert.equal(noSecrets.status, 403, noSecrets.text);
  assert.equal(noSecrets.json.error_description, 'you may not export the secrets of tools');
  for (const [phrase, text] of [['        ', 'Choose a passphrase: the file is locked with it.'],
    ['ééééééé', 'Use at least 8 characters.']]) {
    const res = await api('POST', '/v1/transfer/export', { agents: ['helper'], passphrase: phrase });
    assert.equal(res.status, 400);
    assert.equal(res.json.fields.passphrase, text);
  }
  const unknown = await api('POST', '/v1/transfer/export', { agents: ['nobody'], passphrase });
  assert.equal(unknown.json.fields.selection, 'there is no agent "nobody"');

  // ---- The file, opened here --------------------------------------------------------
  const file = await download(ada, { agents: ['helper'], passphrase });
  assert.equal(file.status, 200);
  assert.equal(file.headers.get('content-type'), 'application/octet-stream');
  assert.equal(file.headers.get('cache-control'), 'no-store');
  const day = new Date().toISOString().slice(0, 10);
  assert.equal(file.headers.get('content-disposition'), `attachment; filename=kuv-export-${day}.kuv`);
  assert.equal(file.bytes.subarray(0, 4).toString(), 'KUVX');
  const archive = open(file.bytes.subarray(4), passphrase);
  const list = entries(archive);
  assert.deepEqual(list.map((e) => e.name), ['agents/000.json', 'vendors/000.json', 'models/000.json',
    'skills/tidy-notes.zip', 'tools/000.json', 'secrets.bin', 'manifest.json']);
  for (const e of list) {
    assert.equal(e.method, 8, e.name);
    assert.equal(e.time, 0, e.name);
    assert.equal(e.date, 0, e.name);
    if (e.name.endsWith('.json')) {
      const text = e.data.toString();
      assert.equal(text, `${JSON.stringify(JSON.parse(text), null, 2)}\n`, `${e.name} is not laid out as written`);
    }
    if (e.name !== 'secrets.bin') {
      assert.ok(!e.data.includes(key) && !e.data.includes(token), `${e.name} holds a secret in clear`);
    }
  }
  const byName = Object.fromEntries(list.map((e) => [e.name, e.data]));
  const head = JSON.parse(byName['manifest.json']);
  assert.deepEqual(Object.keys(head), ['format', 'version', 'exported_at', 'vendors', 'models', 'mcp_servers',
    'agents', 'brains', 'skills', 'tools', 'runbooks', 'apps', 'secrets', 'labels']);
  assert.equal(head.format, 'kuv-bundle');
  assert.equal(head.version, 1);
  assert.match(head.exported_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z$/);
  assert.equal(head.secrets, true);
  assert.deepEqual(head.labels, {
    'agent:helper': 'Helper', [`model:Fixture/${modelKey}`]: `Fixture / ${modelKey}`, 'skill:tidy-notes': skillLabel,
    [`tool:${tool.json.name}`]: 'Orchard', 'vendor:Fixture': 'Fixture' });
  const carried = JSON.parse(byName['agents/000.json']);
  assert.equal(carried.model, `Fixture/${modelKey}`);
  assert.deepEqual(carried.tools, [tool.json.name]);
  const carriedTool = JSON.parse(byName['tools/000.json']);
  assert.equal(carriedTool.settings['auth.token'], undefined);
  assert.deepEqual(carriedTool.skills, ['tidy-notes']);
  const secrets = open(byName['secrets.bin'], passphrase).toString();
  assert.equal(secrets, JSON.stringify({ tools: { [tool.json.name]: { 'auth.token': token } },
    vendors: { Fixture: key }, mcp_servers: {} }));

  // ---- Preview and import into the second workspace --------------------------------
  const shown = await post('/v1/transfer/preview', ada, form(file.bytes, { passphrase, workspace_id: ` ${beta} ` }));
  assert.equal(shown.status, 200, shown.text);
  assert.equal(shown.json.secrets, true);
  assert.deepEqual(shown.json.items.map((i) => [i.kind, i.status]),
    [['vendor', 'new'], ['model', 'new'], ['skill', 'new'], ['tool', 'new'], ['agent', 'new']]);
  assert.deepEqual(shown.json.items[1].notes, ['Checked with its vendor during import.']);
  const wrong = await post('/v1/transfer/preview', ada, form(file.bytes, { passphrase: 'not the passphrase' }));
  assert.equal(wrong.status, 400);
  assert.equal(wrong.json.fields.passphrase, 'This passphrase does not open the file.');

  const imported = await post('/v1/transfer/import', ada, form(file.bytes, { passphrase, workspace_id: beta }));
  assert.equal(imported.status, 200, imported.text);
  assert.deepEqual(imported.json.results.map((r) => [r.kind, r.status, r.label]), [
    ['vendor', 'imported', 'Fixture'], ['model', 'imported', `Fixture / ${modelKey}`],
    ['skill', 'imported', skillLabel], ['tool', 'imported', 'Orchard'], ['agent', 'imported', 'Helper']]);
  const again = await post('/v1/transfer/import', ada, form(file.bytes, { passphrase, workspace_id: beta }));
  assert.ok(again.json.results.every((r) => r.status === 'skipped' && !r.reason), again.text);
  const decisions = JSON.stringify(Object.fromEntries(Object.keys(head.labels).map((k) => [k, 'replace'])));
  const replaced = await post('/v1/transfer/import', ada, form(file.bytes, { passphrase, workspace_id: beta, decisions }));
  assert.deepEqual(replaced.json.results.map((r) => r.status), ['replaced', 'replaced', 'replaced', 'replaced', 'replaced'],
    replaced.text);

  // One item that does not pass its checks fails alone; the others go in.
  const changed = list.map((e) => [e.name, e.name === 'tools/000.json'
    ? `${JSON.stringify({ ...carriedTool, status: 'paused' }, null, 2)}\n` : e.data]);
  const relocked = Buffer.concat([Buffer.from('KUVX'), seal(zip(Object.fromEntries(changed)), passphrase, saltOf(file.bytes))]);
  const partly = await post('/v1/transfer/import', ada, form(relocked, { passphrase, workspace_id: beta, decisions }));
  assert.equal(partly.status, 200, partly.text);
  assert.deepEqual(partly.json.results.map((r) => [r.kind, r.status, r.reason]), [
    ['vendor', 'replaced', undefined], ['model', 'replaced', undefined], ['skill', 'replaced', undefined],
    ['tool', 'failed', 'status is neither on nor off'], ['agent', 'replaced', undefined]]);

  // ---- Bad uploads are refused with a field and write nothing ------------------------
  const refusals = [
    [form(undefined, { passphrase }), 'file', 'choose an exported file'],
    [form(Buffer.alloc(0), { passphrase }), 'file', 'choose an exported file'],
    [JSON.stringify({ passphrase }), 'file', 'send the file as a form upload'],
    [form(file.bytes, { workspace_id: '0' }), 'workspace_id', 'not a workspace'],
    [form(file.bytes, { workspace_id: '-3' }), 'workspace_id', 'not a workspace'],
    [form(file.bytes, { workspace_id: 'abc' }), 'workspace_id', 'not a workspace'],
    [form(file.bytes, { decisions: '[1]' }), 'decisions', 'not a list of decisions'],
    [form(Buffer.from('PK not a bundle')), 'file', 'this file is not an export from KUV, or it is damaged'],
    [form(file.bytes), 'passphrase', 'this file is locked: type the passphrase it was exported with'],
  ];
  for (const [body, field, text] of refusals) {
    const res = await post('/v1/transfer/import', ada, body);
    assert.equal(res.status, 400, `${field}: ${res.text}`);
    assert.deepEqual(res.json.fields, { [field]: text });
  }

  // ---- A copy into the other workspace ---------------------------------------------------
  const self = await api('POST', '/v1/transfer/copy/preview', { agents: ['helper'], workspace_id: 0 });
  assert.deepEqual(self.json.fields, { workspace_id: 'choose a workspace other than this one' });
  const copyShown = await api('POST', '/v1/transfer/copy/preview', { agents: ['helper'], workspace_id: Number(beta) });
  assert.equal(copyShown.status, 200, copyShown.text);
  assert.ok(copyShown.json.items.every((i) => i.status === 'exists'), copyShown.text);
  const copied = await api('POST', '/v1/transfer/copy', {
    agents: ['helper'], workspace_id: Number(beta), decisions: { 'agent:helper': 'replace' } });
  assert.equal(copied.status, 200, copied.text);
  assert.deepEqual(copied.json.results.map((r) => [r.kind, r.status]),
    [['vendor', 'skipped'], ['model', 'skipped'], ['skill', 'skipped'], ['tool', 'skipped'], ['agent', 'replaced']]);
  for (const text of [copyShown.text, copied.text]) assert.doesNotMatch(text, /[0-9a-f]{64}/, 'a drawn passphrase came back');
  const notMember = await call('POST', '/v1/transfer/copy', { token: tim, body: { tools: [], workspace_id: Number(beta) } });
  assert.equal(notMember.status, 403, notMember.text);
  assert.equal(notMember.json.error_description, 'you are not a member of that workspace');

  for (const text of answers) assert.ok(!text.includes(key) && !text.includes(token), `an answer held a secret: ${text}`);
});

test('rights are asked where the writes land, and kept secrets and contents are not given away',
  { timeout: 110000, skip: part !== 'keep' }, async () => {
    const ada = await signIn('ada@example.com', 'ada password');
    const bob = await signIn('bob@example.com', 'bob password');
    const val = await signIn('val@example.com', 'val password');
    const api = async (who, method, path, body) => call(method, path, { token: who, body });

    const vendor = await api(ada, 'POST', '/v1/vendors', {
      vendor_key: 'anthropic', name: 'Fixture', base_url: env.KUV_VENDOR_URL, credentials: key });
    assert.equal(vendor.status, 201, vendor.text);
    const tool = await api(ada, 'POST', '/v1/tools/custom', {
      template: 'api', variant: 'bearer', display_name: 'Orchard',
      settings: { base_url: `${base}/healthz`, 'auth.token': token, 'policy.mode': 'denylist', 'policy.verbs': 'DELETE' } });
    assert.equal(tool.status, 201, tool.text);

    // A brain of two categories, carried into the other workspace.
    const brain = await api(ada, 'POST', '/v1/brains', { name: 'Handbook', description: 'How we work' });
    assert.equal(brain.status, 201, brain.text);
    for (const [name, title] of [['Arrivals', 'First day'], ['Leaving', 'Last day']]) {
      const c = await api(ada, 'POST', `/v1/brains/${brain.json.id}/categories`, { name });
      assert.equal(c.status, 201, c.text);
      const d = await api(ada, 'POST', `/v1/brain-categories/${c.json.id}/documents`, { title, content: `${title}.` });
      assert.equal(d.status, 201, d.text);
    }
    const file = await download(ada, { vendors: ['Fixture'], brains: ['Handbook'], tools: ['api_orchard'], passphrase });
    assert.equal(file.status, 200);
    const list = entries(open(file.bytes.subarray(4), passphrase));
    const inBeta = await post('/v1/transfer/import', ada, form(file.bytes, { passphrase, workspace_id: beta }));
    assert.deepEqual(inBeta.json.results.map((r) => [r.kind, r.status]),
      [['vendor', 'imported'], ['brain', 'imported'], ['tool', 'imported']], inBeta.text);

    const large = await post('/v1/transfer/import', ada, form(Buffer.alloc(256 * 1024 * 1024 + 1)));
    assert.equal(large.status, 400, large.text);
    assert.deepEqual(large.json.fields, { file: 'the file is larger than 256 MB' });

    // Val may do everything in alpha and nothing in beta: nothing is written there.
    const replaceAll = JSON.stringify({ 'vendor:Fixture': 'replace', 'brain:Handbook': 'replace', 'tool:api_orchard': 'replace' });
    const byVal = await post('/v1/transfer/import', val, form(file.bytes, { passphrase, workspace_id: beta, decisions: replaceAll }));
    assert.equal(byVal.status, 200, byVal.text);
    assert.deepEqual(byVal.json.results.map((r) => [r.kind, r.status, r.reason]), [
      ['vendor', 'skipped', 'no permission to change this here'], ['brain', 'skipped', 'no permission to change this here'],
      ['tool', 'skipped', 'no permission to change this here']]);

    // A new tool of the file whose address does not answer: only someone who
    // may set up tools in the target has the server try it.
    const rename = (name) => name.replace('api_orchard', 'api_elsewhere');
    const elsewhere = relock(file.bytes, list, {
      'tools/000.json': edited((t) => ({ ...t, name: 'api_elsewhere', settings: { ...t.settings, base_url: 'http://127.0.0.1:1/' } })),
      'manifest.json': edited((m) => ({ ...m, tools: ['api_elsewhere'],
        labels: Object.fromEntries(Object.entries(m.labels).map(([k, v]) => [rename(k), v])) })),
      'secrets.bin': (sealed) => seal(Buffer.from(rename(open(sealed, passphrase).toString())), passphrase, saltOf(sealed)),
    }, passphrase);
    const tried = async (who) => {
      const res = await post('/v1/transfer/preview', who, form(elsewhere, { passphrase, workspace_id: beta }));
      assert.equal(res.status, 200, res.text);
      const item = res.json.items.find((i) => i.name === 'api_elsewhere');
      assert.equal(item.status, 'new', res.text);
      return (item.notes ?? []).some((n) => n.startsWith('Could not connect from here: '));
    };
    assert.equal(await tried(ada), true);
    assert.equal(await tried(val), false);

    // The vendor and the tool at other addresses, without their secrets: the
    // keys kept in beta are not sent there.
    const moved = relock(file.bytes, list, {
      'vendors/000.json': edited((v) => ({ ...v, base_url: 'http://127.0.0.1:9/v1' })),
      'tools/000.json': edited((t) => ({ ...t, settings: { ...t.settings, base_url: 'http://127.0.0.1:9/' } })),
      'secrets.bin': null,
      'manifest.json': edited((m) => ({ ...m, secrets: false })),
    }, passphrase);
    const movedIn = await post('/v1/transfer/import', ada, form(moved, { passphrase, workspace_id: beta, decisions: replaceAll }));
    assert.equal(movedIn.status, 200, movedIn.text);
    const reasons = Object.fromEntries(movedIn.json.results.map((r) => [r.kind, [r.status, r.reason]]));
    assert.deepEqual(reasons.vendor, ['replaced', 'enter its key again: its address changed']);
    assert.deepEqual(reasons.tool, ['replaced', 'enter its key again: its address changed']);
    const vendors = await api(bob, 'GET', '/v1/vendors');
    assert.equal(vendors.json.vendors.find((v) => v.name === 'Fixture').has_credentials, false, vendors.text);

    // A brain replaced by contents that cannot be stored keeps the old ones.
    const broken = relock(file.bytes, list, {
      'brains/000.json': edited((b) => ({ ...b, categories: [{ ...b.categories[0], name: 'Welcome' },
        { ...b.categories[1], name: 'x'.repeat(300) }] })),
    }, passphrase);
    const failed = await post('/v1/transfer/import', ada, form(broken, { passphrase, workspace_id: beta, decisions: replaceAll }));
    assert.deepEqual(failed.json.results.find((r) => r.kind === 'brain').status, 'failed', failed.text);
    const brains = await api(bob, 'GET', '/v1/brains');
    const there = (brains.json.brains ?? brains.json).find((b) => b.name === 'Handbook');
    const kept = await api(bob, 'GET', `/v1/brains/${there.id}/categories`);
    assert.deepEqual((kept.json.categories ?? kept.json).map((c) => c.name).sort(), ['Arrivals', 'Leaving'], kept.text);
  });
