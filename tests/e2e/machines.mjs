// The inference machines as an administrator's console and a machine's own
// program see them: a join token is minted, a machine made here with Node's
// crypto joins with a signed request for a certificate, serves HTTPS with
// that certificate and demands the server's client certificate from the
// authority it was handed; the server lists it, shares its model with the
// workspace, answers a chat turn through it, and forgets it. Every refusal
// on the way is checked with its answer.
//
// KUV_EMAIL and KUV_PASSWORD name an administrator of workspace
// KUV_WORKSPACE; KUV_OTHER_EMAIL and KUV_OTHER_PASSWORD a member with no
// permission.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import https from 'node:https';
import net from 'node:net';
import { test } from 'node:test';
import { base, call, assertError } from './client.mjs';
import { signIn, stream } from './chatclient.mjs';

const machineHost = 'machine.kuv.internal';
const answer = 'Answered on the machine';

// ---- DER, just enough for a PKCS #10 request ----

function derLength(n) {
  if (n < 0x80) return Buffer.from([n]);
  const bytes = [];
  for (; n > 0; n >>= 8) bytes.unshift(n & 0xff);
  return Buffer.from([0x80 | bytes.length, ...bytes]);
}
const der = (tag, ...parts) => {
  const body = Buffer.concat(parts);
  return Buffer.concat([Buffer.from([tag]), derLength(body.length), body]);
};
const sequence = (...parts) => der(0x30, ...parts);
function oid(dotted) {
  const [first, second, ...rest] = dotted.split('.').map(Number);
  const out = [40 * first + second];
  for (const v of rest) {
    const enc = [v & 0x7f];
    for (let x = v >> 7; x > 0; x >>= 7) enc.unshift((x & 0x7f) | 0x80);
    out.push(...enc);
  }
  return der(0x06, Buffer.from(out));
}
const pem = (type, bytes) =>
  `-----BEGIN ${type}-----\n${bytes.toString('base64').match(/.{1,64}/g).join('\n')}\n-----END ${type}-----\n`;

// A machine's P-256 key and its certificate request, signed by that key.
function machineKey(commonName) {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const subject = sequence(der(0x31, sequence(oid('2.5.4.3'), der(0x0c, Buffer.from(commonName)))));
  const info = sequence(
    der(0x02, Buffer.from([0])),
    subject,
    publicKey.export({ type: 'spki', format: 'der' }),
    Buffer.from([0xa0, 0x00]),
  );
  const signature = crypto.sign('sha256', info, privateKey);
  const request = sequence(info, sequence(oid('1.2.840.10045.4.3.2')), der(0x03, Buffer.from([0]), signature));
  return {
    keyPEM: privateKey.export({ type: 'pkcs8', format: 'pem' }),
    requestPEM: pem('CERTIFICATE REQUEST', request),
  };
}

// ---- the machine ----

// Speaks the `/node` control API for one model and the chat-completions
// API under /v1, over HTTPS that only clients of `authority` may open.
class Machine {
  constructor(nodeId, key) {
    this.nodeId = nodeId;
    this.key = key;
    this.tls = machineKey('asks for a machine certificate');
    this.models = [
      { uid: 'u1', repo: 'org/qwen', handle: 'qwen', kind: 'chat', name: 'Qwen', facts: { context_length: 8192 } },
    ];
    this.seen = [];
    this.server = https.createServer({ requestCert: true, rejectUnauthorized: true }, (req, res) => {
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', () => this.answer(req, body, res));
    });
  }

