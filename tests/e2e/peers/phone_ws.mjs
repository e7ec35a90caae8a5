// A phone that reaches the desktop program through the relay: it connects
// to "/v1/phone", runs the handshake, and prints every whole message from
// the computer as {"got": ...}; {"closed": code} when the connection ends.
// argv[2]: {"relay": "ws://...", "seed": hex of its identity seed,
// "static": hex of its Noise static secret, "name", "platform", "token",
// "mute": sends nothing}.
// Lines on standard input: {"send": object} seals and sends a message,
// {"close": true} closes the connection.
import { createInterface } from 'node:readline';
import WebSocket from 'ws';
import { Initiator, Session, b64, checkComputer, concat, makePhone, phoneIntro } from '../phone.mjs';

const config = JSON.parse(process.argv[2]);
const say = (o) => process.stdout.write(`${JSON.stringify(o)}\n`);
const hex = (h) => (h ? Uint8Array.from(Buffer.from(h, 'hex')) : undefined);
const phone = makePhone(hex(config.seed), hex(config.static));
const noise = new Initiator(phone.staticSecret);
const ws = new WebSocket(`${config.relay}/v1/phone`);
let session = null;

ws.on('open', () => {
  if (!config.mute) ws.send(concat(Uint8Array.of(1), noise.first()));
});
ws.on('message', (data) => {
  const bytes = new Uint8Array(data);
  if (!session) {
    const computer = checkComputer(noise.second(bytes), noise.rs);
    say({ computer: computer.name, phone: b64(phone.identity) });
    ws.send(noise.third(new TextEncoder().encode(JSON.stringify(phoneIntro(phone, config)))));
    session = new Session(noise.split());
    return;
  }
  const whole = session.open(bytes);
  if (whole !== null) say({ got: JSON.parse(new TextDecoder().decode(whole)) });
});
ws.on('close', (code) => {
  say({ closed: code });
  process.exit(0);
});
ws.on('error', (e) => say({ error: String(e) }));

createInterface({ input: process.stdin }).on('line', (line) => {
  const cmd = JSON.parse(line);
  if (cmd.send) for (const p of session.seal(JSON.stringify(cmd.send))) ws.send(p);
  if (cmd.close) ws.close(1000);
});
process.stdin.on('end', () => ws.close(1000));
