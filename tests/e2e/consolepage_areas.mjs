// The console's connections and movements on a team server whose vendor is
// the vendor fixture: an outside MCP server signed in with OAuth from the
// console (the sign-in in a window of its own, its end heard over the hub),
// synced, its changed tools shown, one of them called from the chat page;
// this server's own MCP endpoint chosen; a runbook written in the console
// and run in a chat; a workspace exported, previewed into a second one and
// imported there, and copied across; an OAuth client's secret shown once; a
// brain and skill packages; and a crawl of every screen of the navigation,
// by link and by address, that finds no error on the page nor in the
// browser's console.
//
// KUV_MCP_OAUTH_URL is the fixture's OAuth MCP server, KUV_MCP_BASE its
// port's address (for its control routes).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test, after, before } from 'node:test';
import { call } from './client.mjs';
import { zip } from './zip.mjs';
import { until } from './appsclient.mjs';
import { api, base, consolePage, flash, shot, signInAsAdmin, signInOn } from './consoleclient.mjs';

let browser;
let page;
let area;
let row;
// What the browser's console said on any page of the run.
const logged = [];

before(async () => {
  ({ browser, page, area, row } = await consolePage());
  page.on('console', (m) => m.type() === 'error' && logged.push(`${page.url()}: ${m.text()}`));
  page.on('pageerror', (e) => logged.push(`${page.url()}: ${e.message}`));
  // The vendor, its two models and the main agent, by the API: the first
  // hour in the console has a test of its own.
  const vendor = await api('POST', '/v1/vendors', {
    vendor_key: 'anthropic', name: 'Anthropic', base_url: process.env.KUV_VENDOR_URL, credentials: 'sk-ant-areas' });
  const models = {};
  for (const key of ['claude-call', 'claude-runbook']) {
    models[key] = (await api('POST', '/v1/models', { vendor_id: vendor.id, model_key: key, type: 'chat' })).id;
  }
  await api('POST', '/v1/agents', { key: 'default', name: 'Gateway', model_id: models['claude-call'], tools: ['current_time'], confirm_tools: [] });
  await signInAsAdmin(page);
  await page.getByRole('navigation', { name: 'Console' }).waitFor();
});
after(async () => {
  await browser?.close();
});


