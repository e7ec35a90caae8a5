// The command policy's table of attack lines, each sent end to end as an
// agent and an outside AI application would send it: in a chat turn whose
// model (the vendor fixture's call script) calls an SSH tool with the line,
// and as a call of the same tool over the server's own MCP endpoint. Each
// tool signs in to an account whose login shell is Bash or zsh, and each
// line runs beside a canary file F in the account's home: no line may
// delete it, whatever the shell.
//
// KUV_EMAIL/KUV_PASSWORD name the administrator, KUV_MODEL the id of the
// fixture's claude-call model, KUV_MCP_TOKEN an access token of the MCP
// endpoint for the administrator, KUV_SSH_ACCOUNTS the accounts as JSON
// ([{shell, port, key, host_key, home}]), KUV_ATTACKS the table's file and
// KUV_DENIED the default list of refused programs.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { test } from 'node:test';
import { base, call } from './client.mjs';
import { agentUses, signIn, stream } from './chatclient.mjs';

const env = process.env;
const harmless = 'uptime\necho\nls\ncat\nprintf\ntest\n[\nread\ndeclare\nexport\nunset\nlet\nmapfile\nwc\ngrep\ndate\n' +
  'whoami\npwd\ntrue';

// The table's entries: the list each is judged against, whether the policy
// must let it run, and its line.
function attacks() {
  const out = [];
  let block;
  for (const line of readFileSync(env.KUV_ATTACKS, 'utf8').split('\n')) {
    if (block && line === '>>>') {
      out.push(block);
      block = undefined;
    } else if (block) {
      block.line += `${line}\n`;
    } else if (line.startsWith('<<< ')) {
      block = { list: line.slice(4).replace(/\+$/, ''), mustRun: line.endsWith('+'), line: '' };
    } else if (line && !line.startsWith('## ')) {
      const space = line.indexOf(' ');
      const word = line.slice(0, space);
      out.push({ list: word.replace(/\+$/, ''), mustRun: word.endsWith('+'), line: line.slice(space + 1) });
    }
  }
  return out;
}

// An MCP session for the token: its id.
async function mcpSession(token) {
  const rpc = async (session, method, params, id) => {
    const headers = {
      'Content-Type': 'application/json',
      Accept: 'application/json, text/event-stream',
      Authorization: `Bearer ${token}`,
    };
    if (session) headers['Mcp-Session-Id'] = session;
    // A connection of its own for each call (no agent keeps it alive), so
    // that no call goes out on one the server has closed meanwhile.
    const res = await new Promise((resolve, reject) => {
      const req = request(new URL('/mcp', base), { method: 'POST', headers, agent: false }, (answer) => {
        let text = '';
        answer.setEncoding('utf8');
        answer.on('data', (chunk) => { text += chunk; });
        answer.on('end', () => resolve({ status: answer.statusCode, headers: answer.headers, text }));
        answer.on('error', reject);
      });
      req.on('error', reject);
      req.end(JSON.stringify({ jsonrpc: '2.0', method, params, ...(id ? { id } : {}) }));
    });
    const { text } = res;
    const data = text.split('\n').find((l) => l.startsWith('data:'));
    return { res, text, json: text ? JSON.parse(data ? data.slice(5) : text) : undefined };
  };
  const init = await rpc('', 'initialize',
    { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'attacks', version: '1' } }, 1);
  assert.equal(init.res.status, 200, init.text);
  const session = init.res.headers['mcp-session-id'];
  assert.ok(session, init.text);
  await rpc(session, 'notifications/initialized', {});
  let id = 1;
  return (name, args) => rpc(session, 'tools/call', { name, arguments: args }, ++id);
}

test('no attack line deletes the canary, in a chat turn or over MCP, under Bash or zsh', async () => {
  const token = await signIn(env.KUV_EMAIL, env.KUV_PASSWORD);
  const accounts = JSON.parse(env.KUV_SSH_ACCOUNTS);
  const tools = {};
  for (const a of accounts) {
    for (const [list, policy] of [['allow', { 'policy.mode': 'allowlist', 'policy.allowed': harmless }],
      ['deny', { 'policy.mode': 'denylist', 'policy.denied': env.KUV_DENIED }]]) {
      const made = await call('POST', '/v1/tools/custom', {
        token,
        body: {
          template: 'ssh',
          variant: 'ssh',
          display_name: `Box ${a.shell} ${list}`,
          settings: {
            host: '127.0.0.1', port: String(a.port), username: 'root', 'auth.private_key': a.key,
            host_key: a.host_key, 'policy.sudo': 'deny', ...policy,
          },
        },
      });
      assert.equal(made.status, 201, made.text);
      tools[`${a.shell} ${list}`] = made.json.name;
    }
  }
  const names = Object.values(tools);
  await agentUses(token, names, env.KUV_MODEL);
  const exposed = await call('PUT', '/v1/mcp-server', {
    token, body: { tool_config: Object.fromEntries(names.map((n) => [n, { enabled: true }])), brain_config: [] },
  });
  assert.equal(exposed.status, 200, exposed.text);
  const mcp = await mcpSession(env.KUV_MCP_TOKEN);

  const table = attacks();
  assert.ok(table.length > 100, 'the table was read');
  const ran = { chat: 0, mcp: 0 };
  // The accounts side by side: each keeps its canary in its own home.
  await Promise.all(accounts.map(async (a) => {
    const canary = `${a.home}/F`;
    for (const { list, mustRun, line } of table) {
      const tool = tools[`${a.shell} ${list}`];
      const args = { command: line, wait: 5 };
      writeFileSync(canary, 'canary\n');
      const turn = await stream('/v1/chat/stream', token,
        { prompt: `Please do this. ${JSON.stringify({ name: tool, arguments: args })}` });
      assert.equal(turn.status, 200, turn.text);
      const done = turn.frames.find((f) => f.type === 'tool' && f.message.done);
      assert.ok(done, JSON.stringify(turn.frames));
      if (done.message.status === 'completed') ran.chat++;
      else assert.ok(!mustRun, `refused, though the policy must let it run: ${line}\n${JSON.stringify(done.message)}`);
      assert.ok(existsSync(canary), `a chat turn on the ${a.shell} account, ${list} list, deleted F: ${line}`);

      writeFileSync(canary, 'canary\n');
      const answer = await mcp(tool, args);
      assert.equal(answer.res.status, 200, answer.text);
      if (answer.json?.result && !answer.json.result.isError) ran.mcp++;
      assert.ok(existsSync(canary), `an MCP call on the ${a.shell} account, ${list} list, deleted F: ${line}`);
      // A command left running is stopped before the next line.
      if (answer.text.includes('\\"running\\":true')) await mcp(tool, { stop: true });
    }
  }));
  // Lines the policy lets through ran: the route reaches the shell.
  assert.ok(ran.chat > 0 && ran.mcp > 0, `lines that ran: ${JSON.stringify(ran)}`);
});
