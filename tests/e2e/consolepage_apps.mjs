// Apps in the console of the personal edition: an app made over the API
// (as the chat page makes one) is published twice from the console, taken
// back to its first version in development, and given another colour; the screens of the
// apps area stay in the artefacts.
//
// KUV_VENDOR_URL is an OpenAI-compatible vendor fixture whose gpt-plan
// model writes the app's plan.
import assert from 'node:assert/strict';
import { test, after, before } from 'node:test';
import { call } from './client.mjs';
import { stream } from './chatclient.mjs';
import { madeApp, owner } from './appsclient.mjs';
import { base, consolePage, flash, shot } from './consoleclient.mjs';

let browser;
let page;
let area;
let row;
let app;
const logged = [];

before(async () => {
  const { token, models } = await owner('openai-compatible', process.env.KUV_VENDOR_URL, ['gpt-plan']);
  const agents = await call('GET', '/v1/agents', { token });
  const gateway = agents.json.find((a) => a.key === 'default');
  assert.equal((await call('PUT', `/v1/agents/${gateway.id}`, { token, body: { ...gateway, model_id: models['gpt-plan'] } })).status, 200);
  const options = await call('GET', '/v1/artifacts/options', { token });
  const idea = { name: 'Field notes', description: 'Notes the team takes in the field.', database: 'sqlite', look: options.json.looks[0].key, tools: [] };
  const planned = await stream('/v1/artifacts/plan', token, idea);
  const plan = planned.frames.at(-1).plan;
  assert.ok(plan, JSON.stringify(planned.frames));
  app = await madeApp(token, { ...idea, plan });
  ({ browser, page, area, row } = await consolePage());
  page.on('console', (m) => m.type() === 'error' && logged.push(`${page.url()}: ${m.text()}`));
  page.on('pageerror', (e) => logged.push(`${page.url()}: ${e.message}`));
});
after(async () => {
  await browser?.close();
});

test('an app is published twice in the console and goes back to its first version', async () => {
  // The personal edition signs its one person in without a form.
  await page.goto(base + '/');
  await area('Apps');
  await row('Apps', 'Field notes').getByRole('button', { name: 'Open' }).click();
  const detail = page.getByRole('region', { name: 'The app Field notes' });
  const versions = detail.getByRole('table', { name: 'Versions of Field notes' });
  await detail.getByText('Not published yet.').first().waitFor();
  await shot(page, '01-app');

  const publish = detail.getByRole('form', { name: 'Publish Field notes' });
  await publish.getByLabel('What version 1 brings').fill('The first notes.');
  await publish.getByRole('button', { name: 'Publish version 1' }).click();
  await flash(page, 'Version 1 of Field notes was published.').catch(async (e) => {
    await shot(page, '02-publish-failed');
    throw e;
  });
  await publish.getByLabel('What version 2 brings').fill('The same notes, again.');
  await publish.getByRole('button', { name: 'Publish version 2' }).click();
  await flash(page, 'Version 2 of Field notes was published.');
  await versions.getByRole('row', { name: /^2 in use/ }).waitFor();
  await shot(page, '02-two-versions');

  await versions.getByRole('row', { name: /^1 / }).getByRole('button', { name: 'Go back to it' }).click();
  await flash(page, 'The app Field notes in development is version 1 again.');
  await shot(page, '03-back-to-version-1');
  // Development holds version 1 now; what people use stays version 2 until
  // the next publication, which the screen offers as version 3.
  const token = (await call('POST', '/v1/auth/local')).json.access_token;
  const body = (await call('GET', `/v1/artifacts/${app.id}`, { token })).json;
  assert.deepEqual([body.published, body.state.status, body.dev.status], [2, 'running', 'running'], JSON.stringify(body));
  const listed = await call('GET', `/v1/artifacts/${app.id}/versions`, { token });
  assert.deepEqual(listed.json.versions.map((v) => [v.number, v.in_use]), [[2, true], [1, false]]);
  await publish.getByRole('button', { name: 'Publish version 3' }).waitFor();

  // Another colour and name, saved from the same screen.
  const change = detail.getByRole('form', { name: 'Change Field notes' });
  await change.getByLabel('Colour').selectOption('rose');
  await change.getByLabel('Name', { exact: true }).fill('Field diary');
  await change.getByRole('button', { name: 'Save the app' }).click();
  await flash(page, 'The app Field diary was saved.');
  await row('Apps', 'Field diary').waitFor();
  await page.getByRole('form', { name: 'App settings' }).getByRole('checkbox', { name: 'SQLite' }).uncheck();
  for (const name of ['MariaDB', 'PostgreSQL']) {
    const box = page.getByRole('form', { name: 'App settings' }).getByRole('checkbox', { name });
    if (await box.isChecked()) await box.uncheck();
  }
  await page.getByRole('button', { name: 'Save the settings' }).click();
  await page.locator('[data-field="allow_mariadb"]').getByText('at least one database must be offered').waitFor();
  await shot(page, '04-app-changed');
  assert.deepEqual(logged.filter((l) => !l.includes('status of 400') && !l.includes('status of 401')), []);
});
