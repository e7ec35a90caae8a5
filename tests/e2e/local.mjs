// The passwordless sign-in of a local installation: it answers a program
// on this computer that reached the server directly, and nothing that came
// through a proxy, a page of another site or a name rebound to loopback.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { assertError, assertTokens, base, call, rawPost } from './client.mjs';

const email = process.env.KUV_EMAIL;
const own = new URL(base);

test('a program on this computer signs in without a password', async () => {
  const signed = assertTokens(await call('POST', '/v1/auth/local'));
  assert.equal(signed.body.user.email, email);
  const me = await call('GET', '/v1/auth/me', { token: signed.token });
  assert.equal(me.status, 200, me.text);
  assert.equal(me.json.user.email, email);

  // The server's own page, and the loopback name with the port.
  assertTokens(await call('POST', '/v1/auth/local', { headers: { Origin: own.origin } }));
  const named = await rawPost('/v1/auth/local', { Host: `localhost:${own.port}` });
  assert.equal(named.status, 200);
});

test('anything that is not this computer talking directly is refused', async () => {
  const refusals = [
    ['a foreign Host', { Host: `evil.example:${own.port}` }],
    ['a foreign Host without a port', { Host: 'evil.example' }],
    ['X-Forwarded-For', { 'X-Forwarded-For': '127.0.0.1' }],
    ['Forwarded', { Forwarded: 'for=127.0.0.1' }],
    ['X-Real-Ip', { 'X-Real-Ip': '127.0.0.1' }],
    ['a foreign Origin', { Origin: 'http://evil.example' }],
    ['an Origin on another port', { Origin: `http://127.0.0.1:${Number(own.port) + 1}` }],
  ];
  for (const [what, headers] of refusals) {
    const res = await rawPost('/v1/auth/local', headers);
    assert.equal(res.status, 403, what);
    assert.deepEqual(res.json,
      { error: 'not_local', error_description: 'this sign-in only answers the computer it is running on' }, what);
  }
  // fetch sends what a page would; the server's answer is the same.
  assertError(await call('POST', '/v1/auth/local', { headers: { Origin: 'http://evil.example' } }),
    403, 'not_local', 'this sign-in only answers the computer it is running on');
});
