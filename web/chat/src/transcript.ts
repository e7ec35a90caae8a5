// A conversation as the page draws it: entries built from the history and
// then from the frames of live runs. Frames carry their run's index, so a
// frame already drawn (a replay after re-attaching) is dropped and the
// highest index seen is what the next attach asks to follow from.
import type { Frame } from '../../shared/stream';
import { indexOf } from '../../shared/stream';

export interface Card {
  token: string;
  title: string;
  description: string;
  severity: string;
  details?: unknown;
  expires_at?: number;
  preview?: unknown;
}

export type Entry =
  | { k: 'user'; id: string; text: string; files?: Attachment[] }
  | { k: 'text'; id: string; text: string; agent?: boolean }
  | { k: 'reasoning'; id: string; text: string; agent?: boolean }
  | {
      k: 'tool';
      id: string;
      callId: string;
      name: string;
      friendly: string;
      narration?: string;
      status?: string;
      duration?: number;
      openId?: string;
      asked?: boolean;
      beat?: number;
      agent?: boolean;
    }
  | { k: 'card'; id: string; card: Card; status: string }
  | { k: 'ask'; id: string; question: string; options: string[] }
  | { k: 'said'; id: string; text: string }
  | { k: 'read'; id: string; images: number; pdfs: number; done: boolean }
  | { k: 'agent'; id: string; name: string; mode: string; open: boolean }
  | { k: 'runbook'; id: string; run: string; name: string; steps: { position: number; title: string; status?: string }[]; status?: string; text?: string }
  | { k: 'error'; id: string; text: string; title?: string; problem?: string }
  | { k: 'notice'; id: string; text: string };

export interface Attachment {
  id: string;
  file_name: string;
  file_type: string;
  size_bytes: number;
}

export interface State {
  entries: Entry[];
  run: string | null; // the run being followed
  last: number; // highest index of `run` drawn, -1 for none
  stepStart: number; // first entry of the model step being written
  seq: number;
}

export const empty: State = { entries: [], run: null, last: -1, stepStart: 0, seq: 0 };

interface HistoryMessage {
  id: string;
  role: string;
  content: string;
  reasoning?: string;
  tools?: { id: string; name: string; friendly_name: string; call_id?: string; status: string; duration_ms: number; requested_approval?: boolean }[];
  confirmation?: Card & { status: string };
  attachments?: Attachment[];
  read?: { images: number; pdfs: number };
  question?: { call_id: string; question: string; options: string[] };
}

export function fromHistory(messages: HistoryMessage[]): State {
  const entries: Entry[] = [];
  for (const m of messages) {
    if (m.role === 'user') {
      entries.push({ k: 'user', id: m.id, text: m.content, files: m.attachments });
    } else if (m.role === 'confirm' && m.confirmation) {
      entries.push({ k: 'card', id: m.id, card: m.confirmation, status: m.confirmation.status });
    } else {
      if (m.reasoning) entries.push({ k: 'reasoning', id: `${m.id}-r`, text: m.reasoning });
      for (const t of m.tools ?? []) {
        entries.push({
          k: 'tool',
          id: `${m.id}-t${t.call_id ?? t.name}`,
          callId: t.call_id ?? '',
          name: t.name,
          friendly: t.friendly_name || t.name,
          status: t.status,
          duration: t.duration_ms,
          openId: t.id || undefined,
          asked: t.requested_approval,
        });
      }
      if (m.read) entries.push({ k: 'read', id: `${m.id}-read`, ...m.read, done: true });
      if (m.content) entries.push({ k: 'text', id: m.id, text: m.content });
      if (m.question) entries.push({ k: 'ask', id: `${m.id}-q`, ...m.question });
    }
  }
  return { ...empty, entries, stepStart: entries.length };
}

// An older page of the history put before what is drawn. Pages join
// where the server's cursor says, so nothing should repeat; an entry whose
// id is drawn already is left out all the same, and the indexes into the
// entries move with them.
export function prepend(s: State, older: State): State {
  const drawn = new Set(s.entries.map((e) => e.id));
  const added = older.entries.filter((e) => !drawn.has(e.id));
  return { ...s, entries: [...added, ...s.entries], stepStart: s.stepStart + added.length };
}

// Starts following `run` (null: the run is not named, as for a resumed
// turn) after index `after`.
export function follow(s: State, run: string | null, after: number): State {
  return { ...s, run, last: after, stepStart: s.entries.length };
}

// The entry text of this kind goes on in: the last one, when it belongs to
// the step being written (a new run or step never continues an old text).
function lastOf(s: State, k: Entry['k'], agent: boolean) {
  const at = s.entries.length - 1;
  const e = s.entries[at];
  return e && at >= s.stepStart && e.k === k && (('agent' in e && e.agent) || false) === agent ? e : undefined;
}

