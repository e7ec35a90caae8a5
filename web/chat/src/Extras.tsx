// What sits around a conversation: the context meter with compaction, the
// chips of work handed to other agents with their watcher, and the
// notices of conversations that are not on screen.
import { useEffect, useState } from 'react';
import { Link } from 'react-router-dom';
import { post } from '../../shared/api';
import type { Hub } from '../../shared/hub';
import { Icon } from '../../shared/icons';

export interface Meter {
  percent?: number;
  warn_at: number;
  compacting: boolean;
  failed?: string;
}

export function ContextMeter({ chatId, meter }: { chatId?: string; meter?: Meter }) {
  const [problem, setProblem] = useState<string>();
  if (!meter || meter.percent === undefined) return null;
  const warn = meter.warn_at > 0 && meter.percent >= meter.warn_at;
  const compact = async () => {
    try {
      await post(`/v1/chat/chats/compact/${chatId}`, {});
      setProblem(undefined);
    } catch (err) {
      setProblem(err instanceof Error ? err.message : String(err));
    }
  };
  return (
    <div className={`meter ${warn ? 'warn' : ''}`} aria-label="How full the conversation's context is">
      <span className="meter-bar"><span style={{ width: `${Math.min(100, meter.percent)}%` }} /></span>
      <span>{meter.compacting ? 'Compacting…' : `${meter.percent}% of the context`}</span>
      {warn && !meter.compacting && <button className="link" onClick={() => void compact()}>Compact</button>}
      {meter.failed && <span className="problem">{meter.failed}</span>}
      {problem && <span className="problem">{problem}</span>}
    </div>
  );
}

export interface Chip {
  id: string;
  name: string;
  status: string;
  progress?: { step?: number; activity?: string; tokens?: number };
  agents?: number;
  done?: number;
}

// A chip's id is "<n>" for an agent and "fleet-<n>" for a fleet; the
// routes take the number.
function idsOf(chatId: string | undefined, id: string) {
  return id.startsWith('fleet-')
    ? { chat_id: chatId, fleet_id: Number(id.slice('fleet-'.length)) }
    : { chat_id: chatId, delegation_id: Number(id) };
}

export function Chips({ chatId, chips, hub }: { chatId?: string; chips: Chip[]; hub: Hub }) {
  const [open, setOpen] = useState<string>();
  if (!chips.length) return null;
  const stop = (c: Chip) =>
    post('/v1/chat/delegation/cancel', idsOf(chatId, c.id))
      .catch(() => undefined); // gone already
  return (
    <div className="chips">
      {chips.map((c) => (
        <span key={c.id} className={`chip ${c.status}`}>
          <button className="link" onClick={() => setOpen(open === c.id ? undefined : c.id)}>
            {c.name} · {c.status.replace('_', ' ')}
            {c.agents ? ` · ${c.done ?? 0}/${c.agents}` : ''}
            {c.progress?.activity ? ` · ${c.progress.activity}` : ''}
          </button>
          {(c.status === 'running' || c.status === 'waiting_approval') && (
            <button className="icon" aria-label={`Stop ${c.name}`} onClick={() => void stop(c)}><Icon name="stop" /></button>
          )}
        </span>
      ))}
      {open && <Watcher chatId={chatId} id={open} hub={hub} />}
    </div>
  );
}

// An agent's work as it happens: its steps so far, then each new one the
// hub pushes while the panel is open.
function Watcher({ chatId, id, hub }: { chatId?: string; id: string; hub: Hub }) {
  const [problem, setProblem] = useState<string>();
  const [work, setWork] = useState<{ run?: Record<string, unknown>; runs?: Record<string, unknown>[]; messages: { id: string; content?: string; role?: string }[] }>();
  useEffect(() => {
    const fleet = id.startsWith('fleet-');
    const read = () =>
      post<{ run?: Record<string, unknown>; runs?: Record<string, unknown>[]; messages?: { id: string; content?: string }[] }>(
        fleet ? '/v1/chat/fleet' : '/v1/chat/delegation',
        idsOf(chatId, id),
      ).then(
        (w) => setWork({ ...w, messages: w.messages ?? [] }),
        (err) => setProblem(err instanceof Error ? err.message : String(err)),
      );
    void read();
    const off = hub.subscribe(fleet ? `fleet:${id}` : `agent:${id}`, (p) => {
      if (p.kind === 'step' && p.message) setWork((w) => ({ ...(w ?? { messages: [] }), messages: [...(w?.messages ?? []), p.message as { id: string; content?: string }] }));
      if (p.kind === 'fleet') setWork((w) => ({ ...(w ?? { messages: [] }), runs: p.runs as Record<string, unknown>[] }));
    });
    const again = hub.onReconnect(() => void read());
    return () => {
      off();
      again();
    };
  }, [chatId, id, hub]);
  if (!work) {
    return (
      <div className="watcher" role="region" aria-label="Agent work">
        {problem ? <span className="problem">{problem}</span> : 'Loading…'}
      </div>
    );
  }
  return (
    <div className="watcher" role="region" aria-label="Agent work">
      {work.run && <p><strong>{String(work.run.name ?? '')}</strong> {String(work.run.status ?? '')}: {String(work.run.task ?? '')}</p>}
      {work.runs?.map((r) => <p key={String(r.id)}>{String(r.name ?? '')}: {String(r.status ?? '')}</p>)}
      <ol>{work.messages.map((m) => m.content && <li key={m.id}>{m.content}</li>)}</ol>
    </div>
  );
}

interface Notice {
  chat_uid: string;
  workspace_id?: number;
  reason: string;
  title: string;
  text: string;
}

// A notice of another workspace opens its conversation there, switching
// first.
export function Notices({ hub, openChat, workspace, onElsewhere }: {
  hub: Hub; openChat?: string; workspace?: number; onElsewhere: (workspace: number, chat: string) => void;
}) {
  const [notices, setNotices] = useState<Notice[]>([]);
  useEffect(
    () =>
      hub.on('chat_notice', (p) => {
        const n = p as unknown as Notice;
        if (n.chat_uid === openChat && document.visibilityState === 'visible') return;
        setNotices((all) => [...all.filter((x) => x.chat_uid !== n.chat_uid), n]);
      }),
    [hub, openChat],
  );
  if (!notices.length) return null;
  return (
    <div className="notices" role="status">
      {notices.map((n) => (
        <div key={n.chat_uid} className="notice">
          <Link to={`/c/${n.chat_uid}`} onClick={(e) => {
            setNotices((all) => all.filter((x) => x !== n));
            if (n.workspace_id && workspace && n.workspace_id !== workspace) {
              e.preventDefault();
              onElsewhere(n.workspace_id, n.chat_uid);
            }
          }}>
            <strong>{n.title || 'New chat'}</strong> {n.text}
          </Link>
          <button className="icon" aria-label="Dismiss" onClick={() => setNotices((all) => all.filter((x) => x !== n))}><Icon name="close" /></button>
        </div>
      ))}
    </div>
  );
}
