// A plain Node server sending a turn's frames as server-sent events to every
// stream attached to it, with nothing but Node's own http module: the floor
// chat_bench measures its own fan-out against.
//
//   node sse_fanout_server.mjs FRAMES
//
// FRAMES holds one encoded frame a line. Every request is answered at once
// with the event-stream headers and the first frame; the line "go" on
// standard input sends the other frames to every open stream, one frame to
// all before the next, and ends each response. It prints "port N" once it
// listens and ends when its standard input closes.
import { readFileSync } from 'node:fs';
import http from 'node:http';
import readline from 'node:readline';

const frames = readFileSync(process.argv[2], 'utf8')
  .split('\n')
  .filter((line) => line.length > 0)
  .map((line) => `data: ${line}\n\n`);
const streams = [];

const server = http.createServer((req, res) => {
  req.resume();
  res.writeHead(200, {
    'Content-Type': 'text/event-stream',
    'Cache-Control': 'no-cache, no-transform',
    Connection: 'keep-alive',
    'X-Accel-Buffering': 'no',
  });
  // The stream's connection ends with its turn, as the server's does.
  // (The response lets go of its socket once finished: keep it here.)
  const { socket } = res;
  res.on('finish', () => socket.end());
  res.write(frames[0]);
  streams.push(res);
});
server.keepAliveTimeout = 0;
server.requestTimeout = 0;
server.headersTimeout = 0;
server.maxConnections = Infinity;

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`port ${server.address().port}\n`);
});

const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  if (line.trim() !== 'go') return;
  for (let i = 1; i < frames.length; ++i) {
    for (const res of streams) res.write(frames[i]);
  }
  for (const res of streams) res.end();
  streams.length = 0;
});
input.on('close', () => process.exit(0));
