// Files in a chat as a browser page sends them: a text file, a Word
// document and a picture uploaded with FormData and named in a turn (the
// test around this script reads, in the vendor fixture's record, what the
// model received); someone else's file refused on the turn and on download;
// an upload past the size limit refused while the server's memory stays
// flat; a recording turned into words; a skill package imported.
//
// KUV_EMAIL/KUV_PASSWORD name an administrator of the workspace,
// KUV_OTHER_EMAIL/KUV_OTHER_PASSWORD another member, KUV_SERVER_PID the
// server's process.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { assertError, base } from './client.mjs';
import { signIn, stream } from './chatclient.mjs';
import { zip } from './zip.mjs';

const W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"';
const paragraph = (text) => `<w:p><w:r><w:t>${text}</w:t></w:r></w:p>`;
const docx = zip({
  '[Content_Types].xml': '<Types/>',
  'word/document.xml': `<w:document ${W}><w:body>${paragraph('Quarterly pears: 42 crates.')}` +
    `${paragraph('Ship them on Friday.')}</w:body></w:document>`,
});
// A PNG of one red pixel.
const png = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');

function post(path, token, body, headers = {}) {
  return fetch(base + path, { method: 'POST', headers: { Authorization: `Bearer ${token}`, ...headers }, body });
}

async function upload(token, name, bytes, type) {
  const form = new FormData();
  form.append('file', new Blob([bytes], { type }), name);
  const res = await post('/v1/chat/uploads', token, form);
  const json = await res.json();
  assert.equal(res.status, 201, JSON.stringify(json));
  return json;
}

const me = () => signIn(process.env.KUV_EMAIL, process.env.KUV_PASSWORD);
const other = () => signIn(process.env.KUV_OTHER_EMAIL, process.env.KUV_OTHER_PASSWORD);

test('a turn names a text file, a document and a picture; only their owner may use them', async () => {
  const [ada, bob] = await Promise.all([me(), other()]);
  const notes = await upload(ada, 'notes.txt', 'Remember the pears.\n', 'text/plain');
  const report = await upload(ada, 'report.docx', docx,
    'application/vnd.openxmlformats-officedocument.wordprocessingml.document');
  const shot = await upload(ada, 'shot.png', png, 'image/png');
  assert.equal(report.file_type, 'docx');
  assert.equal(shot.size_bytes, png.length);
  const theirs = await upload(bob, 'bob.txt', 'only for bob', 'text/plain');

  const turn = await stream('/v1/chat/stream', ada, {
    prompt: 'What did I send you?', files: [notes.id, report.id, shot.id], timezone: 'Europe/Vienna' });
  assert.equal(turn.status, 200, turn.text);
  assert.equal(turn.frames.at(-1).final, true, JSON.stringify(turn.frames));
  assert.ok(!turn.frames.some((f) => f.type === 'error'), JSON.stringify(turn.frames));

  assertError(await stream('/v1/chat/stream', ada, { prompt: 'And this?', files: [notes.id, theirs.id] }), 400,
    'unknown_file', 'one of those files is not available; upload it again');
  const down = await fetch(`${base}/v1/chat/uploads/${report.id}`, { headers: { Authorization: `Bearer ${ada}` } });
  assert.equal(down.status, 200);
  assert.deepEqual(Buffer.from(await down.arrayBuffer()), docx);
  const stolen = await fetch(`${base}/v1/chat/uploads/${report.id}`, { headers: { Authorization: `Bearer ${bob}` } });
  assert.equal(stolen.status, 404);
});

// The server's resident memory in bytes.
function rss() {
  const status = readFileSync(`/proc/${process.env.KUV_SERVER_PID}/status`, 'utf8');
  return Number(/^VmRSS:\s+(\d+) kB$/m.exec(status)[1]) * 1024;
}

test('an upload past the limit is refused without the server holding it', async (t) => {
  const ada = await me();
  const boundary = 'e2eB0undary';
  const head = Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="big.txt"\r\n` +
    'Content-Type: text/plain\r\n\r\n');
  const tail = Buffer.from(`\r\n--${boundary}--\r\n`);
  const chunk = Buffer.alloc(256 * 1024, 'a');
  const chunks = 202; // 50.5 MiB of file, past its 50 MiB and within the form's 51 MiB
  let sent = 0;
  // Sent as it is made, with no length announced, so the server has to
  // read it to know it is too large.
  const body = new ReadableStream({
    pull(controller) {
      if (sent === 0) controller.enqueue(head);
      if (sent === chunks) {
        controller.enqueue(tail);
        controller.close();
        return;
      }
      controller.enqueue(chunk);
      sent++;
    },
  });
  const before = rss();
  let most = before;
  const sampling = setInterval(() => { most = Math.max(most, rss()); }, 20);
  let res;
  try {
    res = await fetch(base + '/v1/chat/uploads', {
      method: 'POST',
      headers: { Authorization: `Bearer ${ada}`, 'Content-Type': `multipart/form-data; boundary=${boundary}` },
      body,
      duplex: 'half',
    });
  } finally {
    clearInterval(sampling);
  }
  most = Math.max(most, rss());
  const json = await res.json();
  assert.equal(res.status, 400, JSON.stringify(json));
  assert.equal(json.error, 'file_too_large');
  assert.equal(sent, chunks, 'the whole body was read');
  const grown = most - before;
  t.diagnostic(`resident memory grew by ${grown} bytes (from ${before}) while ${chunks * chunk.length} were sent`);
  assert.ok(grown < 16 * 1024 * 1024, `the server grew by ${grown} bytes while reading ${chunks * chunk.length}`);
});

test('a recording comes back as words', async () => {
  const ada = await me();
  const form = new FormData();
  form.append('file', new Blob([Buffer.from('RIFF....WAVEfmt ')], { type: 'audio/wav' }), 'voice.wav');
  const res = await post('/v1/chat/transcribe', ada, form);
  assert.equal(res.status, 200);
  assert.deepEqual(await res.json(), { text: 'hello there' });
});

test('a skill package is imported from an archive', async () => {
  const ada = await me();
  const manifest = '---\nname: tidy-notes\ndescription: Tidy meeting notes into actions.\n---\n\n# Steps\nTidy them.\n';
  const form = new FormData();
  form.append('file', new Blob([zip({ 'tidy-notes/SKILL.md': manifest, 'tidy-notes/references/style.md': '# Short\n' })],
    { type: 'application/zip' }), 'tidy-notes.zip');
  form.append('file', new Blob([zip({ 'tidy-notes/SKILL.md': manifest, 'tidy-notes/../../etc/cron': 'x' })],
    { type: 'application/zip' }), 'escape.zip');
  const res = await post('/v1/skills', ada, form);
  const json = await res.json();
  assert.equal(res.status, 200, JSON.stringify(json));
  assert.deepEqual(json.results.map((r) => [r.file, r.status]),
    [['tidy-notes.zip', 'imported'], ['escape.zip', 'refused']]);

  const view = await fetch(`${base}/v1/skills/view`, { headers: { Authorization: `Bearer ${ada}` } });
  const shown = await view.json();
  assert.equal(view.status, 200, JSON.stringify(shown));
  assert.equal(shown.skill.id, json.results[0].skill.id);
  assert.deepEqual(shown.files.map((f) => f.path).sort(), ['SKILL.md', 'references/style.md']);
  assert.match(shown.manifest.text, /Tidy them\./);

  const bob = await other();
  assert.equal((await post('/v1/skills', bob, form)).status, 403, 'a member without the right cannot import');
});
