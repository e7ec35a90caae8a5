// A chat upload as a browser page sends it: a multipart form through
// Node's fetch and FormData, then the download of the same bytes, served
// as a file to keep and never as a page. Another person's download of it
// answers like a missing file.
//
// KUV_EMAIL and KUV_PASSWORD name the uploader; KUV_OTHER_EMAIL and
// KUV_OTHER_PASSWORD someone else.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { base, call } from './client.mjs';

async function signIn(email, password) {
  const res = await call('POST', '/v1/auth/login', { body: { email, password } });
  assert.equal(res.status, 200, res.text);
  return res.json.access_token;
}

test('an uploaded file comes back as the same bytes, as a download', async () => {
  const token = await signIn(process.env.KUV_EMAIL, process.env.KUV_PASSWORD);
  const text = 'Minutes of Monday\n<script>alert(1)</script>\nGrüße\n';
  const form = new FormData();
  form.append('note', 'for the chat');
  form.append('file', new Blob([text], { type: 'text/html' }), 'minutes.txt');

  const refused = await fetch(`${base}/v1/chat/uploads`, { method: 'POST', body: form });
  assert.equal(refused.status, 401, 'no upload without signing in');

  const up = await fetch(`${base}/v1/chat/uploads`, {
    method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: form });
  const kept = await up.json();
  assert.equal(up.status, 201, JSON.stringify(kept));
  assert.equal(kept.file_name, 'minutes.txt');
  assert.equal(kept.file_type, 'txt');
  assert.equal(kept.size_bytes, Buffer.byteLength(text));

  const down = await fetch(`${base}/v1/chat/uploads/${kept.id}`, { headers: { Authorization: `Bearer ${token}` } });
  assert.equal(down.status, 200);
  assert.equal(down.headers.get('content-type'), 'application/octet-stream');
  assert.equal(down.headers.get('x-content-type-options'), 'nosniff');
  assert.equal(down.headers.get('content-disposition'), 'attachment');
  assert.deepEqual(Buffer.from(await down.arrayBuffer()), Buffer.from(text));

  const other = await signIn(process.env.KUV_OTHER_EMAIL, process.env.KUV_OTHER_PASSWORD);
  const theirs = await fetch(`${base}/v1/chat/uploads/${kept.id}`, { headers: { Authorization: `Bearer ${other}` } });
  assert.equal(theirs.status, 404, 'another person cannot fetch the file');
});