  async listen() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    return this.server.address().port;
  }

  serve(certificate, authority) {
    this.server.setSecureContext({ cert: certificate, key: this.tls.keyPEM, ca: authority, minVersion: 'TLSv1.3' });
  }

  close() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }

  answer(req, body, res) {
    const client = req.socket.getPeerCertificate();
    this.seen.push({ method: req.method, path: req.url, authorization: req.headers.authorization, client, body });
    const reply = (status, value) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    const refuse = (status, code, message) => reply(status, { error: { code, message } });
    if (req.headers.authorization !== `Bearer ${this.key}`) return refuse(401, 'unauthorized', 'wrong key');
    const model = (uid) => this.models.find((m) => m.uid === uid);
    const path = req.url.split('?')[0];
    if (req.method === 'GET' && path === '/node') {
      return reply(200, { name: 'e2e machine', can_infer: true, version: '9.9.9', models: this.models.length });
    }
    if (req.method === 'GET' && path === '/node/models') return reply(200, this.models);
    if (req.method === 'GET' && path === '/node/pulls') return reply(200, []);
    if (path.startsWith('/node/models/')) {
      const found = model(decodeURIComponent(path.slice('/node/models/'.length)));
      if (!found) return refuse(404, 'not_found', 'no such model');
      if (req.method === 'GET') return reply(200, found);
      if (req.method === 'DELETE') {
        this.models = this.models.filter((m) => m !== found);
        return reply(200, { uid: found.uid, name: found.name, freed_bytes: 77 });
      }
    }
    if (req.method === 'POST' && path === '/v1/chat/completions') return this.chat(JSON.parse(body), res);
    return refuse(404, 'not_found', 'no such route');
  }

  chat(request, res) {
    const chunk = (delta, finish = null) => ({
      id: 'chatcmpl-e2e',
      object: 'chat.completion.chunk',
      created: 1,
      model: request.model,
      choices: [{ index: 0, delta, finish_reason: finish }],
    });
    if (!request.stream) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(
        JSON.stringify({
          id: 'chatcmpl-e2e',
          object: 'chat.completion',
          created: 1,
          model: request.model,
          choices: [{ index: 0, message: { role: 'assistant', content: answer }, finish_reason: 'stop' }],
          usage: { prompt_tokens: 10, completion_tokens: 4, total_tokens: 14 },
        }),
      );
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    for (const c of [chunk({ role: 'assistant', content: '' }), chunk({ content: answer }), chunk({}, 'stop')]) {
      res.write(`data: ${JSON.stringify(c)}\n\n`);
    }
    res.end('data: [DONE]\n\n');
  }
}

// ---- joining ----

function joinRequest(
  machine,
  port,
  { issuedAt = new Date(), key = machine.key, advertise = `127.0.0.1:${port}` } = {},
) {
  return JSON.stringify({
    node_id: machine.nodeId,
    name: `${machine.nodeId} box`,
    advertise,
    port,
    key,
    version: '9.9.9',
    certificate_request: machine.tls.requestPEM,
    issued_at: issuedAt.toISOString(),
  });
}
const sign = (body, key) => crypto.createHmac('sha256', key).update(body).digest('hex');
const join = (body, signature, headers = {}) =>
  call('POST', '/v1/nodes/join', {
    body,
    headers: signature === undefined ? headers : { ...headers, 'X-Kuv-Join-Signature': signature },
  });

// A port on which nothing listens.
async function closedPort() {
  const s = net.createServer();
  await new Promise((resolve) => s.listen(0, '127.0.0.1', resolve));
  const { port } = s.address();
  await new Promise((resolve) => s.close(resolve));
  return port;
}

// The status line the server answers a request head with, no body sent.
function statusOfHead(head) {
  const url = new URL(base);
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(url.port), url.hostname, () => socket.write(head));
    let text = '';
    socket.on('data', (d) => (text += d));
    socket.on('end', () => resolve(text.split('\r\n')[0]));
    socket.on('error', reject);
  });
}

