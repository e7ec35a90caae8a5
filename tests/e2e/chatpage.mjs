// The chat page in a real browser against a fresh `kuv personal` whose
// vendor is the vendor fixture: first paint, the first-run steps, a
// streamed answer, an approval card allowed and one rejected, a reload in
// the middle of a stream, stopping a stream, uploads, delegation chips,
// the list, a long conversation read page by page as it scrolls, tool
// calls' details by kind with code in colour, and speech turned into words.
// Nothing is mocked; every step leaves a screenshot in KUV_ARTEFACTS.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test, after, before } from 'node:test';
import { gzipSync } from 'node:zlib';
import { chromium } from 'playwright-core';
import { call } from './pageclient.mjs';

const base = process.env.KUV_URL;
const vendorURL = process.env.KUV_VENDOR_URL;
const artefacts = process.env.KUV_ARTEFACTS;
const emptyPage = process.env.KUV_EMPTY_PAGE;
const executablePath = process.env.KUV_CHROMIUM;

let browser;
let page;
const shot = (name) => page.screenshot({ path: join(artefacts, `${name}.png`), fullPage: true });

const ownerToken = async () => (await call('POST', '/v1/auth/local')).access_token;

async function gateway(token) {
  return (await call('GET', '/v1/agents', token)).find((a) => a.key === 'default');
}

// The first contentful paint and the JavaScript of the first load,
// compressed as a server would send it.
async function figures(url) {
  const p = await browser.newPage();
  await p.goto(url, { waitUntil: 'load' });
  await p.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0);
  const { paint, scripts } = await p.evaluate(() => ({
    paint: performance.getEntriesByName('first-contentful-paint')[0].startTime,
    scripts: performance
      .getEntriesByType('resource')
      .map((r) => r.name)
      .concat([...document.scripts].map((s) => s.src))
      .filter((n) => n.endsWith('.js')),
  }));
  let gzip = 0;
  for (const src of new Set(scripts)) gzip += gzipSync(Buffer.from(await (await fetch(src)).arrayBuffer())).length;
  await p.close();
  return { paint, gzip };
}

