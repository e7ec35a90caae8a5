// Custom tools that reach their servers through the chat application: the
// server dials a name only the person's computer knows, the computer (the
// ws client here) joins each stream to a TCP connection it makes itself,
// and a chat turn's query reads MariaDB and an SSH command runs on sshd
// over those carried connections.
//
// KUV_EMAIL/KUV_PASSWORD sign in; KUV_MODEL is the id of the model that
// calls the tool the prompt names; KUV_DB_PORT, KUV_DB_NAME, KUV_DB_USER and
// KUV_DB_PASSWORD name a MariaDB database on loopback with a table
// fruit(name). KUV_SSH_PORT, KUV_SSH_KEY and KUV_SSH_HOST_KEY name a
// loopback sshd that signs root in with that key; without them the SSH
// case is skipped.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { call } from './client.mjs';
import { agentUses, signIn, stream } from './chatclient.mjs';
import { Computer } from './computer.mjs';

const env = process.env;

// A custom tool carried through the chat application, a turn on the
// computer that calls it, and what the turn's tool frame showed.
async function carriedTurn(template, variant, name, settings, computer) {
  const token = await signIn(env.KUV_EMAIL, env.KUV_PASSWORD);
  const created = await call('POST', '/v1/tools/custom', {
    token,
    body: { template, variant, display_name: name, settings: { ...settings, 'reach.chat': true } },
  });
  assert.equal(created.status, 201, created.text);
  const tool = created.json;
  await agentUses(token, [tool.name], env.KUV_MODEL);
  const turn = await stream('/v1/chat/stream', token, {
    prompt: `Which fruit do we have? Ask ${tool.name}.`,
    device_id: computer.device,
  });
  assert.equal(turn.status, 200, turn.text);
  const frame = turn.frames.find((f) => f.type === 'tool' && f.message.done);
  assert.ok(frame, JSON.stringify(turn.frames));
  assert.equal(frame.message.tool_name, tool.name);
  assert.equal((await call('DELETE', `/v1/tools/${tool.id}`, { token })).status, 204);
  return frame.message;
}

const shop = (host) => ({
  host,
  port: env.KUV_DB_PORT,
  database: env.KUV_DB_NAME,
  username: env.KUV_DB_USER,
  password: env.KUV_DB_PASSWORD,
  access: 'read',
});

test('a query tool reaches MariaDB over a connection the computer carries', async () => {
  const mac = await new Computer('e2e-carry-db', { hosts: { [`db.office.invalid:${env.KUV_DB_PORT}`]: Number(env.KUV_DB_PORT) } }).link();
  // A host the computer does not know is refused by it, and the turn's
  // tool says so rather than trying the name itself.
  const unknown = await carriedTurn('query', 'mysql', 'Elsewhere shop', shop('db.elsewhere.invalid'), mac);
  assert.notEqual(unknown.status, 'completed', JSON.stringify(unknown));
  assert.match(JSON.stringify(unknown), /refused the connection/);
  assert.equal(mac.carried.length, 0);

  const frame = await carriedTurn('query', 'mysql', 'Office shop', shop('db.office.invalid'), mac);
  assert.equal(frame.status, 'completed', JSON.stringify(frame));
  assert.deepEqual(frame.output.rows, [['apple'], ['pear']]);
  assert.ok(mac.carried.length >= 1, 'the connection went through the computer');
  assert.ok(mac.carried.every((c) => c.reason === 'a database query'), JSON.stringify(mac.carried));
  assert.ok(mac.carried.some((c) => c.bytes > 0), JSON.stringify(mac.carried));
  // The pool keeps its connection; the link's end closes it.
  for (const end of await mac.unlink()) assert.equal(end.code, 1000);
});

test('an SSH tool runs a command over a connection the computer carries', { skip: !env.KUV_SSH_PORT }, async () => {
  const mac = await new Computer('e2e-carry-ssh', { hosts: { 'build.office.invalid:22': Number(env.KUV_SSH_PORT) } }).link();
  const frame = await carriedTurn('ssh', 'ssh', 'Build box', {
    host: 'build.office.invalid',
    port: '22',
    username: 'root',
    'auth.private_key': env.KUV_SSH_KEY,
    host_key: env.KUV_SSH_HOST_KEY,
    'policy.mode': 'allowlist',
    'policy.allowed': 'echo',
  }, mac);
  assert.equal(frame.status, 'completed', JSON.stringify(frame));
  assert.match(JSON.stringify(frame.output), /carried 42/);
  assert.equal(mac.carried[0].reason, 'a connection to build.office.invalid');
  for (const end of await mac.unlink()) assert.equal(end.code, 1000);
});
