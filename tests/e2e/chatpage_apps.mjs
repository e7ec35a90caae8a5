// Apps in the chat page on `kuv personal`: an app made from the templates
// shows on the Apps page, is developed beside its conversation with the
// app's preview, published there (its versions and development
// conversations listed beside it), opened in a frame of the page, pinned to
// the conversation list (relabelled, unpinned), talked about in a
// conversation of its own, and removed; then one made on the page from the
// plan the model writes. Every step leaves a screenshot in KUV_ARTEFACTS.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { call } from './client.mjs';
import { madeApp, owner } from './appsclient.mjs';

const base = process.env.KUV_URL;
const artefacts = process.env.KUV_ARTEFACTS;
let browser;
let page;
let token;
let app;
const shot = (name) => page.screenshot({ path: join(artefacts, `${name}.png`), fullPage: true });
const api = async (method, path, body) => {
  const r = await call(method, path, { token, body });
  assert.ok(r.status < 300, `${method} ${path}: ${r.status} ${r.text}`);
  return r.json;
};

async function useModel(id) {
  const gateway = (await api('GET', '/v1/agents')).find((a) => a.key === 'default');
  await api('PUT', `/v1/agents/${gateway.id}`, { ...gateway, model_id: id });
}

before(async () => {
  // Set up as the first-run steps would: a name, a vendor, the Gateway's model.
  const signed = await owner('anthropic', process.env.KUV_VENDOR_URL, ['claude-clock']);
  token = signed.token;
  const setup = await api('GET', '/v1/setup');
  const me = await api('GET', `/v1/users/${setup.owner_id}`);
  await api('PUT', `/v1/users/${setup.owner_id}`, { email: me.email, name: 'Ada', status: me.status });
  await useModel(signed.models['claude-clock']);
  app = await madeApp(token, {
    name: 'Field notes', description: 'Notes the team takes in the field.', database: 'sqlite', tools: [],
    plan: 'A page that lists field notes and adds one.',
  });
  browser = await chromium.launch({ executablePath: process.env.KUV_CHROMIUM, args: ['--no-sandbox'] });
  page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
});
after(async () => {
  await browser?.close();
});