// The empty Vite page, served from its build folder.
function serveEmpty() {
  const server = createServer((req, res) => {
    const name = req.url === '/' ? 'index.html' : req.url.slice(1);
    try {
      const body = readFileSync(join(emptyPage, name));
      res.setHeader('Content-Type', name.endsWith('.js') ? 'text/javascript' : 'text/html');
      res.end(body);
    } catch {
      res.statusCode = 404;
      res.end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

before(async () => {
  // The browser's stand-in microphone plays a tone, and the page is let
  // use it without asking.
  browser = await chromium.launch({
    executablePath, args: ['--no-sandbox', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
  });
  const context = await browser.newContext({ viewport: { width: 1100, height: 760 }, permissions: ['microphone'] });
  page = await context.newPage();
  // Every text the last answer showed, in order, so that a frame drawn
  // twice or missed shows as a text that is not a prefix of the answer.
  await context.addInitScript(() => {
    window.__seen = [];
    new MutationObserver(() => {
      const answers = document.querySelectorAll('[data-answer]');
      const last = answers[answers.length - 1];
      const text = last ? last.textContent.replace(/\s+/g, ' ').trim() : '';
      if (text && window.__seen[window.__seen.length - 1] !== text) window.__seen.push(text);
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
});

after(async () => {
  await browser?.close();
});

test('the chat page paints quickly and its script is small', async () => {
  const chat = await figures(`${base}/chat/`);
  const server = await serveEmpty();
  const empty = await figures(`http://127.0.0.1:${server.address().port}/`);
  server.close();
  const line = (what, f) => `${what}: first paint ${f.paint.toFixed(0)} ms, JavaScript ${(f.gzip / 1024).toFixed(1)} KiB compressed`;
  const report = `${line('chat page', chat)}\n${line('empty Vite page', empty)}\n`;
  process.stdout.write(report);
  writeFileSync(join(artefacts, 'figures.txt'), report);
  assert.ok(chat.paint <= 1000, report);
  assert.ok(chat.gzip <= 300 * 1024, report);
});

test('a fresh edition goes through its first steps to a streamed answer', async () => {
  await page.goto(`${base}/chat/`);
  await page.getByRole('heading', { name: 'What should I call you?' }).waitFor();
  await shot('01-name-step');
  await page.getByLabel('Your name', { exact: true }).fill('Ada');
  await page.getByRole('button', { name: 'Continue' }).click();

  await page.getByRole('heading', { name: 'Connect a model vendor' }).waitFor();
  // A refusal comes back beside its field and keeps what was typed.
  await page.getByLabel('Vendor', { exact: true }).selectOption('openai-compatible');
  await page.getByLabel('Key', { exact: true }).fill('sk-kept');
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.locator('[data-field="base_url"]').waitFor();
  await shot('02-vendor-refused');
  assert.equal(await page.getByLabel('Key', { exact: true }).inputValue(), 'sk-kept');
  await page.getByLabel('Vendor', { exact: true }).selectOption('anthropic');
  await page.getByLabel('Address', { exact: true }).fill(vendorURL);
  await page.getByLabel('Key', { exact: true }).fill('sk-ant-page-fixture-key');
  await shot('03-vendor-step');
  await page.getByRole('button', { name: 'Continue' }).click();

  await page.getByRole('heading', { name: "Choose the assistant's model" }).waitFor();
  await page.getByLabel('Model', { exact: true }).selectOption('claude-clock');
  await shot('04-model-step');
  await page.getByRole('button', { name: 'Start chatting' }).click();

  const composer = page.getByLabel('Message', { exact: true });
  await composer.waitFor();
  await shot('05-ready');
  // Shift+Enter breaks the line; Enter sends.
  await composer.click();
  await page.keyboard.type('What time');
  await page.keyboard.press('Shift+Enter');
  await page.keyboard.type('is it?');
  assert.equal(await composer.inputValue(), 'What time\nis it?');
  await page.keyboard.press('Enter');
  await page.getByText('It is noon.').waitFor();
  await page.waitForURL(/\/chat\/c\/ch_/);
  assert.equal(await composer.inputValue(), '', 'the sent text leaves the composer');
  const tool = page.locator('.tool[data-tool="current_time"]');
  assert.match(await tool.textContent(), /completed/);
  await page.locator('.chat-row').first().waitFor();
  await shot('06-streamed-answer');
});

test('approval cards are allowed and rejected, one at a time', async () => {
  const token = await ownerToken();
  const agent = await gateway(token);
  await call('PUT', `/v1/agents/${agent.id}`, token, { ...agent, confirm_tools: [...agent.confirm_tools, 'current_time'] });

  const composer = page.getByLabel('Message', { exact: true });
  await composer.fill('What time is it now?');
  await composer.press('Enter');
  const card = page.locator('.approval[data-status="pending"]');
  await card.waitFor();
  assert.ok((await card.locator('strong').textContent()).length > 0, 'the card has a title');
  // The card says what the tool does, not only that it should be read.
  await card.getByText(/Tells the agent today's date and the time right now.*It only reads: nothing is changed\./).waitFor();
  await card.getByText('Arguments').waitFor();
  await card.locator('.risk').waitFor();
  await card.locator('.expiry').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Allow', exact: true }).count(), 1, 'one card is answered at a time');
  await shot('07-card');
  await card.getByRole('button', { name: 'Allow', exact: true }).click();
  await page.locator('.approval[data-status="approved"]').waitFor();
  await page.getByText('It is noon.').nth(1).waitFor();
  await shot('08-card-allowed');

  await composer.fill('And the time once more?');
  await composer.press('Enter');
  await page.locator('.approval[data-status="pending"]').waitFor();
  await page.getByRole('button', { name: 'Reject' }).click();
  await page.locator('.approval[data-status="rejected"]').waitFor();
  await page.locator('.tool.rejected').waitFor();
  await page.locator('.conversation[aria-busy="false"]').waitFor();
  await shot('09-card-rejected');

  // The history keeps both calls, each marked as having asked.
  await page.reload();
  await page.locator('.tool.rejected').waitFor();
  assert.equal(await page.locator('.tool .asked').count(), 2);
  assert.equal(await page.locator('.approval').count(), 0, 'no card waits any more');
  await agentTakes(token, { confirm_tools: agent.confirm_tools });
});

async function agentTakes(token, change) {
  const agent = await gateway(token);
  await call('PUT', `/v1/agents/${agent.id}`, token, { ...agent, ...change });
}

test('a reload in the middle of a stream resumes with no frame lost or doubled', async () => {
  const token = await ownerToken();
  const vendor = (await call('GET', '/v1/vendors', token)).vendors[0];
  const model = await call('POST', '/v1/models', token, { vendor_id: vendor.id, model_key: 'claude-drip', type: 'chat' });
  await agentTakes(token, { model_id: model.id });

  await page.getByRole('link', { name: '+ New chat' }).click();
  // The last chat's answers leave with its view; what the watcher saw of
  // them before they left is not this stream's.
  await page.waitForFunction(() => !document.querySelector('[data-answer]'));
  await page.evaluate(() => {
    window.__seen = [];
  });
  const composer = page.getByLabel('Message', { exact: true });
  await composer.fill('Count for me');
  await composer.press('Enter');
  await page.waitForURL(/\/chat\/c\/ch_/);
  await page.waitForFunction(() => window.__seen.some((t) => t.includes('w8')));
  const before = await page.evaluate(() => window.__seen);
  await page.reload();
  await page.waitForFunction(() => window.__seen.some((t) => t.includes('w40')), null, { timeout: 30000 });
  await page.locator('.conversation[aria-busy="false"]').waitFor();
  const afterReload = await page.evaluate(() => window.__seen);
  const whole = Array.from({ length: 40 }, (_, i) => `w${i + 1}`).join(' ');
  for (const seen of [...before, ...afterReload]) assert.ok(whole.startsWith(seen), `drawn: "${seen}"`);
  assert.equal(afterReload[afterReload.length - 1], whole);
  assert.ok(!afterReload[0].includes('w40'), 'the page followed the stream live after the reload');
  assert.equal(await page.locator('.msg.user').count(), 1);
  assert.equal(await page.locator('[data-answer]').count(), 1);
  await shot('10-resumed-after-reload');
});

test('a stream can be stopped, and the composer keeps its text through a reload', async () => {
  await page.getByRole('link', { name: '+ New chat' }).click();
  // The last chat's answer counted too: it leaves with its view before the
  // words of this stream are watched for.
  await page.waitForFunction(() => !document.querySelector('[data-answer]'));
  await page.evaluate(() => {
    window.__seen = [];
  });
  const composer = page.getByLabel('Message', { exact: true });
  await composer.fill('Count again');
  await composer.press('Enter');
  await page.waitForFunction(() => window.__seen.some((t) => t.includes('w3')));
  await page.getByRole('button', { name: 'Stop' }).click();
  await page.getByText('This turn was stopped.').waitFor();
  await page.locator('.conversation[aria-busy="false"]').waitFor();
  await shot('11-stopped');

  // Pressed as a new conversation's first turn begins, before the server
  // has named the conversation, Stop still stops it. The new page's first
  // read of the history (for a conversation not yet named) is answered
  // late, after the server has named it and the turn has ended, as a busy
  // server may: that answer must not wipe the turn from the page.
  const late = async (route) => {
    if (JSON.parse(route.request().postData() ?? '{}').chat_id === '') await new Promise((r) => setTimeout(r, 2000));
    await route.continue();
  };
  await page.route('**/v1/chat/history', late);
  await page.getByRole('link', { name: '+ New chat' }).click();
  await page.waitForFunction(() => !document.querySelector('[data-answer]'));
  await composer.fill('Count once more');
  await composer.press('Enter');
  await page.getByRole('button', { name: 'Stop' }).click();
  await page.getByText('This turn was stopped.').waitFor();
  await page.locator('.conversation[aria-busy="false"]').waitFor();
  await new Promise((r) => setTimeout(r, 2500));
  await page.unroute('**/v1/chat/history', late);
  assert.ok(await page.getByText('This turn was stopped.').isVisible(), 'the late history left the stopped turn alone');
  assert.equal(await page.locator('.msg.user', { hasText: 'Count once more' }).count(), 1);

  await composer.fill('half a thought');
  await page.reload();
  await page.getByLabel('Message', { exact: true }).waitFor();
  assert.equal(await page.getByLabel('Message', { exact: true }).inputValue(), 'half a thought');
});

test('an upload shows its progress and goes to the model with the message', async () => {
  await page.getByRole('link', { name: '+ New chat' }).click();
  await page.getByLabel('Attach files').setInputFiles({
    name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('the words uploaded from the page\n'),
  });
  await page.locator('.file[data-uploaded="true"]', { hasText: 'notes.txt' }).waitFor();
  await shot('12-uploaded');
  const composer = page.getByLabel('Message', { exact: true });
  await composer.fill('What do my notes say?');
  await composer.press('Enter');
  await page.locator('.msg.user .file', { hasText: 'notes.txt' }).waitFor();
  await page.locator('.conversation[aria-busy="false"]').waitFor();
  await page.waitForFunction(() => window.__seen.some((t) => t.includes('w40')));
  await page.reload();
  await page.locator('.msg.user .file', { hasText: 'notes.txt' }).waitFor();
});

test('work handed to an agent in the background shows as a chip that opens its watcher', async () => {
  const token = await ownerToken();
  const vendor = (await call('GET', '/v1/vendors', token)).vendors[0];
  const model = await call('POST', '/v1/models', token, { vendor_id: vendor.id, model_key: 'claude-delegate', type: 'chat' });
  await call('POST', '/v1/agents', token, {
    key: 'researcher', name: 'Researcher', instructions: 'You read clocks.', tools: ['current_time'], model_id: model.id,
  });
  await agentTakes(token, { model_id: model.id });

  await page.getByRole('link', { name: '+ New chat' }).click();
  const composer = page.getByLabel('Message', { exact: true });
  await composer.fill('What time is it? Ask the researcher in the background.');
  await composer.press('Enter');
  const chip = page.locator('.chip', { hasText: 'Researcher' });
  await chip.waitFor();
  await chip.getByRole('button').first().click();
  const watcher = page.getByRole('region', { name: 'Agent work' });
  await watcher.locator('strong', { hasText: 'Researcher' }).waitFor();
  await page.getByText('The researcher is back: the clock says noon.', { exact: true }).waitFor({ timeout: 30000 });
  assert.equal(await page.getByText('The work goes on in the background.', { exact: true }).count(), 1,
    'the completion turn is an answer of its own');
  await shot('13-delegation');
});

test('the conversation list renames and deletes', async () => {
  const rows = page.locator('.chat-row');
  const count = await rows.count();
  assert.ok(count >= 3, `conversations listed: ${count}`);
  const first = rows.first();
  await first.hover();
  await first.getByRole('button', { name: /^Rename/ }).click();
  await page.getByLabel('New title').fill('Clock talk');
  await page.getByLabel('New title').press('Enter');
  await page.locator('.chat-row .title', { hasText: 'Clock talk' }).waitFor();
  await page.getByLabel('Search conversations').fill('Clo');
  await page.getByText('Type at least three letters.').waitFor({ state: 'detached' });
  await page.waitForFunction((n) => {
    const rows = [...document.querySelectorAll('.chat-row')];
    return rows.length < n && rows.some((r) => r.textContent.includes('Clock talk'));
  }, count);
  await page.getByLabel('Search conversations').fill('Cl');
  await page.getByText('Type at least three letters.').waitFor();
  await shot('14-search');
  await page.getByLabel('Search conversations').fill('');
  page.once('dialog', (d) => void d.accept());
  const renamed = page.locator('.chat-row', { hasText: 'Clock talk' });
  await renamed.hover();
  await renamed.getByRole('button', { name: /^Delete/ }).click();
  await page.waitForFunction((n) => document.querySelectorAll('.chat-row').length === n - 1, count);
  await page.emulateMedia({ colorScheme: 'dark' });
  await shot('15-dark');
  assert.ok(readdirSync(artefacts).length >= 15);
});

// A whole turn over the API, read to its end; the conversation's id.
async function turn(token, prompt, chatId) {
  const res = await fetch(`${base}/v1/chat/stream`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ prompt, ...(chatId ? { chat_id: chatId } : {}) }),
  });
  const text = await res.text();
  assert.equal(res.status, 200, text);
  const created = text.split('\n').filter((l) => l.startsWith('data: ')).map((l) => JSON.parse(l.slice(6)))
    .find((f) => f.type === 'chat_created');
  return created?.chat_id ?? chatId;
}

test('a long conversation loads its older messages as the reader scrolls up, none lost or doubled', async () => {
  const token = await ownerToken();
  const vendor = (await call('GET', '/v1/vendors', token)).vendors[0];
  const model = await call('POST', '/v1/models', token, { vendor_id: vendor.id, model_key: 'claude-text', type: 'chat' });
  await agentTakes(token, { model_id: model.id });
  // 105 turns of two messages each: three pages of history.
  const turns = 105;
  let chat;
  for (let i = 1; i <= turns; i++) chat = await turn(token, `m${i}`, chat);

  await page.goto(`${base}/chat/c/${chat}`);
  await page.locator('.msg.user', { hasText: `m${turns}` }).waitFor();
  const log = page.getByRole('log');
  const users = () => page.locator('.msg.user').allTextContents();
  const firstPage = await users();
  assert.ok(firstPage.length < turns, `the first page holds ${firstPage.length} of ${turns} turns`);
  await shot('16-newest-page');

  // Scrolled to the top, the page before is drawn above what the reader
  // was looking at, which stays in view.
  let pages = 1;
  while (await page.getByText('Scroll up for earlier messages').count()) {
    const top = (await users())[0];
    const before = (await users()).length;
    await log.evaluate((el) => el.scrollTo(0, 0));
    await page.waitForFunction((n) => document.querySelectorAll('.msg.user').length > n, before);
    pages++;
    const seen = await page.locator('.msg.user', { hasText: new RegExp(`^${top}$`) }).evaluate((el) => {
      const box = el.closest('.transcript').getBoundingClientRect();
      const r = el.getBoundingClientRect();
      return r.bottom > box.top && r.top < box.bottom;
    });
    assert.ok(seen, `"${top}" left the view when the older page came`);
    if (pages === 2) await shot('17-older-page');
  }
  assert.ok(pages >= 3, `pages read: ${pages}`);
  assert.deepEqual(await users(), Array.from({ length: turns }, (_, i) => `m${i + 1}`));
  assert.equal(await page.locator('[data-answer]').count(), turns);
});

test('a tool call shows what it did by its kind, and code in answers is in colour', async () => {
  const token = await ownerToken();
  // A database tool on a real SQLite file.
  const scratch = mkdtempSync(join(tmpdir(), 'kuv-chatpage-db-'));
  const made = join(scratch, 'fruit.db');
  execFileSync('python3', ['-c', "import sqlite3, sys\ndb = sqlite3.connect(sys.argv[1])\n" +
    "db.execute('CREATE TABLE fruit (name TEXT, ripe INTEGER)')\n" +
    "db.executemany('INSERT INTO fruit VALUES (?, ?)', [('pear', 1), ('apple', 0)])\ndb.commit()", made]);
  const form = new FormData();
  form.append('file', new Blob([readFileSync(made)], { type: 'application/vnd.sqlite3' }), 'fruit.db');
  const kept = await fetch(`${base}/v1/tools/databases`, { method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: form });
  rmSync(scratch, { recursive: true, force: true });
  const file = await kept.json();
  assert.equal(kept.status, 201, JSON.stringify(file));
  const tool = await call('POST', '/v1/tools/custom', token, {
    template: 'query', variant: 'sqlite', display_name: 'Fruit', settings: { database: file.id, access: 'read' },
  });
  const vendor = (await call('GET', '/v1/vendors', token)).vendors[0];
  const model = await call('POST', '/v1/models', token, { vendor_id: vendor.id, model_key: 'claude-call', type: 'chat' });
  const agent = await gateway(token);
  await agentTakes(token, { model_id: model.id, tools: [...new Set([...agent.tools, tool.name, 'http_request'])] });

  await page.getByRole('link', { name: '+ New chat' }).click();
  const composer = page.getByLabel('Message', { exact: true });
  const ask = JSON.stringify({ name: tool.name, arguments: { sql: 'SELECT name, ripe FROM fruit ORDER BY name' } });
  await composer.fill(`Which fruit is there? ${ask}`);
  await composer.press('Enter');
  const row = page.locator(`.tool[data-tool="${tool.name}"]`);
  await row.locator('.status', { hasText: 'completed' }).waitFor();
  await page.locator('.conversation[aria-busy="false"]').waitFor();
  await row.getByRole('button', { name: 'Details' }).click();
  const detail = row.getByRole('region', { name: /What .* did/ });
  // The statement in colour, the rows as a table under their columns.
  await detail.locator('[data-as="sql"] .hljs-keyword', { hasText: 'SELECT' }).first().waitFor();
  const table = detail.locator('[data-as="table"] table');
  assert.deepEqual(await table.locator('th').allTextContents(), ['name', 'ripe']);
  assert.deepEqual(await table.locator('tbody tr').allInnerTexts(), ['apple\t0', 'pear\t1']);
  await shot('18-tool-details');

  // The clock's answer shows its fields by name.
  await composer.fill(`And the time? ${JSON.stringify({ name: 'current_time', arguments: {} })}`);
  await composer.press('Enter');
  const clock = page.locator('.tool[data-tool="current_time"]').last();
  await clock.locator('.status', { hasText: 'completed' }).waitFor();
  await page.locator('.conversation[aria-busy="false"]').waitFor();
  await clock.getByRole('button', { name: 'Details' }).click();
  await clock.locator('.detail [data-field="zone"]').waitFor();

  // A request this computer's own network may not be sent: what it would
  // have sent, its JSON body laid out, and why it failed.
  const request = { name: 'http_request', arguments: { method: 'POST', url: 'http://127.0.0.1:9/notes', json: { note: 'hi' } } };
  await composer.fill(`Send it. ${JSON.stringify(request)}`);
  await composer.press('Enter');
  const sent = page.locator('.tool[data-tool="http_request"]').last();
  await sent.locator('.status', { hasText: 'failed' }).waitFor();
  await page.locator('.conversation[aria-busy="false"]').waitFor();
  await sent.getByRole('button', { name: 'Details' }).click();
  await sent.locator('.detail [data-field="method"][data-as="text"]', { hasText: 'POST' }).waitFor();
  await sent.locator('.detail [data-field="json"][data-as="body"] .hljs-attr', { hasText: '"note"' }).waitFor();
  await sent.locator('.detail .problem').waitFor();
  await sent.screenshot({ path: join(artefacts, '18b-request-details.png') });

  // A fenced block of an answer is highlighted by its language; markup in
  // it stays text.
  await composer.fill('Say: Here it is:\n```python\ndef hello():\n    return "<b>hi</b>"\n```\nand `inline`.');
  await composer.press('Enter');
  const code = page.locator('.md pre.code[data-language="python"]');
  await code.locator('.hljs-keyword', { hasText: 'def' }).waitFor();
  await code.locator('.hljs-string', { hasText: '"<b>hi</b>"' }).waitFor();
  assert.equal(await page.locator('.md pre.code b').count(), 0, 'markup in code is never live');
  await shot('19-code-in-colour');
  await page.emulateMedia({ colorScheme: 'light' });
  await code.screenshot({ path: join(artefacts, '19b-code-in-colour-light.png') });
  await page.emulateMedia({ colorScheme: 'dark' });
  // Drawn the same from the history.
  await page.reload();
  await page.locator('.md pre.code[data-language="python"] .hljs-keyword', { hasText: 'def' }).waitFor();
  await page.locator(`.tool[data-tool="${tool.name}"]`).waitFor();
});

test('a recording becomes words in the composer, to be read before sending', async () => {
  const token = await ownerToken();
  await page.getByRole('link', { name: '+ New chat' }).click();
  await page.getByLabel('Message', { exact: true }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Speak' }).count(), 0, 'no microphone without a model that transcribes');
  const voices = await call('POST', '/v1/vendors', token, {
    vendor_key: 'openai-compatible', name: 'Voices', base_url: `${vendorURL}/v1`, credentials: 'sk-voice-key',
  });
  const whisper = await call('POST', '/v1/models', token, { vendor_id: voices.id, model_key: 'whisper-1', type: 'stt' });
  await call('PUT', '/v1/gateway/audio', token, { model_id: whisper.id });
  await page.reload();
  const composer = page.getByLabel('Message', { exact: true });
  await composer.fill('Listen:');
  await page.getByRole('button', { name: 'Speak' }).click();
  await page.getByRole('button', { name: 'Stop recording' }).waitFor();
  await page.waitForTimeout(800);
  await shot('20-recording');
  await page.getByRole('button', { name: 'Stop recording' }).click();
  await page.waitForFunction(() => document.querySelector('textarea[aria-label="Message"]').value === 'Listen: hello there');
  assert.equal(await page.locator('.msg.user').count(), 0, 'the words were not sent by themselves');
  await shot('21-recorded-words');
});
