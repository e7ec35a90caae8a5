// The server's live channel "/v1/ws" as the desktop program's live view
// meets it: it accepts connections, reports what they send and sends what
// the test tells it to. argv[2] is a JSON object: hangup (true: every
// connection is closed as soon as it opens, as the server closes one whose
// token it refuses); deaf (true: pings are reported as {"ping": true} and
// never answered).
// Standard output, one JSON line each: {"port": N} once listening;
// {"open": path} for each connection; {"frame": text} for each text frame,
// {"binary": bytes} for each binary one; {"closed": code} when one ends.
// Lines on standard input, for the newest connection: {"send": text} a text
// frame, {"binary": text} a binary one, {"close": code} a close frame;
// {"hangup": bool} changes the mode for the connections to come.
import { createServer } from 'node:http';
import { createInterface } from 'node:readline';
import { WebSocketServer } from 'ws';

const config = JSON.parse(process.argv[2] ?? '{}');
const say = (o) => process.stdout.write(`${JSON.stringify(o)}\n`);
let hangup = Boolean(config.hangup);
let newest = null;

const server = createServer();
const wss = new WebSocketServer({ server, autoPong: !config.deaf });
wss.on('connection', (ws, req) => {
  say({ open: req.url });
  if (hangup) {
    ws.close(1008, 'invalid token');
    return;
  }
  newest = ws;
  ws.on('message', (data, binary) => say(binary ? { binary: data.length } : { frame: data.toString() }));
  ws.on('ping', () => say({ ping: true }));
  ws.on('close', (code) => say({ closed: code }));
});
server.listen(0, '127.0.0.1', () => say({ port: server.address().port }));

createInterface({ input: process.stdin }).on('line', (line) => {
  const cmd = JSON.parse(line);
  if ('hangup' in cmd) hangup = Boolean(cmd.hangup);
  if (!newest) return;
  if ('send' in cmd) newest.send(cmd.send);
  if ('binary' in cmd) newest.send(Buffer.from(cmd.binary), { binary: true });
  if ('close' in cmd) newest.close(cmd.close);
});
process.stdin.on('end', () => process.exit(0));
