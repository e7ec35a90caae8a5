// The console's connections and movements on a team server whose vendor is
// the vendor fixture: an outside MCP server signed in with OAuth from the
// console (the sign-in in a window of its own, its end heard over the hub),
// synced, its changed tools shown, one of them called from the chat page;
// this server's own MCP endpoint chosen; a runbook written in the console
// and run in a chat; a workspace exported, previewed into a second one and
// imported there; and a crawl of every screen of the navigation that finds
// no error on the page nor in the browser's console.
//
// KUV_MCP_OAUTH_URL is the fixture's OAuth MCP server, KUV_MCP_BASE its
// port's address (for its control routes).
import assert from 'node:assert/strict';
import { test, after, before } from 'node:test';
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
  await api('POST', '/v1/agents', { key: 'default', name: 'Gateway', model_id: models['claude-call'], tools: [], confirm_tools: [] });
  await signInAsAdmin(page);
  await page.getByRole('navigation', { name: 'Console' }).waitFor();
});
after(async () => {
  await browser?.close();
});

const until = async (what, probe, seconds = 20) => {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const got = await probe();
    if (got) return got;
    assert.ok(Date.now() < deadline, `waited for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
};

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
});
