// An app made on a `kuv personal` whose program file was replaced or
// removed on disk since it started: its build steps and its start either
// work, or fail with a sentence saying the program file changed; never with
// an empty message.
//
// KUV_APP_NAME names the app made.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { call } from './client.mjs';
import { until } from './appsclient.mjs';

test('an app builds and starts, or says the program file changed', async () => {
  const signed = await call('POST', '/v1/auth/local');
  assert.equal(signed.status, 200, signed.text);
  const token = signed.json.access_token;
  const options = await call('GET', '/v1/artifacts/options', { token });
  assert.equal(options.status, 200, options.text);
  const made = await call('POST', '/v1/artifacts', {
    token,
    body: {
      look: options.json.looks[0].key, name: process.env.KUV_APP_NAME, description: 'Kept notes.',
      database: 'sqlite', plan: '## What it is for\nKept notes.',
    },
  });
  assert.equal(made.status, 201, made.text);
  const dev = await until('the first start to end', async () => {
    const b = await call('GET', `/v1/artifacts/${made.json.id}`, { token });
    const status = b.json.dev?.status;
    return (status === 'running' || status === 'failed') && b.json.dev;
  }, 180);
  if (dev.status === 'failed') {
    assert.match(JSON.stringify(dev), /program file/, `failed without saying why: ${JSON.stringify(dev)}`);
  }
  // Stopped and started again: the app's start alone, its build already done.
  for (const step of ['stop', 'start']) {
    const r = await call('POST', `/v1/artifacts/${made.json.id}/develop/${step}`, { token });
    assert.ok(r.status < 300, `${step}: ${r.status} ${r.text}`);
    await until(`${step} to end`, async () => {
      const b = await call('GET', `/v1/artifacts/${made.json.id}`, { token });
      const status = b.json.dev?.status;
      return step === 'stop' ? status !== 'running' && status !== 'starting' : status === 'running' || status === 'failed';
    }, 120);
  }
  const after = await call('GET', `/v1/artifacts/${made.json.id}`, { token });
  if (after.json.dev?.status !== 'running') {
    assert.match(JSON.stringify(after.json.dev), /program file/, `failed without saying why: ${after.text}`);
  }
});
