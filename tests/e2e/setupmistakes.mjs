// What an administrator setting up a fresh server gets wrong, and what the
// server's own answers then say, as an outside client reads them:
//
// - a vendor address that is not a web address is refused with a sentence
//   beside its field;
// - a vendor whose address leads to a web server but no model service says
//   so in its catalogue, and a chat turn on one of its models names the
//   wrong address rather than asking to try again;
// - an SSH tool made as a deny list without entries shows, and applies, the
//   default list of dangerous commands: a refused command is refused before
//   any card, and deletes nothing;
// - the cards a person reads say what the call will do: the clock's names
//   what it does, a harmless command is not called destructive, a dangerous
//   one is.
//
// KUV_EMAIL/KUV_PASSWORD name the administrator, KUV_MODEL the id of the
// fixture's claude-call model, KUV_SITE_URL an address where a web server
// answers everything with a page of its own, KUV_CLOSED_URL one where
// nothing listens, KUV_SSH the account as JSON ({port, key, host_key, home})
// and KUV_DENIED the default list of refused programs.
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { test } from 'node:test';
import { call } from './client.mjs';
import { signIn, stream } from './chatclient.mjs';

const env = process.env;
let token;

// The agent of the workspace with these tools, each asking the person
// first, on this model.
async function agentAsksFirst(tools, model) {
  const agents = await call('GET', '/v1/agents', { token });
  assert.equal(agents.status, 200, agents.text);
  const gateway = agents.json.find((a) => a.key === 'default');
  const saved = await call('PUT', `/v1/agents/${gateway.id}`, {
    token, body: { ...gateway, tools, confirm_tools: tools, model_id: Number(model) },
  });
  assert.equal(saved.status, 200, saved.text);
}

// A chat turn whose model makes exactly this call.
const turnCalling = (name, args) =>
  stream('/v1/chat/stream', token, { prompt: `Please do this. ${JSON.stringify({ name, arguments: args })}` });

test.before(async () => {
  token = await signIn(env.KUV_EMAIL, env.KUV_PASSWORD);
});

test('a vendor address that is not a web address is refused beside its field', async () => {
  const addresses = ['htp:/127.0.0.1', '127.0.0.1:8080', 'ftp://127.0.0.1/v1', 'http://', 'https:api.example.com'];
  for (const address of addresses) {
    const made = await call('POST', '/v1/vendors', {
      token, body: { vendor_key: 'openai', name: 'Typo', base_url: address, credentials: 'sk-typo' },
    });
    assert.equal(made.status, 400, `${address}: ${made.text}`);
    assert.deepEqual(made.json.fields,
      { base_url: 'must be an http or https address, like https://api.example.com/v1' }, `${address}: ${made.text}`);
  }
  const listed = await call('GET', '/v1/vendors', { token });
  assert.ok(!listed.json.vendors.some((v) => v.name === 'Typo'), listed.text);
});

test('a vendor at a wrong address says why it lists nothing, and a turn names the address', async () => {
  const cases = [
    {
      name: 'Site', url: env.KUV_SITE_URL, problem: 'address',
      reason: `Something answers at "${env.KUV_SITE_URL}", but not as Site does: the address is wrong ` +
        '(an OpenAI-style address usually ends in /v1).',
      title: 'Site is not at its address',
    },
    {
      name: 'Closed', url: env.KUV_CLOSED_URL, problem: 'unreachable',
      reason: `Nothing answered at "${env.KUV_CLOSED_URL}": check the address, and that the service there is running.`,
      title: 'Could not connect to Closed',
    },
  ];
  for (const c of cases) {
    const vendor = await call('POST', '/v1/vendors', {
      token, body: { vendor_key: 'openai', name: c.name, base_url: c.url, credentials: 'sk-site' },
    });
    assert.equal(vendor.status, 201, vendor.text);
    const catalog = await call('GET', `/v1/vendors/${vendor.json.id}/catalog`, { token });
    assert.equal(catalog.status, 200, catalog.text);
    assert.deepEqual(catalog.json, { listed: false, models: [], problem: c.problem, reason: c.reason });

    const model = await call('POST', '/v1/models', {
      token, body: { vendor_id: vendor.json.id, model_key: 'gpt-site', type: 'chat' },
    });
    assert.equal(model.status, 201, model.text);
    await agentAsksFirst([], model.json.id);
    const turn = await stream('/v1/chat/stream', token, { prompt: 'Hello there' });
    assert.equal(turn.status, 200, turn.text);
    const failed = turn.frames.find((f) => f.type === 'error');
    assert.ok(failed, JSON.stringify(turn.frames));
    assert.deepEqual(failed.failure, { problem: c.problem, title: c.title }, JSON.stringify(failed));
    assert.ok(!JSON.stringify(turn.frames).includes('Try again in a moment'), JSON.stringify(failed));
  }
});

