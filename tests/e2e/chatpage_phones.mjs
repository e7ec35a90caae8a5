// The chat page's "Continue on your phone" screens against the desktop
// program's real remote-access service: the page runs in Chromium with the
// desktop bridge handing every command to kuv-remote-host (the service
// without its window) and its "remote" events back to the page; the host is
// registered at the relay of peers/relay.mjs, and phones written from the
// public Noise framework (phone.mjs) pair through it and reach the team
// server with the page's own token. The page shows the relay's state, a
// code the phone can scan (read back from the screenshot with zbarimg), asks
// for the phone's code, says so when it was wrong and starts again, lists
// the paired phone and removes it, and says when the relay is gone.
//
// KUV_URL is the team server; KUV_EMAIL/KUV_PASSWORD sign in; KUV_VENDOR_URL
// is the vendor fixture; KUV_REMOTE_HOST is the kuv-remote-host program;
// KUV_SCRATCH is a folder for its state and the relay's certificate.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { test, after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { call, clockGateway } from './pageclient.mjs';
import { makePhone } from './phone.mjs';
import { Phone, host, phones, relay } from './remotepeers.mjs';

const env = process.env;
const base = env.KUV_URL;
const artefacts = env.KUV_ARTEFACTS;
const run = promisify(execFile);
let browser;
let page;
let computer;
let theRelay;
let at; // where phones reach the relay
const shot = (name) => page.screenshot({ path: join(artefacts, `${name}.png`), fullPage: true });


before(async () => {
  theRelay = await relay(env.KUV_SCRATCH);
  const { port } = await theRelay.seen.take((l) => 'port' in l, 'the port');
  const relayUrl = `wss://localhost:${port}`;
  at = { url: relayUrl, ca: theRelay.ca };
  computer = host({
    program: env.KUV_REMOTE_HOST, state: env.KUV_SCRATCH, gateway: base, name: 'E2E Laptop', device: 'e2e-page-computer',
    relayUrl, trusted: theRelay.cert,
  });
  assert.deepEqual(await computer.event('registered'), { kind: 'registered', up: true });

  browser = await chromium.launch({ executablePath: env.KUV_CHROMIUM, args: ['--no-sandbox'] });
  const context = await browser.newContext({ viewport: { width: 1000, height: 900 } });
  // The page's desktop bridge: every command goes to the service as the
  // desktop program's window hands it over (commands that are not the
  // service's are refused by it, as a window without them would), and
  // the service's events come back as the window's "remote" events.
  await context.exposeBinding('__kuvHost', async (_source, name, args) => {
    try {
      return { ok: await computer.call(name, args ?? {}) };
    } catch (err) {
      return { error: err.message };
    }
  });
  await context.addInitScript(() => {
    const heard = new Map();
    window.__kuvHostEvent = (event, payload) => {
      for (const handler of heard.get(event) ?? []) handler({ event, payload });
    };
    window.__KUV__ = {
      async invoke(name, args) {
        const answer = await window.__kuvHost(name, args ?? {});
        if ('error' in answer) throw answer.error;
        return answer.ok;
      },
      listen(event, handler) {
        if (!heard.has(event)) heard.set(event, new Set());
        heard.get(event).add(handler);
        return () => heard.get(event).delete(handler);
      },
    };
  });
  page = await context.newPage();
  computer.lines.onLine((line) => {
    if (line.event) void page.evaluate((payload) => window.__kuvHostEvent?.('remote', payload), line.event).catch(() => undefined);
  });
});
after(async () => {
  for (const ws of phones) ws.terminate();
  await browser?.close();
  computer?.child.kill();
  theRelay?.child.kill();
});

// The code on the page as a phone's camera would read it.
async function scanned(name) {
  const picture = join(env.KUV_SCRATCH, `${name}.png`);
  await page.getByRole('img', { name: 'The code to scan with the phone' }).screenshot({ path: picture });
  return (await run('zbarimg', ['--quiet', '--raw', picture])).stdout.trim();
}