test('an outside MCP server signed in with OAuth from the console gives the chat page a tool', async () => {
  await area('MCP servers');
  await page.getByRole('button', { name: 'Connect a server' }).click();
  const form = page.getByRole('form', { name: 'Connect a server' });
  await form.getByLabel('Name').fill('Docs');
  await form.getByLabel('Address').fill(process.env.KUV_MCP_OAUTH_URL);
  await form.getByLabel('Sign-in').selectOption('oauth');
  await shot(page, '01-mcp-new');
  await form.getByRole('button', { name: 'Add the connection' }).click();
  await flash(page, 'The connection Docs was added. Connect it to sign in.');

  // The sign-in runs in a window of its own; the authorization server of
  // the fixture grants it at once and sends that window back to us.
  const [popup] = await Promise.all([
    page.waitForEvent('popup'),
    row('Outside MCP servers', 'Docs').getByRole('button', { name: 'Connect' }).click(),
  ]);
  await popup.getByText('Connected to Docs').waitFor();
  await shot(popup, '02-mcp-sign-in-window');
  await popup.close();
  const heard = page.getByRole('note', { name: 'Sign-in result' });
  await heard.getByText('Connected to Docs.').waitFor();
  await row('Outside MCP servers', 'Docs').getByText('OAuth sign-in, connected').waitFor();
  await row('Outside MCP servers', 'Docs').getByRole('button', { name: 'Tools' }).click();
  const tools = page.getByRole('table', { name: 'Tools of Docs' });
  await tools.getByRole('row').filter({ hasText: 'docs_echo' }).waitFor();
  assert.equal(await tools.getByRole('row').count(), 7, 'a heading and the six tools');
  await shot(page, '03-mcp-connected');

  // The service drops one tool and changes another: Sync says so and the
  // list marks both.
  const control = await fetch(`${process.env.KUV_MCP_BASE}/control/tools?server=oauth`, {
    method: 'POST',
    body: JSON.stringify({ pages: [[
      { name: 'echo', description: 'Says the message back, louder.', inputSchema: { type: 'object', properties: { message: { type: 'string' } } } },
      { name: 'words', description: 'Answers plain words.', inputSchema: { type: 'object' } },
    ]] }),
  });
  assert.equal(control.status, 200);
  await row('Outside MCP servers', 'Docs').getByRole('button', { name: 'Sync' }).click();
  await flash(page, 'Docs offers 2 tools: 0 added, 1 changed, 4 missing, 0 skipped.');
  await tools.getByRole('row').filter({ hasText: 'docs_fails' }).getByText('no longer offered').waitFor();
  await tools.getByRole('row').filter({ hasText: 'docs_echo' }).getByText(/^changed /).waitFor();
  await shot(page, '04-mcp-synced-with-changes');

  // Our own endpoint: until saved every tool is offered; after, only the
  // ticked ones.
  const ours = page.getByRole('form', { name: 'Our MCP server' });
  await ours.getByText(`${base}/mcp`, { exact: true }).waitFor();
  await ours.getByText('every active tool is offered').waitFor();
  await ours.getByRole('checkbox', { name: /docs_fails/ }).uncheck();
  await ours.getByRole('button', { name: 'Save what it offers' }).click();
  await flash(page, 'What the MCP endpoint offers was saved.');
  const endpoint = await api('GET', '/v1/mcp-server');
  assert.equal(endpoint.configured, true);
  assert.equal(endpoint.tools.find((t) => t.name === 'docs_fails').exposed, false);
  assert.equal(endpoint.tools.find((t) => t.name === 'docs_echo').exposed, true);
  await shot(page, '05-mcp-our-endpoint');

  // The main agent gets the tool in the console, and the chat page calls it.
  await area('Agents');
  await row('Agents', 'main agent').getByRole('button', { name: 'Edit' }).click();
  const agent = page.getByRole('form', { name: 'Edit Gateway' });
  await agent.getByRole('checkbox', { name: /Docs · echo/ }).first().check();
  await agent.getByRole('button', { name: 'Save' }).click();
  await flash(page, 'The agent Gateway was saved.');

  const context = await browser.newContext({ viewport: { width: 1000, height: 800 } });
  const chat = await context.newPage();
  await signInOn(chat, '/chat/', process.env.KUV_EMAIL, process.env.KUV_PASSWORD, 'Sign in');
  const composer = chat.getByLabel('Message', { exact: true });
  await composer.waitFor();
  // The model reads the escaped space as a space: only the tool's answer
  // says "sunny day" as such.
  await composer.fill('Echo this: {"name": "docs_echo", "arguments": {"message": "sunny\\u0020day"}}');
  await composer.press('Enter');
  await chat.getByText('"result":"sunny day"').waitFor();
  await chat.getByText('Docs / echo').waitFor();
  await shot(chat, '06-chat-calls-the-mcp-tool');
  await context.close();
  const log = await (await fetch(`${process.env.KUV_MCP_BASE}/control/log`)).json();
  const calls = log.filter((r) => r.path === '/oauth/mcp' && r.rpc === 'tools/call');
  assert.equal(calls.length, 1, JSON.stringify(calls));
  assert.match(calls[0].authorization, /^Bearer /);

  // What the connection keeps to sign in is forgotten only on purpose; it
  // is signed in again with Connect.
  await area('MCP servers');
  await row('Outside MCP servers', 'Docs').getByRole('button', { name: 'Edit' }).click();
  const edit = page.getByRole('form', { name: 'Edit Docs' });
  await edit.getByRole('button', { name: 'Forget the kept key and sign-in of Docs' }).click();
  await edit.getByRole('alertdialog').getByRole('button', { name: 'Yes, forget' }).click();
  await flash(page, 'The kept key and sign-in of Docs were forgotten.');
  await row('Outside MCP servers', 'Docs').getByText('OAuth sign-in, not connected').waitFor();
  const [again] = await Promise.all([
    page.waitForEvent('popup'),
    row('Outside MCP servers', 'Docs').getByRole('button', { name: 'Connect' }).click(),
  ]);
  await again.getByText('Connected to Docs').waitFor();
  await again.close();
  await row('Outside MCP servers', 'Docs').getByText('OAuth sign-in, connected').waitFor();
});

