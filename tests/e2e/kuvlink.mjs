// The desktop program's link, the real kuv-link, against the real server:
// the page's commands on its standard input, its events on standard
// output. A forged link token makes it ask the page for another, one the
// server issued links it; a chat turn on that computer reads the clock of
// kuv-link (whose zone is set here) rather than the server's; another turn
// reads, edits and prints a file in the workspace's folder on that computer;
// once the link stops, the server answers from its own clock.
//
// KUV_EMAIL/KUV_PASSWORD sign in; KUV_LINK_BINARY is the kuv-link program;
// KUV_SCRATCH is a folder for its state, whose workspace.json names the
// folder holding notes.txt ("a draft"); KUV_CLOCK_MODEL and
// KUV_COMPUTER_MODEL are the models of the clock and the computer scripts.
// The agent calls its tools without asking first.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { test } from 'node:test';
import { base } from './client.mjs';
import { agentUses, signIn, stream } from './chatclient.mjs';
import { linkToken } from './computer.mjs';

const env = process.env;

// kuv-link with a line reader over what it writes.
function program() {
  const child = spawn(env.KUV_LINK_BINARY, ['--server', base, '--state', env.KUV_SCRATCH], {
    env: { ...env, TZ: 'Pacific/Auckland' },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const lines = [];
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    for (const wake of waiting.splice(0)) wake();
  });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const exited = new Promise((done) => child.on('exit', done));
  return {
    send: (line) => child.stdin.write(`${line}\n`),
    // The next line it writes.
    async line() {
      while (lines.length === 0) await new Promise((wake) => waiting.push(wake));
      return lines.shift();
    },
    async finish() {
      child.stdin.end();
      await exited;
      return log;
    },
  };
}

async function clockOn(token, device) {
  const turn = await stream('/v1/chat/stream', token, { prompt: 'What time is it?', device_id: device });
  assert.equal(turn.status, 200, turn.text);
  const clock = turn.frames.find((f) => f.type === 'tool' && f.message.done);
  assert.ok(clock, JSON.stringify(turn.frames));
  assert.equal(clock.message.status, 'completed', JSON.stringify(clock));
  assert.equal(turn.frames.at(-1).message, 'It is noon.');
  return clock.message.output;
}

test('kuv-link links with a token from the server and answers a chat turn\'s tool call', async () => {
  const device = 'e2e-kuv-link';
  const token = await linkToken(device);
  const me = await signIn(env.KUV_EMAIL, env.KUV_PASSWORD);
  const link = program();
  link.send('link_up');
  assert.equal(await link.line(), 'link_up false');
  // A token the server refuses makes the page fetch another.
  link.send(`link_start ${token.slice(0, -2)}xx`);
  assert.equal(await link.line(), 'link://needs-token');
  link.send(`link_start ${token}`);
  assert.equal(await link.line(), 'link://state true');
  link.send('link_up');
  assert.equal(await link.line(), 'link_up true');

  const theirs = await clockOn(me, device);
  assert.match(theirs.local, /\+1[23]:00$/, JSON.stringify(theirs));

  await agentUses(me, ['read_file', 'edit_file', 'terminal'], env.KUV_COMPUTER_MODEL);
  const work = await stream('/v1/chat/stream', me, { prompt: 'Finish my notes.', device_id: device });
  assert.equal(work.status, 200, work.text);
  const done = work.frames.filter((f) => f.type === 'tool' && f.message.done);
  assert.deepEqual(
    done.map((f) => [f.message.tool_name, f.message.status]),
    [
      ['read_file', 'completed'],
      ['edit_file', 'completed'],
      ['terminal', 'completed'],
    ],
    JSON.stringify(done),
  );
  assert.match(done[0].message.output.content, /^a draft$/, JSON.stringify(done[0]));
  assert.equal(done[1].message.output.replacements, 1, JSON.stringify(done[1]));
  assert.match(done[2].message.output.output, /a final/, JSON.stringify(done[2]));
  assert.equal(work.frames.at(-1).message, 'The notes say final.');
  await agentUses(me, ['current_time'], env.KUV_CLOCK_MODEL);

  link.send('link_stop');
  assert.equal(await link.line(), 'link://state false');
  const ours = await clockOn(me, device);
  assert.equal(ours.zone, 'UTC', JSON.stringify(ours));
  assert.match(ours.local, /Z$/);

  const log = await link.finish();
  assert.ok(!log.includes(token), 'the token reached the program\'s log');
});
