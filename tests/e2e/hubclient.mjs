// The hub's WebSocket as a chat page keeps it open: signed in, every
// notification kept as what it carries, and a wait for the first message
// that matches.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import WebSocket from 'ws';
import { stream } from './chatclient.mjs';
import { base } from './client.mjs';

// A signed-in socket and every message it has received; `at` names another
// server than KUV_URL.
export async function socket(token, at = base) {
  const ws = new WebSocket(at.replace(/^http/, 'ws') + '/v1/ws');
  const messages = [];
  let wake = () => {};
  // Notifications are kept as what they carry: {type, payload}.
  ws.on('message', (data) => {
    const m = JSON.parse(data.toString());
    messages.push(m.type === 'notification' ? m.payload : m);
    wake();
  });
  await once(ws, 'open');
  ws.send(JSON.stringify({ type: 'authenticate', token, source: 'chat' }));
  // The first message that `pick` finds after `from`, waiting for it.
  const next = async (pick, from = 0, what = 'a message') => {
    const deadline = Date.now() + 30000;
    for (;;) {
      const found = messages.slice(from).find(pick);
      if (found) return found;
      const left = deadline - Date.now();
      assert.ok(left > 0, `no ${what} in ${JSON.stringify(messages)}`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        wake = () => {
          clearTimeout(timer);
          resolve();
        };
      });
    }
  };
  await next((m) => m.type === 'authenticated');
  return { ws, messages, next };
}

export const chip = (id, status) => (m) => m.type === 'delegation' && m.payload.id === String(id) &&
  (!status || m.payload.status === status);


// A new chat in which the careful agent is asked in the background and
// parks on its card: the chat, the agent's id, the card, and the socket
// that saw them, left open for the caller's next waits.
export async function parkCareful(token) {
  const s = await socket(token);
  const res = await stream('/v1/chat/stream', token, { prompt: 'What time is it? Ask the careful one in the background.' });
  assert.equal(res.status, 200, res.text);
  const chat = res.frames.find((f) => f.type === 'chat_created').chat_id;
  const handed = res.frames.find((f) => f.type === 'tool' && f.message.done && f.message.tool_name === 'delegate');
  const { output } = handed.message;
  const { internal_id: id } = typeof output === 'string' ? JSON.parse(output) : output;
  const card = await s.next((m) => m.type === 'card', 0, 'the card');
  await s.next(chip(id, 'waiting_approval'), 0, 'the waiting chip');
  return { s, chat, id, card: card.payload };
}