// A token of the administrator working in the workspace `id`.
async function tokenIn(id) {
  const signed = await call('POST', '/v1/auth/login', { body: { email: process.env.KUV_EMAIL, password: process.env.KUV_PASSWORD } });
  assert.equal(signed.status, 200, signed.text);
  const moved = await call('POST', '/v1/auth/workspace', { token: signed.json.access_token, body: { workspace_id: id } });
  assert.equal(moved.status, 200, moved.text);
  return moved.json.access_token;
}

test('a workspace exported in the console is previewed into a second one and imported there', async () => {
  const acme = (await api('GET', '/v1/auth/me')).workspace.id;
  const beta = (await api('POST', '/v1/workspaces', { name: 'Beta' })).id;
  // The console learns of the new workspace when it is read again.
  await page.reload();
  await area('Transfers');
  const exporting = page.getByRole('form', { name: 'Export' });
  await exporting.getByRole('group', { name: 'Agents' }).getByRole('checkbox', { name: /Gateway/ }).check();
  // What the agent needs comes along: its model, that model's vendor, the
  // MCP server of its tool.
  for (const [kind, name] of [['Models', /claude-call/], ['Vendors', /Anthropic/], ['MCP servers', /Docs/]]) {
    const along = exporting.getByRole('group', { name: kind }).getByRole('checkbox', { name });
    assert.ok(await along.isChecked(), `${kind} ${name} comes along`);
  }
  await exporting.getByRole('button', { name: 'Export and download' }).click();
  await exporting.getByText('Choose a passphrase: the file is locked with it.').waitFor();
  await exporting.getByLabel('Passphrase').fill('orchard gate 42');
  await shot(page, '07-transfer-export');
  const [download] = await Promise.all([page.waitForEvent('download'), exporting.getByRole('button', { name: 'Export and download' }).click()]);
  assert.match(download.suggestedFilename(), /^kuv-export-\d{4}-\d{2}-\d{2}\.kuv$/);
  const file = join(process.env.KUV_SCRATCH, download.suggestedFilename());
  await download.saveAs(file);
  await flash(page, 'It opens only with its passphrase.');

  await page.getByRole('tab', { name: 'Import' }).click();
  const importing = page.getByRole('form', { name: 'Import' });
  await importing.getByLabel('Exported file').setInputFiles(file);
  await importing.getByLabel('Passphrase').fill('not the passphrase');
  await importing.getByLabel('Into the workspace').selectOption({ label: 'Beta' });
  await importing.getByRole('button', { name: 'Preview' }).click();
  await importing.getByText('This passphrase does not open the file.').waitFor();
  await importing.getByLabel('Passphrase').fill('orchard gate 42');
  await importing.getByRole('button', { name: 'Preview' }).click();
  const preview = importing.getByRole('table', { name: 'What the import would do' });
  await preview.getByRole('row').filter({ hasText: 'Gateway' }).getByText('new').first().waitFor();
  await preview.getByRole('row', { name: /^MCP server Docs new/ }).waitFor();
  await shot(page, '08-transfer-preview');
  await importing.getByRole('button', { name: 'Import', exact: true }).click();
  const results = importing.getByRole('table', { name: 'Results' });
  await results.getByRole('row').filter({ hasText: 'Gateway' }).getByText('imported').waitFor();
  await flash(page, 'The file was imported into Beta.');
  await shot(page, '09-transfer-imported');

  // The agent is there with its built-in tool; an MCP tool comes once its
  // connection, which came too, is signed in there (the import says so).
  await results.getByRole('row').filter({ hasText: 'Gateway' }).getByText('Connect their MCP server, then add them.').waitFor();
  const there = await tokenIn(beta);
  const agents = (await call('GET', '/v1/agents', { token: there })).json;
  const gateway = agents.find((a) => a.key === 'default');
  assert.ok(gateway, JSON.stringify(agents));
  assert.deepEqual(gateway.tools, ['current_time']);
  const servers = (await call('GET', '/v1/mcp-servers', { token: there })).json.servers;
  assert.deepEqual(servers.map((s) => [s.name, s.connected]), [['Docs', false]]);

  // A second import finds everything there and asks; replacing the agent
  // and keeping the rest says so item by item.
  await importing.getByRole('button', { name: 'Preview' }).click();
  const again = preview.getByRole('row').filter({ hasText: 'Gateway' });
  await again.getByText('exists already').waitFor();
  await again.getByRole('combobox').selectOption('replace');
  await importing.getByRole('button', { name: 'Import', exact: true }).click();
  await results.getByRole('row').filter({ hasText: 'Gateway' }).getByText('replaced').waitFor();
  await results.getByRole('row', { name: /^vendor Anthropic skipped/ }).waitFor();
  await shot(page, '10-transfer-imported-again');

  // The console switched to Beta shows the agent and its tool.
  await page.getByLabel('Workspace', { exact: true }).selectOption({ label: 'Beta' });
  await page.getByRole('navigation', { name: 'Console' }).waitFor();
  await area('Agents');
  await row('Agents', 'Gateway').waitFor();
  await area('MCP servers');
  const [popup] = await Promise.all([
    page.waitForEvent('popup'),
    row('Outside MCP servers', 'Docs').getByRole('button', { name: 'Connect' }).click(),
  ]);
  await popup.getByText('Connected to Docs').waitFor();
  await popup.close();
  await page.getByRole('note', { name: 'Sign-in result' }).getByText('Connected to Docs.').waitFor();
  await area('Tools');
  await page.getByRole('table', { name: 'Tools', exact: true }).getByRole('row', { name: /^echo Docs echo/ }).waitFor();
  await shot(page, '11-beta-tools');
  await page.getByLabel('Workspace', { exact: true }).selectOption({ label: 'acme' });
  await page.getByRole('navigation', { name: 'Console' }).waitFor();
  assert.equal((await call('GET', '/v1/auth/me', { token: await tokenIn(acme) })).json.workspace.id, acme);

  // Copied straight across: what exists there is kept unless replaced.
  await area('Transfers');
  await page.getByRole('tab', { name: 'Copy to a workspace' }).click();
  const copying = page.getByRole('form', { name: 'Copy to a workspace' });
  await copying.getByRole('button', { name: 'Preview' }).click();
  await copying.locator('[data-field="workspace_id"]').getByText('choose a workspace other than this one').waitFor();
  await copying.getByRole('group', { name: 'Agents' }).getByRole('checkbox', { name: /Gateway/ }).check();
  await copying.getByLabel('Into the workspace').selectOption({ label: 'Beta' });
  await copying.getByRole('button', { name: 'Preview' }).click();
  await copying.getByRole('table', { name: 'What the import would do' }).getByRole('row', { name: /^agent Gateway exists already/ }).waitFor();
  await copying.getByRole('button', { name: 'Copy', exact: true }).click();
  await copying.getByRole('table', { name: 'Results' }).getByRole('row', { name: /^agent Gateway skipped/ }).waitFor();
  await flash(page, 'Copied into Beta.');
  await shot(page, '11b-transfer-copied');
});

