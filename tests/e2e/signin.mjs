// Sign-in on a team server as a browser page does it: e-mail and password,
// refresh through the cookie, a workspace switch, who-am-I and sign-out,
// and the error bodies of each.
//
// KUV_EMAIL and KUV_PASSWORD name an account that belongs to two
// workspaces: its first (KUV_FIRST_WORKSPACE) and KUV_OTHER_WORKSPACE;
// KUV_FOREIGN_WORKSPACE is one it is not a member of.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { realpathSync } from 'node:fs';
import { test } from 'node:test';
import { assertCleared, assertError, assertTokens, call, refreshCookie } from './client.mjs';

const email = process.env.KUV_EMAIL;
const password = process.env.KUV_PASSWORD;
const first = Number(process.env.KUV_FIRST_WORKSPACE);
const other = Number(process.env.KUV_OTHER_WORKSPACE);
const foreign = Number(process.env.KUV_FOREIGN_WORKSPACE);

const login = () => call('POST', '/v1/auth/login', { body: { email, password } });

test('sign-in refusals name what went wrong', async () => {
  assertError(
    await call('POST', '/v1/auth/login', { body: { email } }),
    400, 'invalid_request', 'email and password are required');
  for (const body of [{ email, password: 'not-the-password' }, { email: 'nobody@example.com', password }]) {
    const res = await call('POST', '/v1/auth/login', { body });
    assertError(res, 401, 'invalid_credentials', 'invalid email or password');
    assert.equal(refreshCookie(res), undefined);
  }
  assertError(
    await call('POST', '/v1/auth/login', { body: '{"email":', headers: {} }),
    400, 'invalid_request', 'malformed JSON body');
  const plain = await call('POST', '/v1/auth/login', {
    body: JSON.stringify({ email, password }), headers: { 'Content-Type': 'text/plain' } });
  assert.equal(plain.status, 415, plain.text);
  assert.equal(plain.json.error, 'unsupported_media_type');
});

test('sign in, read who I am, refresh through the cookie', async () => {
  const signed = assertTokens(await login());
  assert.equal(signed.body.user.email, email);
  assert.equal(signed.body.workspace.id, first);
  assert.deepEqual(signed.body.workspaces.map((w) => w.id), [first, other].sort((a, b) => a - b));

  const me = await call('GET', '/v1/auth/me', { token: signed.token });
  assert.equal(me.status, 200, me.text);
  assert.equal(me.json.user.email, email);
  assert.equal(me.json.user.status, 'active');
  assert.deepEqual(me.json.user.workspaces, [first, other].sort((a, b) => a - b));
  assert.equal(me.json.workspace.id, first);
  assert.deepEqual(me.json.permissions, ['*'], 'the administrator holds every permission');
  assert.equal(typeof me.json.apps, 'boolean');

  const refreshed = assertTokens(await call('POST', '/v1/auth/refresh', { cookie: signed.cookie }));
  assert.notEqual(refreshed.cookie, signed.cookie, 'the refresh token rotates');
  assert.notEqual(refreshed.token, signed.token);
  assert.equal((await call('GET', '/v1/auth/me', { token: refreshed.token })).status, 200);

  const none = await call('POST', '/v1/auth/refresh');
  assertError(none, 401, 'invalid_grant', 'no active session');
  assert.equal(refreshCookie(none), undefined, 'no cookie is touched without one');

  for (const [token, description] of [[undefined, 'missing bearer token'], ['not.a.token', 'invalid or expired token']]) {
    assertError(await call('GET', '/v1/auth/me', { token }), 401, 'unauthorized', description);
  }
});