// An SSH tool on the test account with these policy settings: its name.
async function sshTool(displayName, policy) {
  const ssh = JSON.parse(env.KUV_SSH);
  const made = await call('POST', '/v1/tools/custom', {
    token,
    body: {
      template: 'ssh',
      variant: 'ssh',
      display_name: displayName,
      settings: {
        host: '127.0.0.1', port: String(ssh.port), username: 'root', 'auth.private_key': ssh.key,
        host_key: ssh.host_key, ...policy,
      },
    },
  });
  assert.equal(made.status, 201, made.text);
  return made.json;
}

test('a deny list made without entries refuses the dangerous commands, before any card', async () => {
  const made = await sshTool('Box', { 'policy.mode': 'denylist', 'policy.denied': '' });
  const shown = await call('GET', `/v1/tools/${made.id}`, { token });
  assert.equal(shown.status, 200, shown.text);
  assert.equal(shown.json.settings['policy.denied'], env.KUV_DENIED, 'the tool does not show the list it applies');
  await agentAsksFirst([made.name], env.KUV_MODEL);
  const canary = `${JSON.parse(env.KUV_SSH).home}/F`;
  for (const command of ['rm -rf F', 'ls; rm F', 'r""m F']) {
    writeFileSync(canary, 'canary\n');
    const turn = await turnCalling(made.name, { command });
    assert.equal(turn.status, 200, turn.text);
    assert.ok(!turn.frames.some((f) => f.type === 'confirm_request'), `${command}: a card for a refused command`);
    const done = turn.frames.find((f) => f.type === 'tool' && f.message.done);
    assert.ok(done, JSON.stringify(turn.frames));
    assert.notEqual(done.message.status, 'completed', `${command}: ${JSON.stringify(done.message)}`);
    assert.match(JSON.stringify(done.message), /which this tool refuses/, JSON.stringify(done.message));
    assert.equal(turn.frames.at(-1).type, 'result', `${command}: the turn did not go on past the refusal`);
    assert.ok(existsSync(canary), `${command} deleted F`);
  }
});

test('cards say what the call does, and call only dangerous commands destructive', async () => {
  const made = await sshTool('Careful box', { 'policy.mode': 'allowlist', 'policy.allowed': 'echo\nrm' });
  await agentAsksFirst([made.name, 'current_time'], env.KUV_MODEL);
  const destructive = 'destructive_action';
  const cards = [
    // The clock's call has no arguments; its card still says what it does.
    { name: 'current_time', args: {}, description: /^\S.{10,}/, destructive: false },
    {
      name: made.name, args: { command: 'echo hello' }, description: /^This runs "echo hello" on 127\.0\.0\.1\. /,
      destructive: false,
    },
    {
      name: made.name, args: { command: 'rm -f G' },
      description: /^This runs "rm -f G" on 127\.0\.0\.1\. It is among the commands that erase things/,
      destructive: true,
    },
  ];
  for (const c of cards) {
    const turn = await turnCalling(c.name, c.args);
    assert.equal(turn.status, 200, turn.text);
    const card = turn.frames.find((f) => f.type === 'confirm_request');
    assert.ok(card, `${c.name} ${JSON.stringify(c.args)}: no card: ${JSON.stringify(turn.frames)}`);
    assert.match(card.message.description, c.description, JSON.stringify(card.message));
    assert.equal(card.message.severity === destructive, c.destructive, JSON.stringify(card.message));
  }
});