test('a runbook written in the console with two steps and a check runs in a chat', async () => {
  await area('Runbooks');
  await page.getByRole('button', { name: 'Write a runbook' }).click();
  const editor = page.getByRole('form', { name: 'Write a runbook' });
  await editor.getByLabel('Name', { exact: true }).fill('Morning round');
  await editor.getByLabel('Goal').fill('Read the clock, then ask which side to look at.');
  await editor.getByLabel('Model', { exact: true }).selectOption({ label: 'Anthropic / claude-runbook' });
  const first = editor.getByRole('group', { name: 'Step 1' });
  await first.getByLabel('Title').fill('Read the clock');
  await first.getByLabel('Instructions').fill('Read the clock and say what it says.');
  await first.getByRole('checkbox', { name: /current_time/ }).check();
  await first.getByRole('button', { name: 'Add a check' }).click();
  await first.getByRole('group', { name: 'Check 1' }).getByLabel('Tool').selectOption('current_time');
  await editor.getByRole('button', { name: 'Add a step' }).click();
  const second = editor.getByRole('group', { name: 'Step 2' });
  await second.getByLabel('Instructions').fill('Ask the person which side to look at.');
  // The server's check finds a step without a title, saving nothing: its
  // sentence stands in that step, beside the title. Saving would refuse the
  // same.
  await editor.getByRole('button', { name: 'Check with the server' }).click();
  await flash(page, 'The server found one thing to change.');
  await second.locator('[data-field="steps.1.title"]').waitFor();
  assert.equal(await first.locator('[data-field^="steps.0"]').count(), 0, 'the first step is fine');
  assert.deepEqual(await api('GET', '/v1/runbooks'), [], 'a check saves nothing');
  await shot(page, '12-runbook-checked');
  await editor.getByRole('button', { name: 'Save the runbook' }).click();
  await second.locator('[data-field="steps.1.title"]').getByText('a title is required').waitFor();
  await second.getByLabel('Title').fill('Then ask which side');
  await editor.getByRole('button', { name: 'Check with the server' }).click();
  await flash(page, 'The server finds nothing to change.');
  assert.equal(await editor.locator('[data-field^="steps."]').count(), 0);
  await shot(page, '13-runbook-editor');
  await editor.getByRole('button', { name: 'Save the runbook' }).click();
  await flash(page, 'The runbook Morning round was written.');
  await row('Runbooks', 'Morning round').getByText('Admin').waitFor();
  const saved = (await api('GET', '/v1/runbooks')).find((r) => r.name === 'Morning round');
  const stored = (await api('GET', `/v1/runbooks/${saved.id}/form`)).runbook;
  assert.deepEqual(stored.steps.map((s) => [s.title, s.tools.map((t) => t.name), s.checks.map((c) => [c.kind, c.tool])]), [
    ['Read the clock', ['current_time'], [['tool_succeeded', 'current_time']]],
    ['Then ask which side', [], []],
  ]);
  await shot(page, '14-runbooks');

  // Started from the chat page: the first step's check passes, the second
  // asks, the answer finishes the run.
  const context = await browser.newContext({ viewport: { width: 1000, height: 800 } });
  const chat = await context.newPage();
  await signInOn(chat, '/chat/', process.env.KUV_EMAIL, process.env.KUV_PASSWORD, 'Sign in');
  await chat.getByRole('button', { name: 'Runbooks' }).click();
  await chat.getByRole('dialog', { name: 'Runbooks' }).getByRole('button', { name: 'Morning round' }).click();
  await chat.getByRole('form', { name: 'Morning round' }).getByRole('button', { name: 'Start' }).click();
  const waiting = chat.getByRole('group', { name: 'Morning round is waiting' });
  await waiting.getByText('Which side?').waitFor().catch(async (e) => {
    await shot(chat, '15-runbook-failed');
    throw e;
  });
  await shot(chat, '15-runbook-asks');
  await waiting.getByRole('button', { name: 'Left' }).click();
  await chat.getByText('Morning round is done: all 2 steps.').first().waitFor();
  await shot(chat, '16-runbook-done');
  await context.close();
  const chats = await api('GET', '/v1/chat/chats');
  const list = Array.isArray(chats) ? chats : chats.chats;
  const run = list.find((c) => c.title === 'Morning round');
  assert.ok(run, JSON.stringify(list));
  const history = await api('POST', '/v1/chat/history', { chat_id: run.id ?? run.uid });
  const [state] = history.meta.runbooks;
  assert.equal(state.status, 'completed', JSON.stringify(state));
  assert.deepEqual(state.steps.map((s) => s.status), ['done', 'done']);
  assert.ok(state.steps[0].checks.every((c) => c.passed), JSON.stringify(state.steps[0].checks));

  // A trial run from the console: the same run for real, its question
  // answered in the console, in a conversation that stays in the chat.
  await area('Runbooks');
  await row('Runbooks', 'Morning round').getByRole('button', { name: 'Try it' }).click();
  const trial = page.getByRole('region', { name: 'Trial run of Morning round' });
  await trial.getByRole('button', { name: 'Start the trial run' }).click();
  const asks = trial.getByRole('form', { name: 'Morning round is waiting' });
  await asks.getByText('Which side?').waitFor();
  await shot(page, '17-runbook-trial-asks');
  await asks.getByRole('button', { name: 'Left' }).click();
  await trial.getByRole('status', { name: 'How the trial run ended' }).getByText('Morning round is done: all 2 steps.').waitFor();
  assert.deepEqual(await trial.getByRole('list', { name: 'Steps' }).locator('li').evaluateAll((items) => items.map((i) => i.dataset.status)), ['done', 'done']);
  await shot(page, '18-runbook-trial-done');
  const opened = await trial.getByRole('link', { name: 'Open the conversation in the chat' }).getAttribute('href');
  const tried = (await api('GET', '/v1/chat/chats'));
  const trials = (Array.isArray(tried) ? tried : tried.chats).filter((c) => c.title === 'Morning round');
  assert.equal(trials.length, 2, 'the trial run has a conversation of its own');
  assert.ok(trials.some((c) => opened.endsWith(`/c/${c.id ?? c.uid}`)), opened);
});