test('switching workspace acts there and ends the old session', async () => {
  const signed = assertTokens(await login());
  assertError(
    await call('POST', '/v1/auth/workspace', { token: signed.token, cookie: signed.cookie, body: {} }),
    400, 'invalid_request', 'workspace_id is required');
  assertError(
    await call('POST', '/v1/auth/workspace', {
      token: signed.token, cookie: signed.cookie, body: { workspace_id: foreign } }),
    403, 'forbidden', 'you are not a member of that workspace');
  assertError(
    await call('POST', '/v1/auth/workspace', {
      token: signed.token, cookie: signed.cookie, body: { workspace_id: other, extra: 1 } }),
    400, 'invalid_request', 'malformed JSON body');

  const switched = assertTokens(await call('POST', '/v1/auth/workspace', {
    token: signed.token, cookie: signed.cookie, body: { workspace_id: other } }));
  assert.equal(switched.body.workspace.id, other);
  const me = await call('GET', '/v1/auth/me', { token: switched.token });
  assert.equal(me.json.workspace.id, other);

  assertError(await call('GET', '/v1/auth/me', { token: signed.token }),
    401, 'unauthorized', 'this session is no longer valid');
  const stale = await call('POST', '/v1/auth/refresh', { cookie: signed.cookie });
  assertError(stale, 401, 'invalid_grant', 'invalid or expired refresh token');
  assertCleared(stale);

  // The next sign-in remembers the workspace last switched to.
  assert.equal(assertTokens(await login()).body.workspace.id, other);
  assertTokens(await call('POST', '/v1/auth/workspace', {
    token: switched.token, cookie: switched.cookie, body: { workspace_id: first } }));
});

test('signing out ends the session and clears the cookie', async () => {
  const signed = assertTokens(await login());
  const out = await call('POST', '/v1/auth/logout', { cookie: signed.cookie });
  assert.equal(out.status, 204);
  assert.equal(out.text, '');
  assertCleared(out);
  assertError(await call('GET', '/v1/auth/me', { token: signed.token }),
    401, 'unauthorized', 'this session is no longer valid');
  const again = await call('POST', '/v1/auth/refresh', { cookie: signed.cookie });
  assertError(again, 401, 'invalid_grant', 'invalid or expired refresh token');
  assertCleared(again);

  const bare = await call('POST', '/v1/auth/logout');
  assert.equal(bare.status, 204);
  assertCleared(bare);
});

test('paths that do not exist here answer the API not-found', async () => {
  for (const path of ['/v1/auth/local', '/v1/no-such-thing']) {
    assertError(await call('POST', path), 404, 'not_found', 'no such endpoint');
  }
});

// The Debian source package of every shared library the program's file
// names, found the way the dynamic loader finds them.
function linkedSources(binary) {
  const run = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  const needed = [...run('readelf', ['-d', binary]).matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)]
    .map((m) => m[1]);
  const cache = new Map();
  for (const line of run('ldconfig', ['-p']).split('\n')) {
    const m = line.match(/^\s*(\S+) \(([^)]*)\) => (\S+)$/);
    if (m && m[2].includes('x86-64') && !cache.has(m[1])) cache.set(m[1], m[3]);
  }
  const sources = new Set();
  for (const lib of needed) {
    assert.ok(cache.has(lib), `${lib} is not known to the loader`);
    // dpkg knows a file under the folder it was shipped in, /lib or /usr/lib.
    const file = realpathSync(cache.get(lib));
    const other = file.startsWith('/usr/') ? file.slice(4) : `/usr${file}`;
    let owner;
    for (const path of [file, other]) {
      try {
        owner = run('dpkg', ['-S', path]).split(':')[0];
        break;
      } catch {
        // not shipped under this name
      }
    }
    assert.ok(owner, `no package holds ${file}`);
    sources.add(run('dpkg-query', ['-W', '-f=${source:Package}', owner]).trim());
  }
  return sources;
}

test('the component list names every library the program links', async () => {
  const signed = assertTokens(await login());
  assertError(await call('GET', '/v1/licences'), 401, 'unauthorized', 'missing bearer token');
  const first = await call('GET', '/v1/licences', { token: signed.token });
  assert.equal(first.status, 200, first.text);
  const second = await call('GET', '/v1/licences', { token: signed.token });
  assert.equal(second.text, first.text, 'the same list on every call');
  const components = first.json.components;
  const names = new Set(components.map((c) => c.name));
  for (const source of linkedSources(process.env.KUV_BINARY)) {
    assert.ok(names.has(source), `${source} is linked but not listed`);
  }
  for (const c of components) {
    assert.ok(c.text && c.text.length > 200, `${c.name} has its licence text`);
    assert.deepEqual(Object.keys(c).filter((k) => !['name', 'version', 'part', 'licence', 'text', 'url', 'note'].includes(k)), []);
  }
  const order = components.map((c) => `${c.part}\u0000${c.name.toLowerCase()}`);
  assert.deepEqual(order, [...order].sort(), 'by part, then by name whatever its case');
});
