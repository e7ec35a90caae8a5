// The desktop link as the chat application uses it, with the ws client: a
// fresh link token links the computer, anything else is refused, a stream
// socket needs a ticket the server handed out to that very computer, and a
// chat turn's tool call dropped on its stream is asked again as a resumed
// call and answered by the computer.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { base } from './client.mjs';
import { Computer, answer, linkToken, open, readRequest } from './computer.mjs';
import { signIn, stream } from './chatclient.mjs';

test('a fresh link token links the computer and nothing else does', async () => {
  const token = await linkToken('e2e-mac');
  const linked = await open('/v1/link', { type: 'authenticate', token, runs: { machine_info: 1 } });
  await linked.until(() => linked.messages.length > 0);
  assert.equal(linked.messages[0].type, 'linked');

  const forged = await open('/v1/link', { type: 'authenticate', token: token.slice(0, -2) + 'xx' });
  assert.deepEqual(await forged.closed, { code: 1008, reason: 'invalid token' });
  const first = await open('/v1/link', { type: 'refused', ticket: 'x' });
  assert.deepEqual(await first.closed, { code: 1008, reason: 'authenticate first' });
  linked.sock.close();
  await linked.closed;
});

test('a stream socket needs a ticket the server handed out', async () => {
  const bare = await fetch(base + '/v1/link/stream');
  assert.equal(bare.status, 400);
  assert.equal(await bare.text(), 'a ticket is required');

  const token = await linkToken('e2e-mac');
  const made_up = await open('/v1/link/stream?ticket=' + 'A'.repeat(32), { type: 'authenticate', token });
  assert.deepEqual(await made_up.closed, { code: 1008, reason: 'unknown or spent ticket' });
});

test('a tool call reaches only the computer it is for and is answered across a dropped stream', async () => {
  const me = await signIn(process.env.KUV_EMAIL, process.env.KUV_PASSWORD);
  const mine = await new Computer('e2e-mac-a', { runs: { current_time: 1 } }).link();
  const other = await new Computer('e2e-mac-b', { runs: { current_time: 1 } }).link();

  const asked = await stream('/v1/chat/stream', me, { prompt: 'What time is it?', device_id: mine.device });
  assert.equal(asked.status, 200, asked.text);
  const card = asked.frames.at(-1);
  assert.equal(card.type, 'confirm_request', JSON.stringify(asked.frames));
  const resumed = stream('/v1/chat/stream', me, { resume_token: card.message.token, resume_action: 'approved' });

  await mine.control.until(() => mine.opens.length === 1);
  const [first] = mine.opens;
  assert.equal(first.kind, 'call');
  assert.equal(first.reason, 'Current time');
  assert.match(first.ticket, /^[A-Za-z0-9_-]{32}$/);
  // The person's other computer cannot take the stream; the ticket stays
  // for the computer it was issued to.
  const stolen = await other.stream(first.ticket);
  assert.deepEqual(await stolen.closed, { code: 1008, reason: 'unknown or spent ticket' });

  const dropped = await mine.stream(first.ticket);
  const request = await readRequest(dropped);
  assert.equal(request.tool, 'current_time');
  assert.match(request.call, /^[A-Za-z0-9_-]{32}$/);
  assert.equal(request.resume, undefined);
  dropped.sock.close(1000);
  await dropped.closed;

  // Asked again on a fresh ticket for the same call, as one already
  // received: the computer answers without running the tool twice.
  await mine.control.until(() => mine.opens.length === 2);
  assert.notEqual(mine.opens[1].ticket, first.ticket);
  const again = await mine.stream(mine.opens[1].ticket);
  assert.deepEqual(await readRequest(again), { ...request, resume: true });
  const theirs = { local: '2031-05-05T09:30:00+12:00', zone: 'Pacific/Auckland', weekday: 'Monday' };
  answer(again, { ok: true, content: theirs });
  assert.deepEqual(await again.closed, { code: 1000, reason: '' });

  const done = await resumed;
  assert.equal(done.status, 200, done.text);
  const clock = done.frames.find((f) => f.type === 'tool' && f.message.done);
  assert.equal(clock.message.status, 'completed', JSON.stringify(clock));
  assert.deepEqual(clock.message.output, theirs);
  assert.equal(done.frames.at(-1).message, 'It is noon.');
  assert.equal(other.opens.length, 0, 'the other computer was never asked');
  await Promise.all([mine.unlink(), other.unlink()]);
});