test('the secret of an OAuth client is shown once, and a client turned public keeps none', async () => {
  await area('OAuth clients');
  await page.getByRole('button', { name: 'Add a client' }).click();
  const form = page.getByRole('form', { name: 'Add a client' });
  await form.getByLabel('Name', { exact: true }).fill('Reports');
  await form.getByLabel('Type').selectOption('confidential');
  await form.getByRole('button', { name: 'Add the client' }).click();
  await form.getByText('at least one redirect address is required').waitFor();
  await form.getByLabel('Redirect addresses, one a line').fill('https://reports.example.com/callback');
  await form.getByRole('button', { name: 'Add the client' }).click();
  const minted = page.getByRole('alertdialog', { name: 'The client secret of Reports' });
  const secret = await minted.locator('code').innerText();
  assert.ok(secret.length >= 20, secret);
  await shot(page, '17-oauth-client-secret');
  await minted.getByRole('button', { name: 'I have kept it' }).click();
  assert.equal(await page.getByText(secret).count(), 0, 'the secret is gone from the page');
  const listed = await api('GET', '/v1/oauth-clients');
  assert.ok(!JSON.stringify(listed).includes(secret));
  await row('OAuth clients', 'Reports').getByRole('button', { name: 'Edit' }).click();
  const edit = page.getByRole('form', { name: 'Edit Reports' });
  await edit.getByLabel('Type').selectOption('public');
  await edit.getByRole('button', { name: 'Save' }).click();
  await flash(page, 'The client Reports was saved.');
  await row('OAuth clients', 'Reports').getByText('public').waitFor();
  await row('OAuth clients', 'Reports').getByText('by nobody now').waitFor();
  await shot(page, '18-oauth-clients');
});

