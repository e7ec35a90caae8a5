// A person signs an HTTP API tool in to an outside service with their own
// account, in a headless Chromium: the tool is made over the real API, the
// browser goes through the authorization server (oidc-provider) and back
// to the server's callback, the grant is kept sealed in the tool, a chat
// turn's call reaches the service's API with the person's access token,
// and disconnecting forgets the grant and nothing else.
//
// KUV_EMAIL/KUV_PASSWORD name the administrator; KUV_AUTH_ISSUER is the
// authorization server, KUV_TOOL_API the API that takes only its tokens;
// KUV_CHROMIUM the browser.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromium } from 'playwright-core';
import { base, call } from './client.mjs';
import { signIn, stream } from './chatclient.mjs';

const env = process.env;
const executablePath = env.KUV_CHROMIUM || '/usr/lib/chromium/chromium-headless-shell';
const callback = `${base}/connect/tool/callback`;

test('an API tool is signed in by the person and calls the service as them', async (t) => {
  const token = await signIn(env.KUV_EMAIL, env.KUV_PASSWORD);
  const registered = await fetch(`${env.KUV_AUTH_ISSUER}/reg`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      redirect_uris: [callback],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      token_endpoint_auth_method: 'client_secret_basic',
    }),
  });
  assert.equal(registered.status, 201);
  const client = await registered.json();

  const browser = await chromium.launch({ executablePath });
  t.after(() => browser.close());
  const person = await browser.newContext();
  const page = await person.newPage();

  // The browser itself asks for the tool, so the sign-in's cookie is its own.
  const created = await page.request.post(`${base}/v1/tools/custom`, {
    headers: { Authorization: `Bearer ${token}` },
    data: {
      template: 'api',
      variant: 'oauth_authorization_code',
      display_name: 'Docs',
      settings: {
        base_url: env.KUV_TOOL_API,
        'auth.client_id': client.client_id,
        'auth.client_secret': client.client_secret,
        'auth.authorize_url': `${env.KUV_AUTH_ISSUER}/auth`,
        'auth.token_url': `${env.KUV_AUTH_ISSUER}/token`,
        'auth.scope': 'openid',
      },
    },
  });
  assert.equal(created.status(), 201, await created.text());
  const tool = await created.json();
  assert.equal(tool.name, 'api_docs');
  assert.ok(tool.connect_url?.startsWith(`${env.KUV_AUTH_ISSUER}/auth?`), JSON.stringify(tool));
  assert.equal(tool.connect_error, undefined);
  assert.match(created.headers()['set-cookie'], /kuv_tool_connect=.*Path=\/connect\/.*HttpOnly.*SameSite=Lax/);

  await page.goto(tool.connect_url);
  await page.waitForURL((url) => url.href.startsWith(callback));
  assert.equal(await page.title(), 'Connected');
  assert.match(await page.textContent('body'), /The tool can now act at the service as you/);
  const finished = page.url();

  // The same address in another browser, or again in this one, finishes
  // nothing.
  const stranger = await (await browser.newContext()).newPage();
  const strangers = await stranger.goto(finished);
  assert.equal(strangers.status(), 400);
  assert.match(await stranger.textContent('body'), /That sign-in took too long, or it was not started here\./);
  const again = await page.goto(finished);
  assert.equal(again.status(), 400);

  const detail = await call('GET', `/v1/tools/${tool.id}`, { token });
  assert.equal(detail.json.connection.connected, true, detail.text);
  assert.ok(detail.json.connection.connected_by, detail.text);
  assert.ok(detail.json.connection.connected_at, detail.text);

  // A turn's call reaches the API with the person's token.
  const agents = await call('GET', '/v1/agents', { token });
  const gateway = agents.json.find((a) => a.key === 'default');
  const saved = await call('PUT', `/v1/agents/${gateway.id}`, {
    token,
    body: { ...gateway, tools: [tool.name], confirm_tools: [] },
  });
  assert.equal(saved.status, 200, saved.text);
  const turn = await stream('/v1/chat/stream', token, { prompt: `What is there? Ask ${tool.name}.` });
  assert.equal(turn.status, 200, turn.text);
  const frame = turn.frames.find((f) => f.type === 'tool' && f.message.done);
  assert.ok(frame, JSON.stringify(turn.frames));
  assert.equal(frame.message.status, 'completed', JSON.stringify(frame));
  assert.match(JSON.stringify(frame.message.output), /tester/);

  const settings = (await call('GET', `/v1/tools/${tool.id}`, { token })).json.settings;
  const gone = await call('DELETE', `/v1/tools/${tool.id}/connection`, { token });
  assert.equal(gone.status, 204, gone.text);
  const after = await call('GET', `/v1/tools/${tool.id}`, { token });
  assert.deepEqual(after.json.connection, { connected: false });
  assert.deepEqual(after.json.settings, settings);
});
