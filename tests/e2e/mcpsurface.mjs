// The server's own MCP endpoint as a person's AI application sees it: the
// MCP SDK's client over streamable HTTP with an access token that the
// server's authorization server gave through the browser flow (signed in
// and allowed in a headless Chromium), and the console's choice of the
// tools the endpoint exposes.
//
// KUV_URL is the server, whose configured base address ends in "/"; KUV_EMAIL and
// KUV_PASSWORD name a person with a workspace, KUV_OTHER_EMAIL and
// KUV_OTHER_PASSWORD another person of another workspace; KUV_CHROMIUM
// the browser.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import * as oauth from 'oauth4webapi';
import { chromium } from 'playwright-core';
import { base, call, callbackListener } from './client.mjs';

const executablePath = process.env.KUV_CHROMIUM || '/usr/lib/chromium/chromium-headless-shell';
const insecure = { [oauth.allowInsecureRequests]: true };
const origin = new URL(base).origin;
const endpoint = new URL('/mcp', base);
const notEnabled = '{"error":"tool not enabled","success":false}';

let browser;
let listener;
let redirectURI;
let as;
let client;
let adaToken;
let bobToken;

// An access token for the person, signed in and allowed in a browser of
// their own.
async function tokenFor(email, password) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const verifier = oauth.generateRandomCodeVerifier();
  const state = oauth.generateRandomState();
  const url = new URL(as.authorization_endpoint);
  for (const [k, v] of Object.entries({
    client_id: client.client_id, redirect_uri: redirectURI, response_type: 'code', scope: 'mcp', state,
    code_challenge: await oauth.calculatePKCECodeChallenge(verifier), code_challenge_method: 'S256',
  })) url.searchParams.set(k, v);
  const caught = new Promise((resolve) => {
    listener.onRequest = resolve;
  });
  await page.goto(url.href);
  await page.fill('input[name=email]', email);
  await page.fill('input[name=password]', password);
  await page.click('button[type=submit]');
  await page.click('button[value=approve]');
  const params = oauth.validateAuthResponse(as, client, await caught, state);
  await context.close();
  const res = await oauth.authorizationCodeGrantRequest(as, client, oauth.None(), params, redirectURI, verifier, insecure);
  return (await oauth.processAuthorizationCodeResponse(as, client, res)).access_token;
}

async function connect(token) {
  const transport = new StreamableHTTPClientTransport(endpoint, {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const mcp = new Client({ name: 'kuv-e2e', version: '1.0.0' });
  await mcp.connect(transport);
  return { mcp, transport };
}

async function names(mcp) {
  return (await mcp.listTools()).tools.map((t) => t.name);
}

before(async () => {
  listener = await callbackListener();
  redirectURI = listener.uri;
  const issuer = new URL(origin);
  as = await oauth.processDiscoveryResponse(issuer,
    await oauth.discoveryRequest(issuer, { algorithm: 'oauth2', ...insecure }));
  client = await oauth.processDynamicClientRegistrationResponse(await oauth.dynamicClientRegistrationRequest(
    as, { client_name: 'My assistant', redirect_uris: [redirectURI], token_endpoint_auth_method: 'none' }, insecure));
  browser = await chromium.launch({ executablePath, args: ['--no-sandbox'] });
  adaToken = await tokenFor(process.env.KUV_EMAIL, process.env.KUV_PASSWORD);
  bobToken = await tokenFor(process.env.KUV_OTHER_EMAIL, process.env.KUV_OTHER_PASSWORD);
});

after(async () => {
  await browser?.close();
  listener?.close();
});

test('the description needs no token and names the base address once', async () => {
  const res = await fetch(new URL('/mcp/.well-known/mcp', base));
  assert.equal(res.status, 200);
  const doc = await res.json();
  assert.equal(doc.endpoint, '/mcp');
  assert.deepEqual(doc.authentication.authorization_servers, [origin]);
  assert.equal(doc.authentication.resource_metadata, `${origin}/.well-known/oauth-protected-resource`);
});

test('without a bearer token, or from a page of another origin, nothing gets through', async () => {
  const init = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: {} });
  const post = (headers) => fetch(endpoint, {
    method: 'POST', headers: { 'Content-Type': 'application/json', ...headers }, body: init,
  });
  for (const headers of [{}, { Authorization: 'Bearer' }, { Authorization: 'Basic YWRhOnB3' }]) {
    const res = await post(headers);
    assert.equal(res.status, 401, JSON.stringify(headers));
    assert.equal(res.headers.get('www-authenticate'),
      `Bearer resource_metadata="${origin}/.well-known/oauth-protected-resource"`);
  }
  for (const headers of [{}, { Authorization: `Bearer ${adaToken}` }]) {
    const res = await post({ Origin: 'http://evil.example', ...headers });
    assert.equal(res.status, 403);
    assert.deepEqual(await res.json(),
      { error: 'forbidden', error_description: 'this origin may not use this endpoint' });
  }
});