test('a brain, its category and documents are written in the console, and a search finds them', async () => {
  await area('Brains');
  await page.getByRole('region', { name: 'Brains', exact: true }).getByRole('button', { name: 'Add' }).click();
  const brain = page.getByRole('form', { name: 'Add a brain' });
  await brain.getByLabel('Name', { exact: true }).fill('Handbook');
  await brain.getByRole('button', { name: 'Add the brain' }).click();
  await flash(page, 'The brain Handbook was added.');
  await page.getByRole('region', { name: 'Brains', exact: true }).getByRole('button', { name: 'Handbook', exact: true }).click();
  await page.getByRole('region', { name: 'Categories' }).getByRole('button', { name: 'Add' }).click();
  const category = page.getByRole('form', { name: 'Add a category' });
  await category.getByLabel('Name', { exact: true }).fill('Travel');
  await category.getByRole('button', { name: 'Add the category' }).click();
  await flash(page, 'The category Travel was added.');
  await page.getByRole('region', { name: 'Categories' }).getByRole('button', { name: 'Travel (0)' }).click();
  await page.getByRole('region', { name: 'Documents' }).getByRole('button', { name: 'Add' }).click();
  const doc = page.getByRole('form', { name: 'Write a document' });
  await doc.getByLabel('Title').fill('Trains');
  await doc.getByLabel('Content (Markdown)').fill('Book trains two weeks ahead; the quiet coach is for reading.');
  await doc.getByRole('button', { name: 'Write the document' }).click();
  await flash(page, 'The document Trains was written.');
  // Two Markdown files at once, each a document of the category.
  await page.getByRole('region', { name: 'Documents' }).getByRole('button', { name: 'Add' }).click();
  await page.getByLabel('Or add Markdown files').setInputFiles([
    { name: 'Hotels.md', mimeType: 'text/markdown', buffer: Buffer.from('# Hotels\nStay near the station.\n') },
    { name: 'Taxis.md', mimeType: 'text/markdown', buffer: Buffer.from('# Taxis\nKeep the receipt.\n') },
  ]);
  await flash(page, '2 of 2 files became documents.');
  await page.getByRole('region', { name: 'Documents' }).getByRole('button', { name: 'Hotels' }).waitFor();
  await page.getByRole('region', { name: 'Documents' }).getByRole('button', { name: 'Trains' }).click();
  await page.getByRole('article', { name: 'Trains' }).getByText('quiet coach').waitFor();
  await page.getByLabel('Words to find').fill('quiet coach');
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await page.getByRole('list', { name: 'What the search found' }).getByText('Trains', { exact: true }).waitFor();
  await shot(page, '19-brains');
});

