// The chat page on a team server: the administrator sets up a vendor, a
// model and the Gateway through the API, adds a member, and the member
// signs in on the page's form and chats, switches between her two
// workspaces and signs out.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test, after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { call, clockGateway } from './pageclient.mjs';

const base = process.env.KUV_URL;
const artefacts = process.env.KUV_ARTEFACTS;
let browser;
let page;
let acme; // the first workspace's name
let acmeId;
let beaId;
const shot = (name) => page.screenshot({ path: join(artefacts, `${name}.png`), fullPage: true });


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
  await clockGateway(admin, 'sk-ant-team-key');
  // Bea works in two workspaces: acme, where the Gateway is, and beta.
  const signedIn = await call('POST', '/v1/auth/login', null, { email: process.env.KUV_EMAIL, password: process.env.KUV_PASSWORD });
  acme = signedIn.workspace.name;
  acmeId = signedIn.workspace.id;
  const beta = await call('POST', '/v1/workspaces', admin, { slug: 'beta', name: 'Beta', description: 'The second workspace.' });
  beaId = (await call('POST', '/v1/users', admin, {
    email: 'bea@example.com', name: 'Bea', password: 'bea password 1', workspaces: [signedIn.workspace.id, beta.id],
  })).id;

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

// Bea has more conversations than one read of the list holds: the list
// reads on as she scrolls, an old one opens by its address with its title,
// and an address of a conversation that does not exist, or no longer does,
// says so once instead of failing again and again.
test('a long list reads on, an old conversation opens by address, a missing one says so', async () => {
  let bea = await call('POST', '/v1/auth/login', null, { email: 'bea@example.com', password: 'bea password 1' });
  if (bea.workspace.id !== acmeId) bea = await call('POST', '/v1/auth/workspace', bea.access_token, { workspace_id: acmeId });
  const token = bea.access_token;
  // She may delete her own conversations here.
  const admin = (await call('POST', '/v1/auth/login', null, { email: process.env.KUV_EMAIL, password: process.env.KUV_PASSWORD }))
    .access_token;
  const role = await call('POST', '/v1/roles', admin, { name: 'Tidy', permissions: ['chats:delete'] });
  const group = await call('POST', '/v1/groups', admin, { name: 'Tidy people' });
  await call('PUT', `/v1/groups/${group.id}/members/${beaId}`, admin);
  await call('PUT', `/v1/groups/${group.id}/roles/${role.id}`, admin);
  const made = [];
  for (let i = 0; i < 230; i++) made.push((await call('POST', '/v1/chat/chats/create', token, { title: `Old talk ${i}` })).id);

  await page.goto(`${base}/chat/`);
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  await page.getByLabel('E-mail', { exact: true }).fill('bea@example.com');
  await page.getByLabel('Password', { exact: true }).fill('bea password 1');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByLabel('Message', { exact: true }).waitFor();
  await openList();
  const workspace = page.getByLabel('Workspace', { exact: true });
  if ((await workspace.locator('option:checked').textContent()) !== acme) {
    await workspace.selectOption({ label: acme });
    await page.waitForURL(`${base}/chat/`);
    await openList();
  }
  const rows = page.locator('.chat-row');
  await rows.first().waitFor();
  assert.equal(await rows.count(), 50, 'the first read is one page');
  assert.equal(await page.locator('.chat-row', { hasText: 'Old talk 0' }).count(), 0);

  // Scrolling to the end of the list reads the next page, to the last.
  const more = page.locator('.chats .more');
  for (let pages = 0; (await more.count()) > 0 && pages < 10; pages++) {
    const before = await rows.count();
    await more.scrollIntoViewIfNeeded();
    await page.waitForFunction((n) => document.querySelectorAll('.chat-row').length > n || !document.querySelector('.chats .more'), before);
  }
  await page.locator('.chat-row', { hasText: 'Old talk 0' }).waitFor();
  const ids = await rows.evaluateAll((all) => all.map((r) => r.getAttribute('data-chat')));
  assert.equal(ids.length, 231, 'every conversation and the first one she had');
  assert.equal(new Set(ids).size, ids.length, 'none listed twice');
  await page.locator('.chat-row', { hasText: 'Old talk 0' }).scrollIntoViewIfNeeded();
  await shot('team-07-long-list-read-on');

  // An old conversation by its address, on a fresh load: its title comes
  // from the conversation itself, not from the first page of the list.
  const asked = [];
  page.on('request', (r) => {
    if (/\/v1\/chat\/(history|chats\/[^/?]+$)/.test(new URL(r.url()).pathname)) asked.push(new URL(r.url()).pathname);
  });
  await page.goto(`${base}/chat/c/${made[3]}`);
  await page.locator('.top .chat-title', { hasText: 'Old talk 3' }).waitFor();
  await page.getByLabel('Message', { exact: true }).waitFor();
  assert.equal(await page.getByText('There is no such conversation').count(), 0);
  await shot('team-08-old-conversation-by-address');

  // An address that names no conversation of hers.
  for (const [what, id] of [['never made', 'no-such-conversation'], ['deleted', made[5]]]) {
    if (what === 'deleted') {
      await page.goto(`${base}/chat/c/${id}`);
      await page.locator('.top .chat-title', { hasText: 'Old talk 5' }).waitFor();
      // Deleted from elsewhere (another tab, her phone), then read again.
      await call('POST', `/v1/chat/chats/delete/${id}`, token);
      await page.reload();
    } else {
      await page.goto(`${base}/chat/c/${id}`);
    }
    await page.getByRole('heading', { name: 'There is no such conversation' }).waitFor();
    asked.length = 0;
    await page.waitForTimeout(3000);
    assert.ok(asked.length === 0, `${what}: asked again and again: ${asked.join(', ')}`);
    assert.equal(await page.getByLabel('Message', { exact: true }).count(), 0, `${what}: nothing to write into`);
    assert.equal(await page.locator('.top .chat-title').count(), 0, `${what}: no title`);
    await shot(`team-09-missing-${what.replace(' ', '-')}`);
  }
  await page.getByRole('link', { name: 'Start a new conversation' }).click();
  await page.getByLabel('Message', { exact: true }).waitFor();
  assert.match(new URL(page.url()).pathname, /^\/chat\/?$/);
});
