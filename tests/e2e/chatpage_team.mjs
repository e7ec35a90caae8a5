// The chat page on a team server: the administrator sets up a vendor, a
// model and the Gateway through the API, adds a member, and the member
// signs in on the page's form and chats.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test, after, before } from 'node:test';
import { chromium } from 'playwright-core';

const base = process.env.KUV_URL;
const artefacts = process.env.KUV_ARTEFACTS;
let browser;
let page;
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
  await call('POST', '/v1/users', admin, { email: 'bea@example.com', name: 'Bea', password: 'bea password 1' });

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
  await shot('team-02-member-chats');

  // The refresh cookie signs her in again after a reload; the access
  // token was in memory only.
  await page.reload();
  await page.getByText('It is noon.').waitFor();
  assert.equal(await page.getByRole('heading', { name: 'Sign in' }).count(), 0);
});
