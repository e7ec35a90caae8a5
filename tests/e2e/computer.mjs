// The chat application's side of the desktop link, played with the ws
// client: a link token for a device, the control socket, and the stream
// sockets it opens for the server's open requests. A linked computer
// carries TCP connections to the hosts of its own address book, as the
// desktop program joins a stream to a connection it makes on its side, and
// refuses the hosts it does not know; its tool calls are served by hand.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import net from 'node:net';
import WebSocket from 'ws';
import { assertTokens, base, call } from './client.mjs';

const wsBase = base.replace(/^http/, 'ws');

export async function linkToken(device, { email = process.env.KUV_EMAIL, password = process.env.KUV_PASSWORD } = {}) {
  const signed = assertTokens(await call('POST', '/v1/auth/login', { body: { email, password } }));
  const issued = await call('POST', '/v1/link/token', { token: signed.token, body: { device_id: device } });
  assert.equal(issued.status, 200, issued.text);
  return issued.json.token;
}

// A socket on `path` whose first message is `first`: the JSON of its text
// messages, the bytes of its binary ones, and how it closed.
export async function open(path, first) {
  const sock = new WebSocket(wsBase + path);
  const messages = [];
  const binary = [];
  const arrived = [];
  sock.on('message', (data, isBinary) => {
    if (isBinary) binary.push(Buffer.from(data));
    else messages.push(JSON.parse(data.toString()));
    for (const wake of arrived.splice(0)) wake();
  });
  const closed = once(sock, 'close').then(([code, reason]) => ({ code, reason: reason.toString() }));
  await once(sock, 'open');
  sock.send(JSON.stringify(first));
  // Resolves once `ready()` holds, checked after every message.
  const until = async (ready) => {
    while (!ready()) await new Promise((wake) => arrived.push(wake));
  };
  return { sock, messages, binary, closed, until };
}

// Reads a call's request: the binary messages up to the empty one that
// ends the server's direction.
export async function readRequest(s) {
  await s.until(() => s.binary.some((b) => b.length === 0));
  const end = s.binary.findIndex((b) => b.length === 0);
  return JSON.parse(Buffer.concat(s.binary.slice(0, end)).toString());
}

export function answer(s, response) {
  s.sock.send(Buffer.from(JSON.stringify(response)), { binary: true });
  s.sock.send(Buffer.alloc(0), { binary: true });
}

// One linked computer: it keeps the open requests it received, and carries
// connections to the hosts it knows; `hosts` maps "host:port" as the server
// dials it to a loopback port. Tool calls are served by the caller through
// `stream`.
export class Computer {
  constructor(device, { runs = {}, hosts = {} } = {}) {
    Object.assign(this, { device, runs, hosts, opens: [], carried: [], joined: [] });
  }

  async link() {
    this.token = await linkToken(this.device);
    this.control = await open('/v1/link', { type: 'authenticate', token: this.token, runs: this.runs });
    await this.control.until(() => this.control.messages.length > 0);
    assert.equal(this.control.messages[0].type, 'linked');
    this.control.sock.on('message', (data, isBinary) => {
      if (isBinary) return;
      const m = JSON.parse(data.toString());
      if (m.type !== 'open') return;
      this.opens.push(m);
      if (m.kind === 'tcp') this.carry(m);
    });
    return this;
  }

  stream(ticket, token = this.token) {
    return open(`/v1/link/stream?ticket=${encodeURIComponent(ticket)}`, { type: 'authenticate', token });
  }

  // Joins the stream to a TCP connection made here; either side's end of
  // data ends the other's direction.
  async carry(m) {
    const port = this.hosts[`${m.host}:${m.port}`];
    if (port === undefined) {
      this.control.sock.send(JSON.stringify({ type: 'refused', ticket: m.ticket, reason: 'no such host here' }));
      return;
    }
    const s = await this.stream(m.ticket);
    const tcp = net.connect(port, '127.0.0.1');
    this.joined.push({ tcp, sock: s.sock, closed: s.closed });
    const record = { host: m.host, port: m.port, reason: m.reason, bytes: 0 };
    this.carried.push(record);
    s.sock.on('message', (data, isBinary) => {
      if (!isBinary) return;
      if (data.length === 0) tcp.end();
      else {
        record.bytes += data.length;
        tcp.write(data);
      }
    });
    tcp.on('data', (data) => s.sock.send(data, { binary: true }));
    tcp.on('end', () => s.sock.readyState === WebSocket.OPEN && s.sock.send(Buffer.alloc(0), { binary: true }));
    tcp.on('error', () => s.sock.close(1000));
    s.sock.on('close', () => tcp.destroy());
  }

  // Ends the link; the server closes every stream the link carried. What
  // each carried stream's close said ("not closed" after 5 s), and then
  // every connection is let go.
  async unlink() {
    this.control.sock.close();
    await this.control.closed;
    const late = new Promise((done) => setTimeout(() => done({ code: 'not closed' }), 5000).unref());
    const ends = await Promise.all(this.joined.map((j) => Promise.race([j.closed, late])));
    for (const { tcp, sock } of this.joined) {
      tcp.destroy();
      sock.terminate();
    }
    return ends;
  }
}