test('the Apps page lists the app, and its development shows the preview beside the conversation', async () => {
  await page.goto(`${base}/chat/`);
  await page.getByRole('link', { name: 'Apps', exact: true }).click();
  const card = page.locator(`.app-card[data-app="${app.id}"]`);
  await card.getByText('Field notes').waitFor();
  await card.getByText('Not published yet').waitFor();
  await page.getByRole('button', { name: 'Make an app' }).click();
  const making = page.getByRole('form', { name: 'Make an app' });
  await making.getByLabel('Where it keeps its records').waitFor();
  await shot('apps-01-page-and-making');
  await making.getByRole('button', { name: 'Cancel' }).click();

  await card.getByRole('link', { name: 'Develop' }).click();
  await page.waitForURL(new RegExp(`/chat/c/${app.chat_id}$`));
  const preview = page.getByRole('complementary', { name: 'The app being made' });
  const frame = preview.locator('iframe.app-frame');
  await frame.waitFor();
  assert.match(await frame.getAttribute('src'), new RegExp(`^/apps/${app.handle}/~[A-Za-z0-9_-]+/$`));
  await preview.locator('[data-dev="running"]').waitFor();
  await page.waitForTimeout(1500); // the app's own screens paint in the frame
  await shot('apps-02-development-preview');

  // Published from the preview.
  await preview.getByRole('button', { name: 'Publish' }).click();
  await preview.getByLabel('What changed').fill('The first notes.');
  await preview.getByRole('button', { name: 'Publish version 1' }).click();
  await preview.getByText('Version 1 is published.').waitFor();
  // Its versions, and the conversations it was developed in.
  await preview.getByText('Versions and conversations').click();
  const versions = preview.getByRole('region', { name: 'Versions' });
  await versions.locator('[data-version="1"]', { hasText: 'in use' }).waitFor();
  await versions.getByText('The first notes.').waitFor();
  const talks = preview.getByRole('region', { name: 'Development conversations' });
  await talks.getByText('current').waitFor();
  await shot('apps-03-published');

  // Published again, then development goes back to version 1 while the
  // people it is given to keep version 2.
  await preview.getByRole('button', { name: 'Publish' }).click();
  await preview.getByLabel('What changed').fill('The same notes, again.');
  await preview.getByRole('button', { name: 'Publish version 2' }).click();
  await preview.getByText('Version 2 is published.').waitFor();
  await versions.locator('[data-version="2"]', { hasText: 'in use' }).waitFor();
  await versions.locator('[data-version="1"]').getByRole('button', { name: 'Go back to this version' }).click();
  await versions
    .getByText('The app in development is version 1 again. People keep using version 2 until the next publish.')
    .waitFor();
  assert.equal((await api('GET', `/v1/artifacts/${app.id}`)).published, 2);
  const listed = await api('GET', `/v1/artifacts/${app.id}/versions`);
  assert.deepEqual(listed.versions.map((v) => [v.number, v.in_use]), [[2, true], [1, false]]);
  await shot('apps-03b-back-to-version-1');

  // A fresh development conversation beside the preview, then the first
  // one continued again.
  const openMore = async () => {
    const more = preview.locator('details.app-more');
    await more.waitFor();
    if (!(await more.evaluate((d) => d.open))) await more.locator('summary').click();
  };
  await talks.getByRole('button', { name: 'Start a fresh conversation' }).click();
  await page.waitForURL((u) => /\/chat\/c\/ch_/.test(u.pathname) && !u.pathname.endsWith(app.chat_id));
  const fresh = new URL(page.url()).pathname.split('/').pop();
  assert.equal((await api('GET', `/v1/artifacts/${app.id}`)).chat_id, fresh);
  await preview.locator('iframe.app-frame').waitFor();
  await openMore();
  await talks.getByRole('button', { name: 'Continue this one' }).waitFor();
  assert.equal(await talks.locator('li').count(), 2);
  assert.equal(await talks.getByText('current').count(), 1);
  await shot('apps-03c-fresh-development-conversation');
  await talks.getByRole('button', { name: 'Continue this one' }).click();
  await page.waitForURL(new RegExp(`/chat/c/${app.chat_id}$`));
  assert.equal((await api('GET', `/v1/artifacts/${app.id}`)).chat_id, app.chat_id);
  await openMore();
  await talks.getByRole('button', { name: 'Continue this one' }).waitFor();
  assert.equal(await talks.getByText('current').count(), 1);
});

test('an app opens in a frame, is pinned to the list, relabelled and unpinned', async () => {
  await page.getByRole('link', { name: 'Apps', exact: true }).click();
  const card = page.locator(`.app-card[data-app="${app.id}"]`);
  await card.getByText('Version 2').waitFor();
  await card.getByRole('button', { name: 'Open' }).click();
  await page.waitForURL(new RegExp(`/chat/apps/${app.id}$`));
  const frame = page.frameLocator('iframe.app-frame');
  await page.locator('iframe.app-frame').waitFor();
  await frame.locator('body').waitFor();
  const pin = page.locator(`.pin[data-app="${app.id}"]`);
  await pin.getByText('Field notes').waitFor();
  await page.waitForTimeout(1500);
  await shot('apps-04-opened-and-pinned');

  await pin.hover();
  await pin.getByRole('button', { name: 'Change the pin of Field notes' }).click();
  await pin.getByLabel('Label').fill('Notes');
  await pin.getByLabel('Colour').selectOption('green');
  await pin.getByRole('button', { name: 'Save' }).click();
  await pin.locator('a.colour-green', { hasText: 'Notes' }).waitFor();
  await pin.hover();
  await pin.getByRole('button', { name: 'Unpin Notes' }).click();
  await pin.waitFor({ state: 'detached' });
});

