// A phone over standard input and output, for the desktop's handshake
// tests: every message either way is a 4-byte big-endian length and its
// bytes. argv[2] is a JSON array of handshakes, run one after the other;
// the computer sends an empty message to end one (also in place of its
// reply). Each is an object:
//   opening_version (default 1), opening_payload (text), intro (members that
//   replace the phone's own introduction's; null removes one), intro_text
//   (the whole introduction), token, name, platform, sig_static (hex of
//   another static key to sign), and echo: after the handshake every whole
//   message is sent back sealed, until "bye".
// Each computer's introduction goes to standard error as one JSON line.
import { Initiator, Session, checkComputer, concat, makePhone, phoneIntro } from '../phone.mjs';

const enc = new TextEncoder();

let pending = Buffer.alloc(0);
const waiters = [];
process.stdin.on('data', (chunk) => {
  pending = Buffer.concat([pending, chunk]);
  drain();
});
process.stdin.on('end', () => {
  while (waiters.length) waiters.shift()(null);
});
function drain() {
  while (waiters.length && pending.length >= 4) {
    const n = pending.readUInt32BE(0);
    if (pending.length < 4 + n) return;
    const frame = new Uint8Array(pending.subarray(4, 4 + n));
    pending = pending.subarray(4 + n);
    waiters.shift()(frame);
  }
}
const next = () =>
  new Promise((resolve) => {
    waiters.push(resolve);
    drain();
  });
const out = [];
function send(bytes) {
  const head = Buffer.alloc(4);
  head.writeUInt32BE(bytes.length);
  out.push(head, Buffer.from(bytes));
}
const flush = () => new Promise((resolve) => process.stdout.write(Buffer.concat(out.splice(0)), resolve));

const runs = JSON.parse(process.argv[2] ?? '[{}]');
for (const config of runs) {
  const phone = makePhone();
  const noise = new Initiator(phone.staticSecret);
  const payload = config.opening_payload ? enc.encode(config.opening_payload) : new Uint8Array(0);
  send(concat(Uint8Array.of(config.opening_version ?? 1), noise.first(payload)));
  await flush();
  const reply = await next();
  if (!reply) process.exit(0);
  if (reply.length === 0) continue;
  const computer = checkComputer(noise.second(reply), noise.rs);
  process.stderr.write(`${JSON.stringify(computer)}\n`);
  const signer = config.sig_static ? { ...phone, staticPublic: Buffer.from(config.sig_static, 'hex') } : phone;
  const intro = phoneIntro(signer, config);
  for (const [k, v] of Object.entries(config.intro ?? {})) {
    if (v === null) delete intro[k];
    else intro[k] = v;
  }
  send(noise.third(enc.encode(config.intro_text ?? JSON.stringify(intro))));
  await flush();
  if (!config.echo) {
    if (!(await next())) process.exit(0);
    continue;
  }
  const session = new Session(noise.split());
  for (;;) {
    const part = await next();
    if (!part) process.exit(0);
    const whole = session.open(part);
    if (whole === null) continue;
    if (new TextDecoder().decode(whole) === 'bye') break;
    for (const p of session.seal(whole)) send(p);
    await flush();
  }
}
process.exit(0);
