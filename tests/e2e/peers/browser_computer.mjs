// A linked computer with a browser, as the chat application links one: it
// signs in as KUV_EMAIL with KUV_PASSWORD at KUV_URL, links the device
// KUV_DEVICE offering the browser tool at version 5, and carries out the
// browser's navigate, wait_for, console_messages and network_requests in
// Chromium's headless shell (KUV_CHROMIUM, else Debian's). It writes
// "linked" on standard output once the server took the link, and ends on
// SIGTERM.
import { chromium } from 'playwright-core';
import { Computer, answer, readRequest } from '../computer.mjs';

const executablePath = process.env.KUV_CHROMIUM || '/usr/lib/chromium/chromium-headless-shell';
const browser = await chromium.launch({ executablePath, args: ['--no-sandbox'] });
const page = await browser.newPage();

// What the page said and asked since the last navigate.
let messages = [];
let requests = [];
page.on('console', (m) => messages.push({ level: m.type(), text: m.text() }));
page.on('request', (r) => requests.push({ request: r, method: r.method(), url: r.url(), status: null, failed: null }));
const recordOf = (r) => requests.find((x) => x.request === r);
page.on('response', (res) => {
  const record = recordOf(res.request());
  if (record) record.status = res.status();
});
page.on('requestfailed', (r) => {
  const record = recordOf(r);
  if (record) record.failed = r.failure()?.errorText ?? 'failed';
});

const snapshot = () => page.locator('body').ariaSnapshot();

async function act(args) {
  switch (args?.action) {
    case 'navigate':
      messages = [];
      requests = [];
      await page.goto(args.url, { waitUntil: 'load' });
      return { title: await page.title(), snapshot: await snapshot() };
    case 'wait_for':
      await page.waitForTimeout(1000 * Number(args.time ?? 1));
      return { snapshot: await snapshot() };
    case 'console_messages':
      return { messages: messages.filter((m) => !args.level || m.level === args.level) };
    case 'network_requests':
      return { requests: requests.map(({ method, url, status, failed }) => ({ method, url, status, failed })) };
    default:
      throw new Error(`this browser does not ${args?.action}`);
  }
}

const computer = await new Computer(process.env.KUV_DEVICE, { runs: { browser: 5 } }).link();
computer.control.sock.on('message', async (data, isBinary) => {
  if (isBinary) return;
  const m = JSON.parse(data.toString());
  if (m.type !== 'open' || m.kind !== 'call') return;
  const s = await computer.stream(m.ticket);
  const request = await readRequest(s);
  try {
    answer(s, { ok: true, content: await act(request.args) });
  } catch (err) {
    answer(s, { ok: false, kind: 'failed', message: String(err.message ?? err) });
  }
});
process.on('SIGTERM', async () => {
  await browser.close();
  process.exit(0);
});
console.log('linked');
