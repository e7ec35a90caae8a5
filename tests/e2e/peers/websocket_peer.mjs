// A WebSocket peer for the tests of the server's WebSocket client, on the
// ws library. Usage: node websocket_peer.mjs PORT [CERT KEY]; with a
// certificate it serves wss://. It says "listening" on standard error once
// it accepts, and one line there for each close, ping and pong it sees. What a
// connection does is chosen by its path:
//   /echo            sends every message back as it came; answers a close
//                    with the same code and reason
//   /headers         sends the handshake's headers as one JSON message
//   /close?code=&reason=
//                    closes at once with that code and reason
//   /big?bytes=N     sends one binary message of N bytes
//   /silent          says nothing (pings are answered)
//   /deaf            says nothing and answers no ping
//   /stall           stops reading from the socket
//   /ping            pings with "hello", then sends "after ping"
import { readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { WebSocketServer } from 'ws';

const [port, cert, key] = process.argv.slice(2);
const server = cert ? https.createServer({ cert: readFileSync(cert), key: readFileSync(key) }) : http.createServer();
const hearing = new WebSocketServer({ noServer: true, maxPayload: 256 << 20 });
const deaf = new WebSocketServer({ noServer: true, autoPong: false });

function serve(ws, url, req) {
  const path = url.pathname;
  ws.on('close', (code, reason) => console.error(`closed ${path} ${code} ${reason.toString()}`));
  ws.on('pong', (data) => console.error(`pong ${path} ${data.toString()}`));
  ws.on('ping', (data) => console.error(`ping ${path} ${data.toString()}`));
  switch (path) {
    case '/echo':
      ws.on('message', (data, binary) => ws.send(data, { binary }));
      break;
    case '/headers':
      ws.send(JSON.stringify(req.headers));
      break;
    case '/close':
      ws.close(Number(url.searchParams.get('code')), url.searchParams.get('reason') ?? '');
      break;
    case '/big':
      ws.send(Buffer.alloc(Number(url.searchParams.get('bytes')), 0x61), { binary: true });
      break;
    case '/stall':
      ws.pause();
      break;
    case '/ping':
      ws.ping('hello');
      ws.once('pong', () => ws.send('after ping'));
      break;
    default:
      break;
  }
}

server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://peer');
  const known = ['/echo', '/headers', '/close', '/big', '/silent', '/deaf', '/stall', '/ping'];
  if (!known.includes(url.pathname)) {
    socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  const wss = url.pathname === '/deaf' ? deaf : hearing;
  wss.handleUpgrade(req, socket, head, (ws) => serve(ws, url, req));
});
server.listen(Number(port), '127.0.0.1', () => console.error('listening'));
