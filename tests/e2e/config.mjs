// A fresh installation set up through the configuration API as a console
// does it: an administrator adds a vendor speaking the Anthropic protocol
// with its key, reads the vendor's catalogue, adds a model, puts it on the
// Gateway and grants a built-in tool; a chat turn then answers with that
// model. The key never comes back.
//
// KUV_EMAIL and KUV_PASSWORD name an administrator; KUV_VENDOR_URL is the
// vendor's address and KUV_VENDOR_KEY the key to give it.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { call } from './client.mjs';
import { stream } from './chatclient.mjs';

const key = process.env.KUV_VENDOR_KEY;

test('an administrator sets up vendor, model, Gateway and a tool', async () => {
  const login = await call('POST', '/v1/auth/login', {
    body: { email: process.env.KUV_EMAIL, password: process.env.KUV_PASSWORD } });
  assert.equal(login.status, 200, login.text);
  const token = login.json.access_token;
  const seen = [];
  const api = async (method, path, body) => {
    const res = await call(method, path, { token, body });
    seen.push(res.text);
    return res;
  };

  const refused = await call('GET', '/v1/vendors');
  assert.equal(refused.status, 401);

  const vendor = await api('POST', '/v1/vendors', {
    vendor_key: 'anthropic', name: 'Fixture', base_url: process.env.KUV_VENDOR_URL, credentials: key });
  assert.equal(vendor.status, 201, vendor.text);
  assert.equal(vendor.json.has_credentials, true);

  const catalog = await api('GET', `/v1/vendors/${vendor.json.id}/catalog`);
  assert.equal(catalog.status, 200, catalog.text);
  assert.equal(catalog.json.listed, true, catalog.text);
  assert.ok(catalog.json.models.length > 0);
  const offered = catalog.json.models[0].id;

  const unknown = await api('POST', '/v1/models', { vendor_id: vendor.json.id, model_key: 'no-such-model', type: 'chat' });
  assert.equal(unknown.status, 400);
  assert.match(unknown.json.fields.model_key, /^Fixture does not offer a model called "no-such-model"/);
  const model = await api('POST', '/v1/models', { vendor_id: vendor.json.id, model_key: offered, type: 'chat' });
  assert.equal(model.status, 201, model.text);

  const agents = await api('GET', '/v1/agents');
  assert.equal(agents.status, 200, agents.text);
  let gateway = agents.json.find((a) => a.key === 'default');
  const tools = await api('GET', '/v1/tools');
  assert.equal(tools.status, 200, tools.text);
  const tool = tools.json.find((t) => t.name === 'current_time') ?? tools.json[0];
  if (gateway) {
    const saved = await api('PUT', `/v1/agents/${gateway.id}`, { ...gateway, model_id: model.json.id, tools: [tool.name] });
    assert.equal(saved.status, 200, saved.text);
    gateway = saved.json;
  } else {
    const made = await api('POST', '/v1/agents', { key: 'default', name: 'Gateway', model_id: model.json.id, tools: [tool.name] });
    assert.equal(made.status, 201, made.text);
    gateway = made.json;
  }
  assert.equal(gateway.model_id, model.json.id);
  assert.deepEqual(gateway.tools, [tool.name]);

  const granted = await api('PUT', `/v1/tools/${tool.id}`, { status: 'active', grants: [] });
  assert.equal(granted.status, 200, granted.text);
  const setup = await api('GET', '/v1/setup');
  assert.equal(setup.json.ready, true, setup.text);
  assert.equal(setup.json.gateway_model, offered);

  const turn = await stream('/v1/chat/stream', token, { prompt: 'Hello there' });
  assert.equal(turn.status, 200, turn.text);
  const last = turn.frames.at(-1);
  assert.equal(last.type, 'result', JSON.stringify(turn.frames));
  assert.ok(!turn.frames.some((f) => f.type === 'error'), JSON.stringify(turn.frames));
  seen.push(JSON.stringify(turn.frames));

  for (const text of seen) assert.ok(!text.includes(key), 'the vendor key came back');
});