test('the SDK client lists the exposed tools and calls one; the console narrows them', async () => {
  const first = await connect(adaToken);
  const all = await names(first.mcp);
  assert.ok(all.includes('current_time'), all.join());
  for (const internal of ['tool_guide', 'integrations']) assert.ok(!all.includes(internal), internal);
  const answer = await first.mcp.callTool({ name: 'current_time', arguments: {} });
  assert.equal(answer.content.length, 1);
  assert.equal(answer.content[0].type, 'text');
  assert.ok(!answer.isError, answer.content[0].text);
  assert.doesNotThrow(() => JSON.parse(answer.content[0].text));

  // Another person's token does not reach this person's session.
  const foreign = await fetch(endpoint, {
    method: 'POST',
    headers: {
      'Content-Type': 'application/json', Accept: 'application/json, text/event-stream',
      Authorization: `Bearer ${bobToken}`, 'Mcp-Session-Id': first.transport.sessionId,
    },
    body: JSON.stringify({ jsonrpc: '2.0', id: 9, method: 'tools/list' }),
  });
  assert.equal(foreign.status, 404);

  const login = await call('POST', '/v1/auth/login',
    { body: { email: process.env.KUV_EMAIL, password: process.env.KUV_PASSWORD } });
  assert.equal(login.status, 200, login.text);
  const token = login.json.access_token;
  const screen = await call('GET', '/v1/mcp-server', { token });
  assert.equal(screen.status, 200, screen.text);
  assert.equal(screen.json.configured, false);
  assert.ok(screen.json.tools.every((t) => t.exposed));
  assert.ok(screen.json.tools.every((t) => t.source === 'Built-in'));

  for (const [body, field] of [
    [{ tool_config: {} }, 'brain_config'],
    [{ tool_config: { current_time: { enabled: 'yes' } }, brain_config: [] }, 'tool_config'],
    [{ tool_config: [], brain_config: [] }, 'tool_config'],
  ]) {
    const bad = await call('PUT', '/v1/mcp-server', { token, body });
    assert.equal(bad.status, 400, bad.text);
    assert.deepEqual(Object.keys(bad.json.fields), [field]);
  }
  const saved = await call('PUT', '/v1/mcp-server',
    { token, body: { tool_config: { current_time: { enabled: true } }, brain_config: [] } });
  assert.equal(saved.status, 200, saved.text);
  assert.equal(saved.json.configured, true);

  const second = await connect(adaToken);
  assert.deepEqual(await names(second.mcp), ['current_time']);
  const switchedOff = all.find((n) => n !== 'current_time');
  const refused = await first.mcp.callTool({ name: switchedOff, arguments: {} });
  assert.equal(refused.isError, true);
  assert.equal(refused.content[0].text, notEnabled);

  for (const { mcp, transport } of [first, second]) {
    await transport.terminateSession();
    await mcp.close();
  }
});

test('a tool that asks the person first in a chat is refused with a sentence, not run', async () => {
  const login = await call('POST', '/v1/auth/login',
    { body: { email: process.env.KUV_EMAIL, password: process.env.KUV_PASSWORD } });
  const token = login.json.access_token;
  const { mcp, transport } = await connect(adaToken);
  const ran = await mcp.callTool({ name: 'current_time', arguments: {} });
  assert.ok(!ran.isError, ran.content[0].text);

  // An agent of the workspace asks the person before it reads the clock.
  const asks = await call('POST', '/v1/agents', {
    token, body: { key: 'careful', name: 'Careful', tools: ['current_time'], confirm_tools: ['current_time'] } });
  assert.equal(asks.status, 201, asks.text);
  const refused = await mcp.callTool({ name: 'current_time', arguments: {} });
  assert.equal(refused.isError, true);
  assert.equal(refused.content[0].text,
    `{"error":"this action requires a person's approval and cannot run over this surface","success":false}`);

  const gone = await call('DELETE', `/v1/agents/${asks.json.id}`, { token });
  assert.equal(gone.status, 204, gone.text);
  assert.ok(!(await mcp.callTool({ name: 'current_time', arguments: {} })).isError);
  await transport.terminateSession();
  await mcp.close();
});
