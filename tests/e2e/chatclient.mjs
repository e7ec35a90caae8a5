// A chat page's side of a turn: sign in, post a request whose answer is an
// event stream, and read its frames with eventsource-parser, as a browser
// client reads them; a stream can be left early, as a closed tab leaves it.
import assert from 'node:assert/strict';
import { createParser } from 'eventsource-parser';
import { base, call } from './client.mjs';

export async function signIn(email, password) {
  const res = await call('POST', '/v1/auth/login', { body: { email, password } });
  assert.equal(res.status, 200, res.text);
  return res.json.access_token;
}

// Gives the workspace's agent exactly these tools (and this model, when
// one is named).
export async function agentUses(token, tools, model) {
  const agents = await call('GET', '/v1/agents', { token });
  assert.equal(agents.status, 200, agents.text);
  const gateway = agents.json.find((a) => a.key === 'default');
  const saved = await call('PUT', `/v1/agents/${gateway.id}`, {
    token,
    body: { ...gateway, tools, confirm_tools: [], ...(model ? { model_id: Number(model) } : {}) },
  });
  assert.equal(saved.status, 200, saved.text);
}

// The frame's place in its run's log; "index" is left out when it is 0.
export const indexOf = (frame) => frame.index ?? 0;

// Posts the body and reads the answer. An event stream is read until the
// server ends it, or until `leaveAfter(frame)` says to go (or its first
// comment, with `leaveAtComment`), its comments kept; any other answer
// comes back with its JSON. `at` names another server than KUV_URL.
export async function stream(path, token, body, { leaveAfter, leaveAtComment, at = base } = {}) {
  const leave = new AbortController();
  const res = await fetch(at + path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
    body: JSON.stringify(body),
    signal: leave.signal,
  });
  const out = { status: res.status, headers: res.headers, frames: [], comments: [], left: false };
  if (!(res.headers.get('content-type') ?? '').startsWith('text/event-stream')) {
    out.text = await res.text();
    out.json = out.text ? JSON.parse(out.text) : undefined;
    return out;
  }
  const parser = createParser({
    onEvent(event) {
      assert.equal(event.event, undefined, 'frames carry no event names');
      out.frames.push(JSON.parse(event.data));
    },
    onComment(comment) {
      out.comments.push(comment.trim());
    },
  });
  const reader = res.body.getReader();
  const text = new TextDecoder();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      const before = out.frames.length;
      parser.feed(text.decode(value, { stream: true }));
      if ((leaveAfter && out.frames.slice(before).some(leaveAfter)) || (leaveAtComment && out.comments.length > 0)) {
        out.left = true;
        leave.abort();
        break;
      }
    }
  } catch (err) {
    if (!out.left) throw err;
  }
  return out;
}

// The frames of a run are numbered from 0 without a gap.
export function assertNumbered(frames, from) {
  assert.deepEqual(
    frames.map(indexOf),
    frames.map((_, i) => from + i),
    JSON.stringify(frames.map((f) => [f.type, f.index])),
  );
}
