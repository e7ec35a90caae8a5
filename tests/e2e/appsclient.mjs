// What the app scripts of the personal edition share: its owner signed in
// with models of the vendor fixture, waiting on what the server does in the
// background, and an app made from the templates whose development came up.
import assert from 'node:assert/strict';
import { call } from './client.mjs';

export async function until(what, probe, seconds = 60) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const got = await probe();
    if (got) return got;
    assert.ok(Date.now() < deadline, `waited for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// The owner's token, and the ids of the vendor's models by their keys.
export async function owner(vendorKey, url, keys) {
  const signed = await call('POST', '/v1/auth/local');
  assert.equal(signed.status, 200, signed.text);
  const token = signed.json.access_token;
  const vendor = await call('POST', '/v1/vendors', {
    token, body: { vendor_key: vendorKey, name: 'Fixture', base_url: url, credentials: 'sk-fixture' } });
  assert.equal(vendor.status, 201, vendor.text);
  const models = {};
  for (const key of keys) {
    const model = await call('POST', '/v1/models', { token, body: { vendor_id: vendor.json.id, model_key: key, type: 'chat' } });
    assert.equal(model.status, 201, model.text);
    models[key] = model.json.id;
  }
  return { token, models };
}

// An app of the first look made with `fields`, once its development runs.
export async function madeApp(token, fields) {
  const options = await call('GET', '/v1/artifacts/options', { token });
  assert.equal(options.status, 200, options.text);
  const made = await call('POST', '/v1/artifacts', { token, body: { look: options.json.looks[0].key, ...fields } });
  assert.equal(made.status, 201, made.text);
  await until('the first start', async () => {
    const b = await call('GET', `/v1/artifacts/${made.json.id}`, { token });
    assert.notEqual(b.json.dev?.status, 'failed', b.text);
    return b.json.dev?.status === 'running';
  }, 90);
  return made.json;
}
