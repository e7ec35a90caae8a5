// One browser loads the console and the chat page again and again against
// one team server, as an administrator moving between them does all day:
// every load is answered quickly, however many came before it, and a fresh
// browser context is still answered at the end.
import assert from 'node:assert/strict';
import { test, after, before } from 'node:test';
import { api, base, consolePage, shot, signInAsAdmin } from './consoleclient.mjs';

const loads = Number(process.env.KUV_LOADS ?? 60);
const within = 5000;
let browser;
let page;

// The chat page needs its model and main agent before it offers the composer.
before(async () => {
  const vendor = await api('POST', '/v1/vendors', {
    vendor_key: 'anthropic', name: 'Anthropic', base_url: process.env.KUV_VENDOR_URL, credentials: 'sk-ant-key',
  });
  const model = await api('POST', '/v1/models', { vendor_id: vendor.id, model_key: 'claude-clock', type: 'chat' });
  await api('POST', '/v1/agents', { key: 'default', name: 'Gateway', model_id: model.id, tools: ['current_time'], confirm_tools: [] });
  ({ browser, page } = await consolePage());
  await signInAsAdmin(page);
  await page.getByRole('navigation', { name: 'Console' }).waitFor();
});
after(async () => {
  await browser?.close();
});

// The time of one load of `path` until `ready` is on the page.
async function load(p, path, ready) {
  const start = Date.now();
  await p.goto(base + path, { timeout: within });
  await ready(p).waitFor({ timeout: within });
  return Date.now() - start;
}

test('the console and the chat page load quickly time after time', async () => {
  const inConsole = (p) => p.getByRole('navigation', { name: 'Console' });
  const chat = (p) => p.getByLabel('Message', { exact: true });
  const times = [];
  for (let i = 0; i < loads; i++) {
    const [path, ready] = i % 2 === 0 ? ['/', inConsole] : ['/chat/', chat];
    try {
      times.push(await load(page, path, ready));
      // Now and then a turn, whose answer streams to the page.
      if (i % 6 === 1) {
        await chat(page).fill('What time is it?');
        await chat(page).press('Enter');
        await page.getByText('It is noon.').last().waitFor({ timeout: within });
      }
    } catch (e) {
      await shot(page, 'reloads-stuck').catch(() => {});
      assert.fail(`load ${i + 1} of ${path} after ${times.length} answered (slowest ${Math.max(0, ...times)} ms): ${e.message}`);
    }
  }
  await shot(page, 'reloads-last');
  const fresh = await browser.newContext({ viewport: { width: 1000, height: 700 } });
  const q = await fresh.newPage();
  await load(q, '/', (p) => p.getByRole('heading', { name: 'Sign in to the console' }));
  await fresh.close();
  console.log(`# ${loads} loads, slowest ${Math.max(...times)} ms`);
});
