// What the browser scripts share outside the page: JSON calls to the server
// under test (KUV_URL) with a bearer token, any answer but a success
// failing the script, and a team workspace's main agent set up to answer
// with the vendor fixture's clock model.
import assert from 'node:assert/strict';

const base = process.env.KUV_URL;

export async function call(method, path, token, body) {
  const res = await fetch(base + path, {
    method,
    headers: { ...(token ? { Authorization: `Bearer ${token}` } : {}), ...(body ? { 'Content-Type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  const text = await res.text();
  assert.ok(res.ok, `${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : undefined;
}

// The vendor at KUV_VENDOR_URL, its clock model and the Gateway on it with
// the clock tool, made by the administrator holding `admin`.
export async function clockGateway(admin, credentials) {
  const vendor = await call('POST', '/v1/vendors', admin, {
    vendor_key: 'anthropic', name: 'Anthropic', base_url: process.env.KUV_VENDOR_URL, credentials,
  });
  const model = await call('POST', '/v1/models', admin, { vendor_id: vendor.id, model_key: 'claude-clock', type: 'chat' });
  await call('POST', '/v1/agents', admin, { key: 'default', name: 'Gateway', model_id: model.id, tools: ['current_time'], confirm_tools: [] });
}