test('skill packages are imported in the console with a result for each', async () => {
  const manifest = '---\nname: tidy-notes\ndescription: Tidy meeting notes into actions.\n---\n\n# Steps\nTidy them.\n';
  await area('Skills');
  await page.getByLabel('Import skill packages (up to 50 at once)').setInputFiles([
    { name: 'tidy-notes.zip', mimeType: 'application/zip', buffer: zip({ 'tidy-notes/SKILL.md': manifest, 'tidy-notes/references/style.md': '# Short\n' }) },
    { name: 'escape.zip', mimeType: 'application/zip', buffer: zip({ 'tidy-notes/SKILL.md': manifest, 'tidy-notes/../../etc/cron': 'x' }) },
  ]);
  const results = page.getByRole('list', { name: 'What each package became' });
  await results.getByText('tidy-notes.zip: imported').waitFor();
  await results.getByText(/^escape\.zip: refused/).waitFor();
  await page.getByRole('table', { name: 'Files', exact: true }).getByRole('row').filter({ hasText: 'references/style.md' }).waitFor();
  await page.getByText('Tidy them.').first().waitFor();
  // A draft of one file becomes a second version, not yet live.
  await page.getByRole('button', { name: 'Edit files as a draft' }).click();
  const draft = page.getByRole('form', { name: 'Draft of tidy-notes' });
  await draft.getByLabel('File').selectOption('references/style.md');
  await draft.getByLabel('Text').fill('# Short and plain\n');
  await draft.getByRole('button', { name: 'Keep as a draft' }).click();
  await flash(page, 'Draft version 2 of tidy-notes was kept: references/style.md changed.');
  await shot(page, '20-skills');
});

test('every screen of the navigation opens without an error on the page or in the browser', async () => {
  // The refusals the tests above asked for were logged before; the crawl
  // counts its own.
  logged.length = 0;
  const failed = [];
  const watch = (res) => res.status() >= 400 && failed.push(`${res.request().method()} ${res.url()}: ${res.status()}`);
  page.on('response', watch);
  await page.goto(base + '/');
  const nav = page.getByRole('navigation', { name: 'Console' });
  await nav.waitFor();
  const links = await nav.getByRole('link').evaluateAll((all) => all.map((a) => [a.textContent, a.getAttribute('href')]));
  const screens = links.filter(([, href]) => href.startsWith('/') && !href.startsWith('/chat'));
  assert.ok(screens.length >= 12, JSON.stringify(screens));
  for (const [label, href] of screens) {
    await nav.getByRole('link', { name: label, exact: true }).click();
    await page.waitForURL(base + href);
    await page.locator('main h1').first().waitFor();
    await until(`${label} to load`, async () => (await page.getByText('Loading…').count()) === 0);
    await page.waitForLoadState('networkidle');
    assert.equal(await page.locator('main h1', { hasText: 'Not here' }).count(), 0, `${label} has no screen`);
    const problems = await page.locator('main [role="alert"]').allInnerTexts();
    assert.deepEqual(problems, [], `${label} shows a problem`);
    await shot(page, `crawl-${href.slice(1) || 'start'}`);
    // Opened by its address, as a bookmark or a reload opens it, the screen
    // is the console's and not a page of the server's own.
    await page.goto(base + href);
    await nav.waitFor();
    await page.locator('main h1').first().waitFor();
  }
  page.off('response', watch);
  assert.deepEqual(failed, []);
  assert.deepEqual(logged, []);
});