export function apply(s: State, f: Frame): State {
  const i = indexOf(f);
  if (f.type !== 'chat_created') {
    if (i <= s.last) return s; // drawn already
    s = { ...s, last: i };
  }
  const m = (f.message ?? {}) as Record<string, unknown>;
  const agent = !!f.is_agent;
  const id = () => `live-${s.run ?? 'r'}-${i}-${++s.seq}`;
  const push = (e: Entry) => ({ ...s, entries: [...s.entries, e] });
  const replace = (at: number, e: Entry) => {
    const entries = s.entries.slice();
    entries[at] = e;
    return { ...s, entries };
  };
  const text = typeof f.message === 'string' ? f.message : '';
  switch (f.type) {
    case 'delta': {
      const open = lastOf(s, 'text', agent);
      if (open && open.k === 'text') return replace(s.entries.length - 1, { ...open, text: open.text + text });
      return push({ k: 'text', id: id(), text, agent });
    }
    case 'reasoning_delta': {
      const open = lastOf(s, 'reasoning', agent);
      if (open && open.k === 'reasoning') return replace(s.entries.length - 1, { ...open, text: open.text + text });
      return push({ k: 'reasoning', id: id(), text, agent });
    }
    case 'tool_preparing':
      return push({
        k: 'tool',
        id: id(),
        callId: String(m.call_id ?? ''),
        name: String(m.tool_name ?? ''),
        friendly: String(m.friendly_name || m.tool_name || ''),
        narration: m.narration ? String(m.narration) : undefined,
        agent,
      });
    case 'heartbeat': {
      const at = findLast(s.entries, (e) => e.k === 'tool' && !e.status);
      if (at < 0) return s;
      return replace(at, { ...(s.entries[at] as Extract<Entry, { k: 'tool' }>), beat: Date.now() });
    }
    case 'tool': {
      const callId = String(m.call_id ?? '');
      const at = findLast(s.entries, (e) => e.k === 'tool' && e.callId === callId && !e.status);
      const done: Entry = {
        k: 'tool',
        id: at >= 0 ? s.entries[at].id : id(),
        callId,
        name: String(m.tool_name ?? ''),
        friendly: String(m.friendly_name || m.tool_name || ''),
        narration: at >= 0 ? (s.entries[at] as { narration?: string }).narration : undefined,
        status: String(m.status ?? 'completed'),
        duration: Number(m.duration_ms ?? 0),
        openId: m.id ? String(m.id) : undefined,
        asked: !!m.requested_approval,
        agent,
      };
      const next = at >= 0 ? replace(at, done) : push(done);
      return { ...next, stepStart: next.entries.length };
    }
    case 'confirm_request':
      return push({ k: 'card', id: id(), card: m as unknown as Card, status: 'pending' });
    case 'confirm_resolved': {
      const at = findLast(s.entries, (e) => e.k === 'card' && e.card.token === m.token);
      if (at < 0) return s;
      return replace(at, { ...(s.entries[at] as Extract<Entry, { k: 'card' }>), status: String(m.status) });
    }
    case 'ask':
      return push({ k: 'ask', id: id(), question: String(m.question ?? ''), options: (m.options as string[]) ?? [] });
    case 'said': {
      const next = push({ k: 'said', id: id(), text });
      return { ...next, stepStart: next.entries.length };
    }
    case 'reading':
    case 'read':
      return push({ k: 'read', id: id(), images: Number(m.images ?? 0), pdfs: Number(m.pdfs ?? 0), done: f.type === 'read' });
    case 'agent_start':
      return push({ k: 'agent', id: id(), name: String(m.name ?? m.agent ?? ''), mode: String(m.mode ?? ''), open: true });
    case 'agent_end': {
      const at = findLast(s.entries, (e) => e.k === 'agent' && e.open);
      if (at < 0) return s;
      return replace(at, { ...(s.entries[at] as Extract<Entry, { k: 'agent' }>), open: false });
    }
    case 'runbook_start':
      return push({
        k: 'runbook',
        id: id(),
        run: String(m.run ?? ''),
        name: String(m.name ?? ''),
        steps: (m.steps as { position: number; title: string }[]) ?? [],
      });
    case 'runbook_step':
    case 'runbook_end': {
      const at = findLast(s.entries, (e) => e.k === 'runbook' && e.run === m.run);
      if (at < 0) return s;
      const rb = s.entries[at] as Extract<Entry, { k: 'runbook' }>;
      if (f.type === 'runbook_end') return replace(at, { ...rb, status: String(m.status ?? ''), text: String(m.text ?? '') });
      const steps = rb.steps.map((st) => (st.position === m.position ? { ...st, status: String(m.status ?? '') } : st));
      return replace(at, { ...rb, steps });
    }
    case 'result': {
      // The step's answer: it settles the text its deltas built (and is
      // the only text of a notice such as the step limit's).
      const at = findLast(s.entries, (e) => e.k === 'text' && !e.agent);
      if (at >= s.stepStart && at >= 0) {
        const seg = s.entries[at] as Extract<Entry, { k: 'text' }>;
        return text && seg.text !== text ? replace(at, { ...seg, text }) : s;
      }
      return text ? push({ k: 'text', id: id(), text }) : s;
    }
    case 'error':
      return push({ k: 'error', id: id(), text, title: f.failure?.title, problem: f.failure?.problem });
    default:
      return s;
  }
}

function findLast(entries: Entry[], pred: (e: Entry) => boolean) {
  for (let i = entries.length - 1; i >= 0; i--) if (pred(entries[i])) return i;
  return -1;
}
