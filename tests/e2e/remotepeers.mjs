// The desktop's side of remote access as the end-to-end scripts meet it:
// the relay of peers/relay.mjs over wss, kuv-remote-host (the desktop
// program's remote-access service without its window, the page's commands
// on its standard input), and phones at the relay written from the public
// Noise framework (phone.mjs).
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import WebSocket from 'ws';
import { Initiator, Session, checkComputer, concat, phoneIntro } from './phone.mjs';

const run = promisify(execFile);

// Resolves on the next wake-up in `waiting`, or after `ms`.
export function woken(waiting, ms) {
  return new Promise((wake) => {
    const timer = setTimeout(wake, ms);
    waiting.push(() => {
      clearTimeout(timer);
      wake();
    });
  });
}

// Lines of a child's standard output as JSON, awaited in order or picked
// out by a test.
export class Lines {
  constructor(stream) {
    this.lines = [];
    this.waiting = [];
    this.heard = [];
    createInterface({ input: stream }).on('line', (line) => {
      const parsed = JSON.parse(line);
      this.lines.push(parsed);
      for (const hear of this.heard) hear(parsed);
      for (const wake of this.waiting.splice(0)) wake();
    });
  }
  // Calls `hear` with every line from now on (they are kept for take too).
  onLine(hear) {
    this.heard.push(hear);
  }
  // The first line (removed) for which `pick` holds.
  async take(pick, what) {
    const limit = Date.now() + 20000;
    for (;;) {
      const at = this.lines.findIndex(pick);
      if (at >= 0) return this.lines.splice(at, 1)[0];
      const left = limit - Date.now();
      assert.ok(left > 0, `nothing like ${what} within 20 s: ${JSON.stringify(this.lines)}`);
      await woken(this.waiting, left);
    }
  }
}

// The relay over wss, with a certificate for "localhost" made in `scratch`.
export async function relay(scratch) {
  const cert = `${scratch}/relay-cert.pem`;
  const key = `${scratch}/relay-key.pem`;
  await run('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '1',
    '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost', '-keyout', key, '-out', cert,
  ]);
  const script = fileURLToPath(new URL('./peers/relay.mjs', import.meta.url));
  const child = spawn(process.execPath, [script, JSON.stringify({ tls: { cert, key } })], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  return { child, seen: new Lines(child.stdout), cert, ca: await readFile(cert) };
}

// kuv-remote-host (`program`) keeping its state in `state`, standing for the
// computer `name` (device id `device`) in front of the server at `gateway`,
// registered at the relay `relayUrl` whose certificate is the file `trusted`.
export function host({ program, state, gateway, name, device, relayUrl, trusted }) {
  const child = spawn(program, ['--state', state, '--gateway', gateway, '--name', name, '--device', device], {
    env: { ...process.env, KUV_RELAY_URL: relayUrl, SSL_CERT_FILE: trusted },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const out = new Lines(child.stdout);
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const exited = new Promise((done) => child.on('exit', (code) => done(code)));
  // One command at a time, so each answer is its own command's.
  let queue = Promise.resolve();
  return {
    child,
    lines: out,
    send: (text) => child.stdin.write(`${text}\n`),
    // The next answer, {"ok"} or {"error"}.
    answer: (what) => out.take((l) => 'ok' in l || 'error' in l, `the answer to ${what}`),
    // The command's answer: its value, or a failure with its text.
    call(cmd, args = {}) {
      const asked = queue.then(async () => {
        this.send(JSON.stringify({ cmd, ...args }));
        const answer = await this.answer(cmd);
        if ('error' in answer) throw new Error(answer.error);
        return answer.ok;
      });
      queue = asked.catch(() => undefined);
      return asked;
    },
    event: (kind) => out.take((l) => l.event?.kind === kind, `the event ${kind}`).then((l) => l.event),
    events: (kind) => out.lines.filter((l) => l.event?.kind === kind),
    async finish() {
      child.stdin.end();
      return { code: await exited, log };
    },
  };
}

// Every phone's connection, let go at the end whatever happened.
export const phones = [];

// A phone at the relay: it opens the handshake, answers the computer's
// reply with its introduction, then trades sealed messages. `noise` plays
// the initiator: {first(), second(reply) → the computer's introduction,
// third(payload), session() → {seal(text) → parts, open(part) → whole or
// null}}.
export class Phone {
  constructor({ url, ca }, who, config, noise = nobleNoise(who)) {
    this.session = null;
    this.got = [];
    this.pushed = [];
    this.waiting = [];
    this.ws = new WebSocket(`${url}/v1/phone`, { ca });
    phones.push(this.ws);
    this.closed = new Promise((done) => this.ws.on('close', (code) => done(code)));
    this.computer = new Promise((done) => (this.introduced = done));
    this.ws.on('open', () => this.ws.send(concat(Uint8Array.of(1), noise.first())));
    this.ws.on('message', (data) => {
      const bytes = new Uint8Array(data);
      if (!this.session) {
        this.introduced(noise.second(bytes));
        this.ws.send(noise.third(new TextEncoder().encode(JSON.stringify(phoneIntro(who, config)))));
        this.session = noise.session();
        return;
      }
      const whole = this.session.open(bytes);
      if (whole === null) return;
      const m = JSON.parse(new TextDecoder().decode(whole));
      (m.t === 'push' ? this.pushed : this.got).push(m);
      for (const wake of this.waiting.splice(0)) wake();
    });
  }
  send(message) {
    for (const part of this.session.seal(JSON.stringify(message))) this.ws.send(part);
  }
  request(id, method, path, body) {
    this.send(body === undefined ? { t: 'request', id, method, path } : { t: 'request', id, method, path, body });
  }
  // The next message from the computer.
  async next() {
    const limit = Date.now() + 20000;
    while (this.got.length === 0) {
      const left = limit - Date.now();
      assert.ok(left > 0, 'no message from the computer within 20 s');
      await woken(this.waiting, left);
    }
    return this.got.shift();
  }
  // The first message of the live view that `pick` finds.
  async push(pick, what) {
    const limit = Date.now() + 20000;
    for (;;) {
      const found = this.pushed.find((m) => pick(m.message));
      if (found) return found.message;
      const left = limit - Date.now();
      assert.ok(left > 0, `no push of ${what} within 20 s: ${JSON.stringify(this.pushed)}`);
      await woken(this.waiting, left);
    }
  }
  // Every message about request `id` up to its last ("reply", "done" or
  // "failed").
  async answer(id) {
    const all = [];
    for (;;) {
      const m = await this.next();
      assert.equal(m.id, id, JSON.stringify(m));
      all.push(m);
      if (['reply', 'done', 'failed'].includes(m.t)) return all;
    }
  }
}

// The handshake of phone.mjs, on @noble's primitives.
export function nobleNoise(who) {
  const noise = new Initiator(who.staticSecret);
  return {
    first: () => noise.first(),
    second: (reply) => checkComputer(noise.second(reply), noise.rs),
    third: (payload) => noise.third(payload),
    session: () => new Session(noise.split()),
  };
}
