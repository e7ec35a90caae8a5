// Turns are answered as server-sent events on a POST, so they are read
// with fetch and a stream reader (EventSource cannot POST); each event is
// one `data:` line holding a JSON frame.
import { createParser } from 'eventsource-parser';
import { ApiError, raw } from './api';

export interface Frame {
  type: string;
  final: boolean;
  is_agent?: boolean;
  message?: unknown;
  chat_id?: string;
  index?: number;
  failure?: { problem: string; title: string };
}

export interface Opened {
  run: string | null; // X-KUV-Run, when the answer names its run
  done: Promise<'final' | 'cut' | 'stopped'>; // how the stream ended
  empty: boolean; // 204: nothing to follow
}

// Posts `body` and hands each frame to `onFrame` as it arrives. A refusal
// (an answer that is not an event stream) throws its ApiError.
export async function openStream(
  path: string,
  body: unknown,
  onFrame: (f: Frame) => void,
  signal: AbortSignal,
  onOpen?: (run: string | null) => void, // told the run before any frame
): Promise<Opened> {
  const res = await raw(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    signal,
  });
  if (res.status === 204) return { run: null, done: Promise.resolve('final'), empty: true };
  if (!(res.headers.get('content-type') ?? '').startsWith('text/event-stream')) {
    throw new ApiError(res.status, 'unexpected', 'the server answered something other than a stream');
  }
  const run = res.headers.get('X-KUV-Run');
  onOpen?.(run);
  const done = (async () => {
    let ended = false;
    const parser = createParser({
      onEvent(event) {
        const frame = JSON.parse(event.data) as Frame;
        if (frame.final) ended = true;
        onFrame(frame);
      },
    });
    const reader = res.body!.getReader();
    const text = new TextDecoder();
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        parser.feed(text.decode(value, { stream: true }));
      }
    } catch {
      if (signal.aborted) return 'stopped' as const;
    }
    return ended ? ('final' as const) : ('cut' as const);
  })();
  return { run, done, empty: false };
}

// A frame's place in its run; "index" is left out when it is 0.
export const indexOf = (f: Frame) => f.index ?? 0;