test('a conversation about the app is its own, and the app is removed after asking', async () => {
  await page.getByRole('link', { name: 'Apps', exact: true }).click();
  const card = page.locator(`.app-card[data-app="${app.id}"]`);
  await card.getByRole('button', { name: 'Talk about it' }).click();
  await page.locator('.about-app', { hasText: 'About Field notes' }).waitFor();
  const composer = page.getByLabel('Message', { exact: true });
  await composer.fill('What time is it?');
  await composer.press('Enter');
  await page.getByText('It is noon.').waitFor();
  await page.waitForURL(/\/chat\/c\/ch_/);
  const chat = new URL(page.url()).pathname.split('/').pop();
  const history = await api('POST', '/v1/chat/history', { chat_id: chat });
  assert.deepEqual(history.meta.app, { id: app.id, mode: 'use' });
  await page.reload();
  await page.locator('.about-app', { hasText: 'About Field notes' }).waitFor();
  await shot('apps-05-talked-about');

  await page.getByRole('link', { name: 'Apps', exact: true }).click();
  await card.getByRole('link', { name: 'Earlier talk' }).waitFor();
  // The opened app lists the conversations about it.
  await card.getByRole('button', { name: 'Open' }).click();
  const earlier = page.getByLabel('Earlier conversations about it');
  await earlier.waitFor();
  assert.deepEqual(await earlier.locator('option').evaluateAll((os) => os.map((o) => o.value).filter(Boolean)), [chat]);
  // A copy of it without its records, under the name given, listed beside
  // it and removed again.
  await page.getByRole('link', { name: 'Apps', exact: true }).click();
  const answers = [(d) => d.accept('Field notes copy'), (d) => d.dismiss()];
  const answer = (d) => void answers.shift()?.(d);
  page.on('dialog', answer);
  await card.getByRole('button', { name: 'Copy' }).click();
  const copied = page.locator('.app-card', { hasText: 'Field notes copy' });
  await copied.waitFor();
  page.off('dialog', answer);
  assert.equal(answers.length, 0, 'asked its name and whether the records go with it');
  assert.equal(await page.locator('.app-card').count(), 2);
  await copied.getByText('Not published yet').waitFor();
  await shot('apps-05b-copied');
  page.once('dialog', (d) => void d.accept());
  await copied.getByRole('button', { name: 'Delete' }).click();
  await copied.waitFor({ state: 'detached' });

  page.once('dialog', (d) => void d.accept());
  await card.getByRole('button', { name: 'Delete' }).click();
  await card.waitFor({ state: 'detached' });
  assert.equal((await call('GET', `/v1/artifacts/${app.id}`, { token })).status, 404);
  await page.getByText('No apps yet.').waitFor();
});

test('an app is made on the page from the plan the model writes', async () => {
  const planner = await api('POST', '/v1/vendors', {
    vendor_key: 'openai-compatible', name: 'Planner', base_url: `${process.env.KUV_VENDOR_URL}/v1`, credentials: 'sk-plan',
  });
  const plan = await api('POST', '/v1/models', { vendor_id: planner.id, model_key: 'gpt-plan', type: 'chat' });
  await useModel(plan.id);
  await page.getByRole('button', { name: 'Make an app' }).click();
  const making = page.getByRole('form', { name: 'Make an app' });
  // A refusal comes back beside its field before anything is written.
  await making.getByLabel('Name').fill('n'.repeat(120));
  await making.getByLabel('What it is for').fill('Lists the birds seen on a walk.');
  await making.getByLabel('Name').evaluate((el) => el.removeAttribute('maxlength'));
  await making.getByLabel('Name').fill('n'.repeat(121));
  await making.getByRole('button', { name: 'Write the plan' }).click();
  await making.locator('[data-field="name"]', { hasText: 'is at most 120 characters' }).waitFor();
  await making.getByLabel('Name').fill('Bird walk');
  await making.getByRole('button', { name: 'Write the plan' }).click();
  const written = making.getByLabel('The plan (yours to change)');
  await written.waitFor({ timeout: 60000 });
  assert.ok((await written.inputValue()).length > 0, 'the model wrote a plan');
  await written.fill(`${await written.inputValue()}\nAlso count the birds.`);
  await shot('apps-06-plan-written');
  await making.getByRole('button', { name: 'Make the app' }).click();
  await page.waitForURL(/\/chat\/c\/ch_/);
  await page.getByRole('complementary', { name: 'The app being made' }).locator('strong', { hasText: 'Bird walk' }).waitFor();
  const made = (await api('GET', '/v1/artifacts')).find((a) => a.name === 'Bird walk');
  assert.match(made.plan, /Also count the birds\.$/);
});
