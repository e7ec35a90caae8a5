// The desktop program's remote access end to end: kuv-remote-host (the
// service without its window, the page's commands on its standard input)
// registers at the relay of peers/relay.mjs (over wss, its certificate
// trusted through SSL_CERT_FILE), and phones written from the
// public Noise framework (phone.mjs) reach the real server through it. An
// unknown phone is refused; a new one is paired with the QR code's token
// and the five-digit code, and comes back as "ready", ending its older
// session; its requests, a chat turn (which its live view hears of as
// "push"), an upload and a download of the same bytes in pieces reach the
// server with the window's token, which is
// renewed once when the server refuses it; the same phone's handshake on
// noise-c, an independent Noise implementation, completes too; 64
// hand-overs that never say a word neither keep the paired phone out nor
// keep their places; removing the phone ends its session.
//
// KUV_EMAIL/KUV_PASSWORD sign in; KUV_REMOTE_HOST is the kuv-remote-host
// program; KUV_SCRATCH is a folder for its state; KUV_DEVICE is the device
// id it names this computer by. The workspace's agent answers text.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFile, writeFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';
import { test } from 'node:test';
import createNoise from 'noise-c.wasm';
import WebSocket from 'ws';
import { base } from './client.mjs';
import { signIn } from './chatclient.mjs';
import { b64, checkComputer, concat, makePhone, registrationId, unb64 } from './phone.mjs';
import { Phone, host, phones, relay } from './remotepeers.mjs';

const env = process.env;
const run = promisify(execFile);
const NAME = 'E2E Mac';

// The same handshake and sealed parts on noise-c (in WebAssembly), a
// Noise implementation of its own: short messages only, one part each.
function noiseC(lib, who) {
  const { NOISE_ROLE_INITIATOR } = lib.constants;
  const hs = lib.HandshakeState('Noise_XX_25519_ChaChaPoly_BLAKE2s', NOISE_ROLE_INITIATOR);
  hs.Initialize(new TextEncoder().encode('kuv-pair v1'), who.staticSecret);
  const none = new Uint8Array(0);
  return {
    first: () => hs.WriteMessage(),
    second: (reply) => {
      const payload = hs.ReadMessage(reply, true);
      return checkComputer(payload, hs.GetRemotePublicKey());
    },
    third: (payload) => hs.WriteMessage(payload),
    session() {
      const [send, receive] = hs.Split();
      return {
        seal: (text) => [send.EncryptWithAd(none, concat(Uint8Array.of(0), new TextEncoder().encode(text)))],
        open(part) {
          const plain = receive.DecryptWithAd(none, part);
          assert.equal(plain[0], 0, 'a message in more than one part');
          return plain.subarray(1);
        },
      };
    },
  };
}