test('a phone is paired on the page, reaches the server with its token and is removed', async () => {
  const admin = (await call('POST', '/v1/auth/login', null, { email: env.KUV_EMAIL, password: env.KUV_PASSWORD })).access_token;
  await clockGateway(admin, 'sk-ant-phone-key');

  await page.goto(`${base}/chat/`);
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  await page.getByLabel('E-mail', { exact: true }).fill(env.KUV_EMAIL);
  await page.getByLabel('Password', { exact: true }).fill(env.KUV_PASSWORD);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByLabel('Message', { exact: true }).waitFor();
  // The link program is not here, so the computer is not linked; the
  // panel opens all the same.
  await page.getByRole('button', { name: 'This computer is not linked' }).click();
  const phonesPanel = page.getByRole('region', { name: 'Continue on your phone' });
  await phonesPanel.getByText('Paired phones reach this computer through the relay.').waitFor();
  await shot('phones-01-registered');

  // A code on screen, counting down; the phone scans it and shows its own
  // code; a wrong one typed back ends the pairing, which starts again.
  await phonesPanel.getByRole('button', { name: 'Pair a phone' }).click();
  await phonesPanel.getByText(/The code works for \d+ more seconds/).waitFor();
  const code = await scanned('first-code');
  const address = new URL(code);
  assert.equal(`${address.protocol}//${address.host}`, 'kuv://pair', code);
  await shot('phones-02-code');
  const ana = makePhone();
  const first = new Phone(at, ana, { name: "Ana's phone", platform: 'android', token: address.searchParams.get('t') });
  const shown = await first.next();
  assert.equal(shown.t, 'pin', JSON.stringify(shown));
  const typed = phonesPanel.getByLabel('The code the phone shows');
  await typed.waitFor();
  await phonesPanel.getByText("The code Ana's phone shows").waitFor();
  assert.equal(await page.getByRole('img', { name: 'The code to scan with the phone' }).count(), 0);
  await shot('phones-03-asks-for-the-code');
  const wrong = shown.pin.replace(/^./, (d) => String((Number(d) + 1) % 10));
  await typed.fill(wrong);
  await phonesPanel.getByRole('button', { name: 'Confirm' }).click();
  await phonesPanel.getByText('that is not the code on the phone; start again').waitFor();
  assert.equal(await typed.count(), 0, 'no form that can no longer succeed');
  await first.closed;
  await shot('phones-04-wrong-code');

  await phonesPanel.getByRole('button', { name: 'Start again' }).click();
  await phonesPanel.getByText(/The code works for \d+ more seconds/).waitFor();
  const again = new URL(await scanned('second-code'));
  assert.notEqual(again.searchParams.get('t'), address.searchParams.get('t'), 'a fresh code');
  const phone = new Phone(at, ana, { name: "Ana's phone", platform: 'android', token: again.searchParams.get('t') });
  const pin = await phone.next();
  assert.equal(pin.t, 'pin', JSON.stringify(pin));
  await typed.fill(pin.pin);
  await phonesPanel.getByRole('button', { name: 'Confirm' }).click();
  assert.deepEqual(await phone.next(), { t: 'paired' });
  await phonesPanel.getByText("Ana's phone is paired with this computer.").waitFor();
  await shot('phones-05-paired');
  await phonesPanel.getByRole('button', { name: 'Done' }).click();

  // The list: name, platform, when paired, connected.
  const listed = phonesPanel.locator('.phones li', { hasText: "Ana's phone" });
  await listed.waitFor();
  await phonesPanel.getByText(/android · paired .* · (connected|never seen|last seen)/).waitFor();

  // The paired phone comes back and reaches the server as the person
  // signed in on the page.
  const back = new Phone(at, ana, { name: "Ana's phone", platform: 'android' });
  assert.deepEqual(await back.next(), { t: 'ready' });
  back.request(1, 'GET', '/v1/chat/chats?limit=5');
  const [list] = await back.answer(1);
  assert.equal(list.status, 200, JSON.stringify(list));
  assert.deepEqual(list.body.chats, [], JSON.stringify(list.body));
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: 'This computer is not linked' }).click();
  await phonesPanel.getByText(/android · paired .* · connected/).waitFor();
  await shot('phones-06-listed');

  page.once('dialog', (d) => void d.accept());
  await listed.getByRole('button', { name: 'Remove' }).click();
  await back.closed;
  await listed.waitFor({ state: 'detached' });
  assert.deepEqual(await computer.call('remote_phones'), []);
  assert.deepEqual(
    computer.lines.lines.filter((l) => l.event?.kind === 'paired').map((l) => l.event.phone),
    ["Ana's phone"],
    'paired once, on the second code',
  );

  // Without the relay the page says phones cannot reach this computer,
  // and offers no pairing.
  theRelay.child.kill();
  await phonesPanel.getByText('This computer is not connected to the relay right now, so phones cannot reach it.').waitFor({ timeout: 20000 });
  assert.equal(await phonesPanel.getByRole('button', { name: 'Pair a phone' }).isDisabled(), true);
  await shot('phones-07-relay-gone');
});
