// The chat page on a team server: the administrator sets up a vendor, a
// model and the Gateway through the API, adds a member, and the member
// signs in on the page's form and chats, switches between her two
// workspaces and signs out.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test, after, before } from 'node:test';
import { chromium } from 'playwright-core';

const base = process.env.KUV_URL;
const artefacts = process.env.KUV_ARTEFACTS;
let browser;
let page;
let acme; // the first workspace's name
const shot = (name) => page.screenshot({ path: join(artefacts, `${name}.png`), fullPage: true });

async function call(method, path, token, body) {
  const res = await fetch(base + path, {
    method,
    headers: { ...(token ? { Authorization: `Bearer ${token}` } : {}), ...(body ? { 'Content-Type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  const text = await res.text();
  assert.ok(res.ok, `${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : undefined;
}

before(async () => {
  browser = await chromium.launch({ executablePath: process.env.KUV_CHROMIUM, args: ['--no-sandbox'] });
  page = await browser.newPage({ viewport: { width: 420, height: 800 } });
});
after(async () => {
  await browser?.close();
});

test('a second member signs in on the form and chats', async () => {
  const admin = (await call('POST', '/v1/auth/login', null, { email: process.env.KUV_EMAIL, password: process.env.KUV_PASSWORD }))
    .access_token;
  const vendor = await call('POST', '/v1/vendors', admin, {
    vendor_key: 'anthropic', name: 'Anthropic', base_url: process.env.KUV_VENDOR_URL, credentials: 'sk-ant-team-key',
  });
  const model = await call('POST', '/v1/models', admin, { vendor_id: vendor.id, model_key: 'claude-clock', type: 'chat' });
  await call('POST', '/v1/agents', admin, {
    key: 'default', name: 'Gateway', model_id: model.id, tools: ['current_time'], confirm_tools: [],
  });
  // Bea works in two workspaces: acme, where the Gateway is, and beta.
  const signedIn = await call('POST', '/v1/auth/login', null, { email: process.env.KUV_EMAIL, password: process.env.KUV_PASSWORD });
  acme = signedIn.workspace.name;
  const beta = await call('POST', '/v1/workspaces', admin, { slug: 'beta', name: 'Beta', description: 'The second workspace.' });
  await call('POST', '/v1/users', admin, {
    email: 'bea@example.com', name: 'Bea', password: 'bea password 1', workspaces: [signedIn.workspace.id, beta.id],
  });

  await page.goto(`${base}/chat/`);
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  await page.getByLabel('E-mail', { exact: true }).fill('bea@example.com');
  await page.getByLabel('Password', { exact: true }).fill('not her password');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByText('invalid email or password').waitFor();
  await shot('team-01-refused');
  await page.getByLabel('Password', { exact: true }).fill('bea password 1');
  await page.getByRole('button', { name: 'Sign in' }).click();
  const composer = page.getByLabel('Message', { exact: true });
  await composer.waitFor();
  await composer.fill('What time is it?');
  await composer.press('Enter');
  await page.getByText('It is noon.').waitFor();
  // Without the right to see tools she is offered no details of the call.
  assert.equal(await page.getByRole('button', { name: 'Details' }).count(), 0);
  await shot('team-02-member-chats');

  // The refresh cookie signs her in again after a reload; the access
  // token was in memory only.
  await page.reload();
  await page.getByText('It is noon.').waitFor();
  assert.equal(await page.getByRole('heading', { name: 'Sign in' }).count(), 0);
});

// On a phone-sized window the list (with the account's controls) is
// opened from the menu button.
async function openList() {
  if (!(await page.locator('.sidebar').isVisible())) await page.getByRole('button', { name: 'Conversations' }).click();
}

test('she switches workspace, and signs out', async () => {
  await openList();
  const workspace = page.getByLabel('Workspace', { exact: true });
  assert.equal(await workspace.locator('option:checked').textContent(), acme);
  assert.equal(await page.locator('.chat-row').count(), 1);
  await shot('team-03-account');
  await workspace.selectOption({ label: 'Beta' });
  // The page comes back in the other workspace, with its own (empty) list
  // and a new conversation; the first one stays in acme.
  await page.waitForURL(`${base}/chat/`);
  // Nobody has set beta up yet: she is told so, and can still go back.
  await page.getByText('Ask an administrator to set up the main agent.').waitFor();
  assert.equal(await page.getByLabel('Workspace', { exact: true }).locator('option:checked').textContent(), 'Beta');
  await shot('team-04-other-workspace');

  await page.getByLabel('Workspace', { exact: true }).selectOption({ label: acme });
  await page.waitForURL(`${base}/chat/`);
  await openList();
  await page.locator('.chat-row').first().waitFor();
  await page.locator('.chat-row').first().click();
  await page.getByText('It is noon.').waitFor();
  await shot('team-05-back-in-acme');

  await openList();
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  await shot('team-06-signed-out');
  // The session is gone with its cookie, not only from the page.
  await page.reload();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  const refreshed = await page.evaluate(async () => (await fetch('/v1/auth/refresh', { method: 'POST' })).status);
  assert.equal(refreshed, 401);
});
