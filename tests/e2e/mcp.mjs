// An administrator connects outside MCP servers over the real API: one
// that signs in with OAuth (the person's browser goes through the
// authorization server and back to the callback, and the person's hub
// socket hears how it ended), one with an API key and one without
// authentication, each synced into the tool list.
//
// KUV_EMAIL/KUV_PASSWORD name the administrator; KUV_MCP_OAUTH_URL,
// KUV_MCP_KEY_URL and KUV_MCP_OPEN_URL the three servers.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { test } from 'node:test';
import WebSocket from 'ws';
import { assertTokens, base, call } from './client.mjs';

const login = async () =>
  assertTokens(await call('POST', '/v1/auth/login', {
    body: { email: process.env.KUV_EMAIL, password: process.env.KUV_PASSWORD } }));

// A browser at the sign-in address: follows redirects with its cookies
// until one leads back to this server's callback.
async function browse(address, callback) {
  const jar = new Map();
  let url = address;
  for (let hop = 0; hop < 10; hop++) {
    const cookie = [...jar].map(([k, v]) => `${k}=${v}`).join('; ');
    const res = await fetch(url, { redirect: 'manual', headers: cookie ? { Cookie: cookie } : {} });
    for (const line of res.headers.getSetCookie()) {
      const [pair] = line.split(';');
      const eq = pair.indexOf('=');
      jar.set(pair.slice(0, eq).trim(), pair.slice(eq + 1));
    }
    const location = res.headers.get('location');
    assert.ok(location, `the sign-in stopped at ${url} with ${res.status}`);
    const next = new URL(location, url).toString();
    if (next.startsWith(callback)) return next;
    url = next;
  }
  throw new Error('the sign-in never came back');
}

// Waits for a message the predicate accepts, at most ten seconds.
async function heardFrom(ws, heard, accept, what) {
  const deadline = Date.now() + 10_000;
  while (!heard.some(accept)) {
    const left = deadline - Date.now();
    assert.ok(left > 0, `no ${what} in ${JSON.stringify(heard)}`);
    await Promise.race([once(ws, 'message'), new Promise((r) => setTimeout(r, left))]);
  }
}

test('an OAuth connection is signed in by the browser and its tools arrive', async (t) => {
  const me = await login();
  const ws = new WebSocket(base.replace(/^http/, 'ws') + '/v1/ws');
  t.after(() => ws.close());
  const heard = [];
  ws.on('message', (data) => heard.push(JSON.parse(data.toString())));
  await once(ws, 'open');
  ws.send(JSON.stringify({ type: 'authenticate', token: me.token, source: 'console' }));
  await heardFrom(ws, heard, (m) => m.type === 'authenticated', 'sign-in of the socket');

  const made = await call('POST', '/v1/mcp-servers', {
    token: me.token, body: { name: 'Docs', url: process.env.KUV_MCP_OAUTH_URL, auth_type: 'oauth' } });
  assert.equal(made.status, 201, made.text);
  const id = made.json.id;

  const begun = await call('POST', `/v1/mcp-servers/${id}/connect`, { token: me.token });
  assert.equal(begun.status, 200, begun.text);
  const authorize = new URL(begun.json.authorize_url);
  assert.equal(authorize.searchParams.get('code_challenge_method'), 'S256');
  assert.equal(authorize.searchParams.get('resource'), process.env.KUV_MCP_OAUTH_URL);
  const cookie = begun.cookies.find((c) => c.startsWith('kuv_mcp_connect='));
  assert.ok(cookie, 'the browser keeps the sign-in nonce');
  assert.match(cookie, /HttpOnly/);

  const callback = `${base}/connect/mcp/callback`;
  const back = await browse(authorize.toString(), callback);
  const path = back.slice(base.length);
  const nonce = cookie.split(';')[0];

  const foreign = await call('GET', path);
  assert.equal(foreign.status, 400, 'another browser cannot finish it');
  const page = await call('GET', path, { headers: { Cookie: nonce } });
  assert.equal(page.status, 200, page.text);
  assert.match(page.text, /Connected to Docs/);
  assert.match(page.text, /Its tools are now available to grant in the console\./);
  const replayed = await call('GET', path, { headers: { Cookie: nonce } });
  assert.equal(replayed.status, 400, 'a sign-in finishes once');

  const notice = (m) => m.type === 'notification' && m.payload?.type === 'mcp_connection';
  await heardFrom(ws, heard, notice, 'notice of the connection');
  const notices = heard.filter(notice);
  assert.equal(notices.length, 1, JSON.stringify(notices));
  assert.deepEqual(notices[0].payload.payload, {
    id, connected: true, name: 'Docs', detail: 'Its tools are now available to grant.' });

  const listed = await call('GET', '/v1/mcp-servers', { token: me.token });
  assert.equal(listed.status, 200);
  assert.equal(listed.json.callback_url, callback);
  const docs = listed.json.servers.find((s) => s.id === id);
  assert.equal(docs.connected, true);
  assert.equal(docs.has_oauth_client_secret, true);
  for (const key of ['oauth_client_secret', 'api_key', 'oauth_access_token', 'oauth_refresh_token']) {
    assert.equal(docs[key], undefined, key);
  }
  const tools = await call('GET', `/v1/mcp-servers/${id}/tools`, { token: me.token });
  assert.deepEqual(tools.json.map((t) => t.name), ['docs_args', 'docs_echo', 'docs_fails', 'docs_mixed',
    'docs_structured', 'docs_words']);
});

test('connections with a key and without authentication sync the same way', async () => {
  const me = await login();
  for (const [name, url, extra] of [
    ['Keyed', process.env.KUV_MCP_KEY_URL, { auth_type: 'api_key', api_key: 'test-key' }],
    ['Open', process.env.KUV_MCP_OPEN_URL, { auth_type: 'none' }],
  ]) {
    const made = await call('POST', '/v1/mcp-servers', { token: me.token, body: { name, url, ...extra } });
    assert.equal(made.status, 201, made.text);
    assert.ok(!made.text.includes('test-key'));
    const synced = await call('POST', `/v1/mcp-servers/${made.json.id}/sync`, { token: me.token });
    assert.equal(synced.status, 200, synced.text);
    assert.deepEqual(synced.json, { offered: 6, added: 6, changed: 0, missing: 0, skipped: 0 });
  }
  const unknown = await call('POST', '/v1/mcp-servers/999999/sync', { token: me.token });
  assert.equal(unknown.status, 502);
  assert.equal(unknown.json.error, 'sync_failed');
});