test('phones reach the server through the relay and kuv-remote-host', async (t) => {
  const token = await signIn(env.KUV_EMAIL, env.KUV_PASSWORD);
  const r = await relay(env.KUV_SCRATCH);
  const { port } = await r.seen.take((l) => 'port' in l, 'the port');
  const relayUrl = `wss://localhost:${port}`;
  const at = { url: relayUrl, ca: r.ca };
  const computer = host({
    program: env.KUV_REMOTE_HOST, state: env.KUV_SCRATCH, gateway: base, name: NAME, device: env.KUV_DEVICE, relayUrl, trusted: r.cert,
  });
  // A failure leaves nothing running.
  t.after(() => {
    for (const ws of phones) ws.terminate();
    computer.child.kill();
    r.child.kill();
  });

  // Registration: the relay checked the signature over its challenge.
  assert.deepEqual(await computer.event('registered'), { kind: 'registered', up: true });
  const registered = await r.seen.take((l) => 'registered' in l, 'a registration');
  assert.equal(registered.sig_ok, true, JSON.stringify(registered));
  assert.deepEqual(await computer.call('remote_status'), { registered: true, phones: 0 });
  // Every line is answered, in order, a refused one too.
  const lines = ['not json', '{"cmd":"remote_pair"}', '{"cmd":"remote_pair_pin","pin":12345}'];
  for (const line of lines) computer.send(line);
  const refusals = [];
  for (const line of lines) refusals.push(await computer.answer(line));
  assert.deepEqual(refusals, [
    { error: 'a line that is not a JSON object' },
    { error: 'no remote command `remote_pair`' },
    { error: 'invalid args `pin` for command `remote_pair_pin`: expected a string' },
  ]);

  // An unknown phone is refused.
  const stranger = new Phone(at, makePhone(), { name: 'Stranger' });
  assert.equal((await stranger.computer).name, NAME);
  const refused = await stranger.next();
  assert.equal(refused.t, 'refused', JSON.stringify(refused));
  assert.match(refused.reason, /\S/);
  await stranger.closed;

  // Pairing: the QR picture holds the address the window was given.
  const offer = await computer.call('remote_pair_start');
  assert.equal(offer.seconds, 150);
  const address = new URL(offer.code);
  assert.equal(`${address.protocol}//${address.host}`, 'kuv://pair');
  assert.equal(Buffer.from(unb64(address.searchParams.get('r'))).toString(), relayUrl);
  assert.equal(address.searchParams.get('id'), registrationId(unb64(registered.registered)));
  const svg = `${env.KUV_SCRATCH}/pairing.svg`;
  await writeFile(svg, offer.svg);
  await run('rsvg-convert', ['-o', `${env.KUV_SCRATCH}/pairing.png`, svg]);
  const scanned = await run('zbarimg', ['--quiet', '--raw', `${env.KUV_SCRATCH}/pairing.png`]);
  assert.equal(scanned.stdout.trim(), offer.code);

  const ana = makePhone();
  const first = new Phone(at, ana, { name: "Ana's phone", token: address.searchParams.get('t') });
  const pin = await first.next();
  assert.equal(pin.t, 'pin', JSON.stringify(pin));
  assert.match(pin.pin, /^[0-9]{5}$/);
  assert.deepEqual(await computer.event('waiting'), { kind: 'waiting', phone: "Ana's phone" });
  assert.equal(await computer.call('remote_pair_pin', { pin: ` ${pin.pin} ` }), null);
  assert.deepEqual(await first.next(), { t: 'paired' });
  assert.deepEqual(await computer.event('paired'), { kind: 'paired', phone: "Ana's phone" });
  const identity = b64(ana.identity);
  const [listed] = await computer.call('remote_phones');
  assert.equal(listed.identity, identity);
  assert.equal(listed.name, "Ana's phone");

  // The same phone again is "ready", and its older session ends.
  const phone = new Phone(at, ana, { name: 'Ana' });
  assert.deepEqual(await phone.next(), { t: 'ready' });
  await first.closed;
  assert.deepEqual(await computer.call('remote_status'), { registered: true, phones: 1 });

  // Requests go with the window's token.
  assert.equal(await computer.call('remote_credential', { token, extras: null }), null);
  phone.request(1, 'GET', '/v1/meta');
  const [meta] = await phone.answer(1);
  assert.equal(meta.t, 'reply');
  assert.equal(meta.status, 200);
  assert.equal(meta.body.dev, true, JSON.stringify(meta));

  // A live view of the phone's own follows the server's live channel.
  phone.send({ t: 'live', on: true });
  phone.send({ t: 'topic', topic: 'dashboard', on: true });
  await phone.push((m) => m.type === 'authenticated', 'the sign-in');

  // A chat turn: opened with its run, its frames as events, then done.
  phone.request(2, 'POST', '/v1/chat/stream', { prompt: 'Say hello from the phone.' });
  const turn = await phone.answer(2);
  const opened = turn.shift();
  assert.equal(opened.t, 'opened', JSON.stringify(opened));
  assert.equal(opened.status, 200);
  assert.match(opened.run, /\S/);
  const done = turn.pop();
  assert.deepEqual(done, { t: 'done', id: 2, status: 200 });
  assert.ok(turn.length > 0 && turn.every((m) => m.t === 'event'), JSON.stringify(turn));
  assert.equal(turn.at(-1).data.type, 'result', JSON.stringify(turn));
  assert.ok(!turn.some((m) => m.data.type === 'error'), JSON.stringify(turn));
  // The live view heard of the turn.
  const started = await phone.push(
    (m) => m.type === 'notification' && m.payload.type === 'turn' && m.payload.payload.run === opened.run,
    'the turn',
  );
  assert.equal(started.payload.payload.prompt, 'Say hello from the phone.');

  // An upload in two pieces (each one message of two sealed parts), then
  // the download of the same bytes in pieces of 46,080.
  const text = Buffer.from(Array.from({ length: 10000 }, (_, i) => `${String(i).padStart(9, '0')}\n`).join(''));
  assert.equal(text.length, 100000);
  phone.request(3, 'POST', '/v1/chat/uploads', { name: 'notes.txt', type: 'text/plain' });
  for (const at of [0, 50000]) phone.send({ t: 'chunk', id: 3, data: text.subarray(at, at + 50000).toString('base64') });
  phone.send({ t: 'end', id: 3 });
  const [kept] = await phone.answer(3);
  assert.equal(kept.t, 'reply');
  assert.equal(kept.status, 201, JSON.stringify(kept));
  assert.equal(kept.body.file_name, 'notes.txt');
  assert.equal(kept.body.size_bytes, 100000);

  phone.request(4, 'GET', `/v1/chat/uploads/${kept.body.id}`);
  const download = await phone.answer(4);
  const end = download.pop();
  assert.deepEqual(end, { t: 'done', id: 4, status: 200, content_type: 'application/octet-stream' });
  assert.ok(download.every((m) => m.t === 'bytes'), JSON.stringify(download.map((m) => m.t)));
  const pieces = download.map((m) => Buffer.from(m.data, 'base64'));
  assert.deepEqual(
    pieces.map((p) => p.length),
    [46080, 46080, 7840],
  );
  assert.ok(Buffer.concat(pieces).equals(text), 'the download is not the uploaded bytes');

  // A token the server refuses is renewed once through the window.
  assert.equal(await computer.call('remote_credential', { token: `${token.slice(0, -4)}AAAA` }), null);
  phone.request(5, 'GET', '/v1/chat/chats?limit=5');
  assert.deepEqual(await computer.event('needs_token'), { kind: 'needs_token' });
  assert.equal(await computer.call('remote_credential', { token }), null);
  const [chats] = await phone.answer(5);
  assert.equal(chats.t, 'reply');
  assert.equal(chats.status, 200, JSON.stringify(chats));
  assert.deepEqual(computer.events('needs_token'), [], 'the window was asked more than once');

  // The same phone through noise-c: its handshake completes, its session
  // carries a request, and the session before it ends.
  const wasm = join(dirname(createRequire(import.meta.url).resolve('noise-c.wasm')), 'noise-c.wasm');
  const wasmBinary = await readFile(wasm);
  const lib = await new Promise((done) => createNoise({ wasmBinary }, done));
  const other = new Phone(at, ana, { name: 'Ana' }, noiseC(lib, ana));
  assert.equal((await other.computer).name, NAME);
  assert.deepEqual(await other.next(), { t: 'ready' });
  await phone.closed;
  other.request(6, 'GET', '/v1/meta');
  const [again] = await other.answer(6);
  assert.equal(again.status, 200, JSON.stringify(again));

  // Hand-overs that never say a word take every place the computer keeps
  // for phones connecting (64): the paired phone still gets in, and the
  // silent ones give their places back after a few seconds, well before a
  // handshake's own limit of 30 s.
  r.seen.lines = r.seen.lines.filter((l) => !('accept' in l));
  const since = Date.now();
  const silent = Array.from({ length: 64 }, () => {
    const ws = new WebSocket(`${relayUrl}/v1/phone`, { ca: r.ca });
    phones.push(ws);
    return new Promise((done) => ws.on('close', done));
  });
  for (let i = 0; i < silent.length; i++) await r.seen.take((l) => 'accept' in l, `silent hand-over ${i + 1}`);
  const past = new Phone(at, ana, { name: 'Ana' });
  assert.deepEqual(await past.next(), { t: 'ready' });
  await other.closed;
  await Promise.all(silent);
  assert.ok(Date.now() - since < 20000, `the silent hand-overs held their places for ${Date.now() - since} ms`);
  past.request(7, 'GET', '/v1/meta');
  assert.equal((await past.answer(7))[0].status, 200);

  // Removing the phone ends its session.
  assert.equal(await computer.call('remote_phone_remove', { identity }), null);
  await past.closed;
  assert.deepEqual(await computer.call('remote_phones'), []);

  const { code, log } = await computer.finish();
  assert.equal(code, 0, log);
  assert.ok(!log.includes(token), 'the token reached the log');
  for (const line of log.trimEnd().split('\n')) assert.match(line, /^remote: /);
  assert.match(log, /remote: registered with the relay/);
});