test('a machine joins, serves the workspace a model over mutual TLS, and is forgotten', async (t) => {
  const token = await signIn(process.env.KUV_EMAIL, process.env.KUV_PASSWORD);
  const member = await signIn(process.env.KUV_OTHER_EMAIL, process.env.KUV_OTHER_PASSWORD);
  const workspace = Number(process.env.KUV_WORKSPACE);
  const api = (method, path, body) => call(method, path, { token, body });

  assertError(await call('GET', '/v1/nodes'), 401, 'unauthorized', 'missing bearer token');
  for (const [method, path] of [['GET', '/v1/nodes'], ['POST', '/v1/nodes/join-token'], ['GET', '/v1/nodes/certificate']]) {
    assert.equal((await call(method, path, { token: member })).status, 403, `${method} ${path}`);
  }
  assert.deepEqual((await api('GET', '/v1/nodes')).json, { nodes: [] });

  const minted = await api('POST', '/v1/nodes/join-token');
  assert.equal(minted.status, 200, minted.text);
  const joinToken = minted.json.token;
  assert.match(joinToken, /^[0-9a-f]{64}_[A-Za-z0-9_-]{32}$/);
  const given = await api('GET', '/v1/nodes/certificate');
  assert.equal(given.status, 200, given.text);
  const authorityPEM = given.json.certificate;
  const authority = new crypto.X509Certificate(authorityPEM);
  assert.equal(authority.fingerprint256.replaceAll(':', '').toLowerCase(), joinToken.slice(0, 64));

  const alpha = new Machine('nd_alpha', 'alpha-machine-key-0123456789abcdef');
  const port = await alpha.listen();
  t.after(() => alpha.close());

  await t.test('join requests that are not ours are refused', async () => {
    const body = joinRequest(alpha, port);
    const bare = 'that join token is not valid here';
    assertError(await join(body), 401, 'join_refused', bare);
    assertError(await join(body, 'not hex'), 401, 'join_refused', bare);
    assertError(await join(body, sign(body, 'not the token')), 401, 'join_refused', bare);
    const stale = joinRequest(alpha, port, { issuedAt: new Date(Date.now() - 10 * 60 * 1000) });
    assertError(
      await join(stale, sign(stale, joinToken)),
      401,
      'join_refused',
      `${bare}: the machine's clock is too far from ours`,
    );
    const tooLong = `POST /v1/nodes/join HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: ${2 ** 20 + 1}\r\n\r\n`;
    assert.equal(await statusOfHead(tooLong), 'HTTP/1.1 413 Payload Too Large');
  });

  let joined;
  await t.test('a join with the token is answered with a certificate of the authority', async () => {
    const body = joinRequest(alpha, port);
    const res = await join(body, sign(body, joinToken).toUpperCase());
    assert.equal(res.status, 200, res.text);
    assert.equal(res.json.joined, true);
    assert.equal(res.json.name, 'nd_alpha box');
    assert.equal(res.json.base_url, `https://127.0.0.1:${port}/v1`);
    assert.equal(res.json.authority, authorityPEM);
    const cert = new crypto.X509Certificate(res.json.certificate);
    assert.ok(cert.checkIssued(authority) && cert.verify(authority.publicKey), 'issued by the authority');
    assert.match(cert.subject, /CN=nd_alpha/);
    assert.equal(cert.checkHost(machineHost), machineHost);
    assert.equal(cert.checkIP('127.0.0.1'), '127.0.0.1');
    joined = res.json;

    const beta = new Machine('nd_beta', 'beta-machine-key-0123456789abcdefg');
    const again = joinRequest(beta, await closedPort());
    assertError(await join(again, sign(again, joinToken)), 401, 'join_refused', 'that join token is not valid here');
  });

  await t.test('the machine rejoins with its key; a token does not take it over', async () => {
    const body = joinRequest(alpha, port);
    const res = await join(body, sign(body, alpha.key));
    assert.equal(res.status, 200, res.text);
    assert.equal(res.json.joined, false);
    joined = res.json;

    const fresh = (await api('POST', '/v1/nodes/join-token')).json.token;
    const takeover = joinRequest(alpha, port, { key: 'thief-machine-key-0123456789abcdef' });
    assertError(await join(takeover, sign(takeover, fresh)), 401, 'join_refused', 'that join token is not valid here');
    // A second machine says only its port: it is recorded at the address
    // it connected from, whatever a forwarding header claims.
    const beta = new Machine('nd_beta', 'beta-machine-key-0123456789abcdefg');
    const betaPort = await closedPort();
    const second = joinRequest(beta, betaPort, { advertise: '' });
    const betaJoined = await join(second, sign(second, fresh), { 'X-Forwarded-For': '203.0.113.9' });
    assert.equal(betaJoined.status, 200, `the refused takeover left the token unspent: ${betaJoined.text}`);
    assert.equal(betaJoined.json.joined, true);
    assert.equal(betaJoined.json.base_url, `https://127.0.0.1:${betaPort}/v1`);
  });

  alpha.serve(joined.certificate, joined.authority);
  let alphaID, betaID, modelID;

  await t.test('machines are listed with whether they answer', async () => {
    const list = await api('GET', '/v1/nodes');
    assert.equal(list.status, 200, list.text);
    const [a, b] = list.json.nodes;
    assert.deepEqual(
      list.json.nodes.map((n) => [n.node_id, n.reachable, n.problem]),
      [
        ['nd_alpha', true, undefined],
        ['nd_beta', false, 'this machine did not answer'],
      ],
    );
    assert.equal(a.info.name, 'e2e machine');
    assert.equal(a.version, '9.9.9');
    assert.ok(a.cert_expires_at);
    alphaID = a.id;
    betaID = b.id;
    const asked = alpha.seen.at(-1);
    assert.equal(asked.authorization, `Bearer ${alpha.key}`);
    assert.ok(asked.client.raw, 'the server presented its client certificate');
    assert.ok(new crypto.X509Certificate(asked.client.raw).checkIssued(authority));
  });

  await t.test('its model is shared with the workspace, taken back, and given again', async () => {
    const path = `/v1/nodes/${alphaID}`;
    const detail = await api('GET', path);
    assert.equal(detail.status, 200, detail.text);
    assert.deepEqual(
      detail.json.machine.models.map((m) => [m.uid, m.handle, m.workspaces]),
      [['u1', 'qwen', []]],
    );
    assert.deepEqual(detail.json.machine.pulls, []);
    assert.ok(detail.json.workspaces.some((w) => w.id === workspace));

    const here = async () => (await api('GET', '/v1/models/machines')).json.machines.find((m) => m.id === alphaID);
    const shared = await api('PUT', `${path}/models/u1/workspaces`, { workspaces: [workspace] });
    assert.equal(shared.status, 200, shared.text);
    const after = await api('GET', path);
    assert.deepEqual(
      after.json.machine.models[0].workspaces.map((w) => w.workspace_id),
      [workspace],
    );
    assert.equal((await here()).models[0].here, true);
    assert.equal((await api('PUT', `${path}/models/u1/workspaces`, { workspaces: [] })).status, 200);
    assert.equal((await here()).models[0].here, false);

    assertError(await api('GET', `${path}/models/nope/form`), 404, 'not_found', 'no such model');
    assertError(await api('GET', '/v1/nodes/999999'), 404, 'not_found', 'no such machine');
    assert.equal((await call('PUT', `${path}/models/u1/workspaces`, { token: member, body: { workspaces: [] } })).status, 403);
  });

  await t.test('a chat turn on the machine model is answered by the machine', async () => {
    const given = await api('POST', '/v1/models/local', { machine_id: alphaID, uid: 'u1' });
    assert.equal(given.status, 201, given.text);
    assert.equal(given.json.model_key, 'qwen');
    modelID = given.json.id;
    const agent = await api('POST', '/v1/agents', { key: 'default', name: 'Gateway', model_id: given.json.id });
    assert.equal(agent.status, 201, agent.text);

    const turn = await stream('/v1/chat/stream', token, { prompt: 'Who answers?' });
    assert.equal(turn.status, 200, turn.text);
    assert.ok(!turn.frames.some((f) => f.type === 'error'), JSON.stringify(turn.frames));
    assert.equal(turn.frames.at(-1).type, 'result', JSON.stringify(turn.frames));
    assert.ok(JSON.stringify(turn.frames).includes(answer), JSON.stringify(turn.frames));
    const chats = alpha.seen.filter((s) => s.path === '/v1/chat/completions');
    assert.ok(chats.length > 0, 'the machine was asked');
    for (const c of chats) {
      assert.equal(c.authorization, `Bearer ${alpha.key}`);
      assert.equal(JSON.parse(c.body).model, 'qwen');
    }
  });

  await t.test('the model is deleted on the machine and leaves the workspace', async () => {
    const removed = await api('DELETE', `/v1/nodes/${alphaID}/models/u1`);
    assert.equal(removed.status, 200, removed.text);
    assert.deepEqual(removed.json, { uid: 'u1', name: 'Qwen', freed_bytes: 77 });
    assert.equal((await api('GET', `/v1/models/${modelID}`)).status, 404, 'the workspace model went with it');
    assert.deepEqual((await api('GET', `/v1/nodes/${alphaID}`)).json.machine.models, []);
  });

  await t.test('machines are renamed and forgotten', async () => {
    const renamed = await api('PUT', '/v1/nodes/nd_alpha', { name: 'renamed' });
    assert.equal(renamed.status, 200, renamed.text);
    assert.equal(renamed.json.name, 'renamed');
    assertError(
      await api('PUT', '/v1/nodes/nd_alpha', { certificate: joined.certificate }),
      400,
      'not_changed',
      'that machine was added by joining, so its certificate comes from this gateway and is not pasted in',
    );
    assert.equal((await call('DELETE', `/v1/nodes/${betaID}`, { token: member })).status, 403);
    for (const id of [betaID, alphaID]) {
      const forgotten = await api('DELETE', `/v1/nodes/${id}`);
      assert.equal(forgotten.status, 200, forgotten.text);
      assert.deepEqual(forgotten.json, { removed: true });
    }
    assertError(await api('GET', `/v1/nodes/${alphaID}`), 404, 'not_found', 'no such machine');
    assert.deepEqual((await api('GET', '/v1/nodes')).json, { nodes: [] });
  });
});
