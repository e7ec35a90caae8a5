// More of the console on a team server of its own: a workflow that takes
// part once published with a rule, a tool's sealed token never shown back,
// and a machine's join token shown once.
import assert from 'node:assert/strict';
import { test, after, before } from 'node:test';
import { api, base, consolePage, flash, shot, signInAsAdmin } from './consoleclient.mjs';

let browser;
let page;
let area;
let row;

before(async () => {
  ({ browser, page, area, row } = await consolePage());
  await signInAsAdmin(page);
  await page.getByRole('navigation', { name: 'Console' }).waitFor();
});
after(async () => {
  await browser?.close();
});

test('a workflow takes part once a version is published and a rule names whose turns it takes', async () => {
  await api('POST', '/v1/groups', { name: 'Support' });
  await area('Workflows');
  await page.getByRole('button', { name: 'Add a workflow' }).click();
  const form = page.getByRole('form', { name: 'Add a workflow' });
  await form.getByLabel('Name').fill('Careful answers');
  await form.getByRole('button', { name: 'Add the workflow' }).click();
  await flash(page, 'The workflow Careful answers was added as a draft.');
  await row('Workflows', 'Careful answers').getByRole('button', { name: 'Versions and rules' }).click();
  const detail = page.getByRole('region', { name: 'The workflow Careful answers' });
  await detail.getByText('Does not take part yet').waitFor();

  const version = detail.getByRole('form', { name: 'Add a version' });
  await version.getByText('Add a version', { exact: true }).click();
  await version.getByLabel('System prompt').fill('Answer carefully.');
  const added = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/versions'));
  await version.getByRole('button', { name: 'Add the version' }).click();
  const answer = await added;
  assert.equal(answer.status(), 201, await answer.text());
  await flash(page, 'A new version of Careful answers was added.');
  await row('Versions of Careful answers', 'Answer carefully.').getByRole('button', { name: 'Publish' }).click();
  await flash(page, 'Version 1 of Careful answers was published.');

  const rules = detail.getByRole('form', { name: 'Rules' });
  await rules.getByRole('button', { name: 'Add a rule' }).click();
  await rules.getByLabel('Which').selectOption({ label: 'Support' });
  await rules.getByRole('button', { name: 'Save the rules' }).click();
  await flash(page, 'The rules of Careful answers were saved.');
  await detail.getByText('Takes part').waitFor();
  await shot(page, '60-workflow');
  const listed = (await api('GET', '/v1/workflows')).find((w) => w.name === 'Careful answers');
  const stored = await api('GET', `/v1/workflows/${listed.id}/assignments`);
  const support = (await api('GET', '/v1/groups')).find((g) => g.name === 'Support');
  assert.deepEqual(stored, [{ match_type: 'group', match_value: String(support.id), priority: 0 }]);
});

// The API tool's bearer token is sealed: its input starts empty whenever
// the tool is opened, the page never holds it again, and an edit sends it
// empty, which the server takes as "keep the stored one".
test('a tool’s sealed token is never shown back, and left empty it is sent empty', async () => {
  const token = 'a-token-nobody-sees-again';
  await area('Tools');
  await page.getByRole('button', { name: 'New tool' }).click();
  await page.getByRole('button', { name: /HTTP API/ }).click();
  await page.getByLabel('Kind').selectOption('bearer');
  const form = page.getByRole('form', { name: 'The tool’s settings' });
  await form.getByLabel('Name people see').fill('Health');
  await form.getByLabel('Base address').fill(`${base}/healthz`);
  await form.getByLabel('Token').fill(token);
  const made = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/v1/tools/custom');
  await form.getByRole('button', { name: 'Make the tool' }).click();
  assert.equal(JSON.parse((await made).request().postData()).settings['auth.token'], token);
  await flash(page, 'The tool Health was made.');

  const opened = page.getByRole('form', { name: 'Settings of Health' });
  await opened.waitFor();
  assert.equal(await opened.getByLabel('Token').inputValue(), '');
  await opened.getByText('Stored and never shown; leave empty to keep it.').waitFor();
  assert.ok(!(await page.content()).includes(token), 'the token came back to the page');
  await shot(page, '40-sealed-token');

  // A change sends the token empty, the timeout as a number and the verbs
  // as the list the settings hold.
  await opened.getByLabel('Name people see').fill('Health check');
  await opened.getByLabel('Verbs').fill('DELETE\nPATCH\n');
  const saved = page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname.startsWith('/v1/tools/custom/'));
  await opened.getByRole('button', { name: 'Save the settings' }).click();
  const sent = JSON.parse((await saved).request().postData());
  assert.equal((await saved).status(), 200);
  assert.equal(sent.settings['auth.token'], '');
  assert.equal(typeof sent.settings.timeout_seconds, 'number');
  assert.deepEqual(sent.settings['policy.verbs'], ['DELETE', 'PATCH']);
  await flash(page, 'The tool Health check was saved.');
  assert.ok(!(await page.content()).includes(token), 'the token came back to the page');
});

test('a machine’s join token is shown once', async () => {
  await area('Machines');
  await page.getByRole('table', { name: 'Machines' }).or(page.getByText('No inference machine yet.')).waitFor();
  await page.getByRole('button', { name: 'Add a machine' }).click();
  const shown = page.getByRole('region', { name: 'Join token' });
  const token = await shown.getByLabel('The join token').inputValue();
  assert.ok(token.length >= 20, token);
  await shown.getByText('It is shown only this once').waitFor();
  await shot(page, '50-join-token');
  await shown.getByRole('button', { name: 'Done' }).click();
  await page.reload();
  await page.getByRole('button', { name: 'Add a machine' }).waitFor();
  assert.ok(!(await page.content()).includes(token), 'the token was shown again');
});
