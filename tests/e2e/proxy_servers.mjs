// Three servers behind a round-robin load balancer with no stickiness
// (KUV_URL, which names the server that answered in X-Served-By); KUV_SERVERS
// maps each server's name to its own address. KUV_PHASE says what to do:
//   "live": a turn streamed through the balancer is followed, after the
//     client lost its connection, through the balancer on another server,
//     with exactly the missed frames and then the live ones; a hub socket
//     on one server hears a turn another runs; a second turn of the same
//     conversation on another server is refused as one server refuses it.
//   "work": a fleet and a background agent are handed their work, for the
//     test's program to restart and kill servers under them.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { assertError } from './client.mjs';
import { assertNumbered, indexOf, signIn, stream } from './chatclient.mjs';
import { socket } from './hubclient.mjs';

const servers = JSON.parse(process.env.KUV_SERVERS);
const ada = () => signIn(process.env.KUV_EMAIL, process.env.KUV_PASSWORD);
const servedBy = (res) => res.headers.get('x-served-by');
const deltas = (n) => {
  let seen = 0;
  return (f) => f.type === 'delta' && ++seen === n;
};

test('any server serves a turn that another runs', { skip: process.env.KUV_PHASE !== 'live' }, async () => {
  const me = await ada();
  const [watcher] = Object.keys(servers);
  const hub = await socket(me, servers[watcher]);

  // Turns through the balancer until one runs on a server the hub socket is
  // not on.
  let left;
  for (let i = 0; i < Object.keys(servers).length; i++) {
    left = await stream('/v1/chat/stream', me, { prompt: 'Tell me a dripping story.' }, { leaveAfter: deltas(5) });
    assert.equal(left.status, 200, left.text);
    assert.ok(left.left, 'the client lost its connection while the turn ran');
    if (servedBy(left) !== watcher) break;
  }
  const runner = servedBy(left);
  assert.notEqual(runner, watcher);
  const chat = left.frames[0].chat_id;
  const run = left.headers.get('x-kuv-run');
  const last = indexOf(left.frames.at(-1));

  const started = await hub.next((m) => m.type === 'turn' && m.payload?.chat_uid === chat, 0,
    `the turn on ${runner} heard on ${watcher}`);
  assert.equal(started.payload.run, run);

  const elsewhere = Object.keys(servers).find((name) => name !== runner);
  const busy = await stream('/v1/chat/stream', me, { prompt: 'Another one', chat_id: chat }, { at: servers[elsewhere] });
  assertError(busy, 409, 'busy', 'this conversation is already answering');

  // The client comes back through the balancer, which hands it on to
  // another server than the one that runs the turn.
  let rest;
  for (let i = 0; i < Object.keys(servers).length; i++) {
    rest = await stream('/v1/chat/attach', me, { chat_id: chat, after: last });
    assert.equal(rest.status, 200, rest.text);
    if (servedBy(rest) !== runner) break;
  }
  assert.notEqual(servedBy(rest), runner);
  assertNumbered(rest.frames, last + 1);
  assert.equal(rest.frames.at(-1).final, true, 'the stream followed the turn to its end');
  const everything = await stream('/v1/chat/attach', me, { chat_id: chat, run, replay: true }, { at: servers[runner] });
  assert.deepEqual(rest.frames, everything.frames.slice(last + 1), 'exactly the missed frames, then the live ones');
  hub.ws.close();
});

test('a fleet and a background agent are handed their work', { skip: process.env.KUV_PHASE !== 'work' }, async () => {
  const me = await ada();
  const fleet = await stream('/v1/chat/stream', me, { prompt: 'Read the clock three times as a fleet.' });
  assert.equal(fleet.status, 200, fleet.text);
  assert.equal(fleet.frames.at(-1).message, 'The batch is on it.');
  const background = await stream('/v1/chat/stream', me, { prompt: 'Ask the researcher in the background.' });
  assert.equal(background.status, 200, background.text);
  assert.equal(background.frames.at(-1).message, 'The work goes on in the background.');
});
