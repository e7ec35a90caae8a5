// One conversation: its history, the live turn drawn frame by frame, the
// approval cards and the composer. A stream that was cut, or a page that
// was reloaded in the middle of a turn, re-attaches and is given exactly
// the frames it has not drawn.
import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Link, useNavigate } from 'react-router-dom';
import { ApiError, can, post } from '../../shared/api';
import { computerOfTurn } from '../../shared/desktop';
import { Markdown } from '../../shared/markdown';
import { openStream, type Frame } from '../../shared/stream';
import { apply, empty, follow, fromHistory, prepend, type Card, type Entry, type State } from './transcript';
import { useShell } from './Shell';
import { Chips, ContextMeter, type Chip, type Meter } from './Extras';
import { upload } from '../../shared/upload';
import { Icon } from '../../shared/icons';
import { RunbookPicker, WaitingRunbook, type RunbookState } from './Runbooks';
import { ToolDetail, type ToolCallDetail } from './ToolDetail';
import { AppIcon, AppPreview, useApps } from './Apps';

const timezone = Intl.DateTimeFormat().resolvedOptions().timeZone;

interface HistoryMeta {
  oldest?: number; // the cursor of the page before this one
  more?: boolean;
  live_run?: string;
  live_after?: number;
  approval_mode?: string;
  context?: Meter;
  running_delegations?: Chip[];
  runbooks?: RunbookState[];
  accepts?: { file_types: string[]; max_bytes: number; files_unsupported?: string; audio?: boolean; audio_unsupported?: string };
  app?: { id: string; mode: string }; // the app this conversation makes or uses
  missing?: boolean; // the conversation named is not this person's (never made, or deleted)
}

interface Upload {
  key: number;
  name: string;
  progress: number;
  id?: string;
  problem?: string;
}

export function Conversation({ chatId, usingApp }: { chatId?: string; usingApp?: string }) {
  const { me, meta, hub } = useShell();
  const queries = useQueryClient();
  const navigate = useNavigate();
  const [state, setState] = useState<State>(empty);
  const stateRef = useRef(state);
  stateRef.current = state;
  // Every run this page has followed, so that a turn announced while it
  // read its own stream is followed afterwards only when it is another one.
  const followedRef = useRef(new Set<string>());
  if (state.run) followedRef.current.add(state.run);
  const followedAlready = (run: string) => run === stateRef.current.run || followedRef.current.has(run);
  const missedRef = useRef<{ chat?: string; run: string; prompt?: string }>();
  const stopAskedRef = useRef(false);
  const followMissedRef = useRef<(m: { run: string; prompt?: string }) => void>();
  const idRef = useRef<string | undefined>(chatId);
  const streamRef = useRef<AbortController>();
  const [working, setWorkingState] = useState(false);
  const workingRef = useRef(false);
  const setWorking = useCallback((w: boolean) => {
    workingRef.current = w;
    setWorkingState(w);
  }, []);
  const [problem, setProblem] = useState<string>();
  const [loaded, setLoaded] = useState(!chatId);
  const [waiting, setWaiting] = useState<string[]>([]);
  const [meter, setMeter] = useState<Meter>();
  const [chips, setChips] = useState<Chip[]>([]);
  const [accepts, setAccepts] = useState<HistoryMeta['accepts']>();
  const [files, setFiles] = useState<Upload[]>([]);
  const [runbooks, setRunbooks] = useState<RunbookState[]>([]);
  const [picking, setPicking] = useState(false);
  const [mode, setMode] = useState<string>('manual');
  // Where the next older page of the history starts, while there is one.
  const [older, setOlder] = useState<number>();
  const [app, setApp] = useState<HistoryMeta['app']>();
  const [missing, setMissing] = useState(false);
  const olderRef = useRef<Promise<number>>(); // how many entries the page added

  const update = useCallback((f: (s: State) => State) => {
    stateRef.current = f(stateRef.current);
    setState(stateRef.current);
  }, []);

  const onFrame = useCallback(
    (f: Frame) => {
      if (f.type === 'chat_created' && f.chat_id) {
        idRef.current = f.chat_id;
        // Stop was pressed before the new conversation had its id.
        if (stopAskedRef.current) {
          stopAskedRef.current = false;
          void post('/v1/chat/cancel', { chat_id: f.chat_id }).catch(() => undefined);
        }
        navigate(`/c/${f.chat_id}`, { replace: true });
        void queries.invalidateQueries({ queryKey: ['chats'] });
        return;
      }
      if (f.type === 'said') setWaiting((w) => w.filter((t) => t !== f.message));
      update((s) => apply(s, f));
    },
    [navigate, queries, update],
  );

  const markSeen = useCallback(() => {
    if (idRef.current) void post(`/v1/chat/chats/seen/${idRef.current}`).catch(() => undefined);
    void queries.invalidateQueries({ queryKey: ['chats'] });
    // The header names the assistant's model, which may have changed.
    void queries.invalidateQueries({ queryKey: ['setup'] });
  }, [queries]);

  // Reads a stream to its end, re-attaching while it is cut before its
  // final frame.
  const consume = useCallback(
    async (open: (signal: AbortSignal) => Promise<{ run: string | null; done: Promise<string>; empty: boolean }>) => {
      streamRef.current?.abort();
      const ctl = new AbortController();
      streamRef.current = ctl;
      setWorking(true);
      setProblem(undefined);
      try {
        let opened = await open(ctl.signal);
        for (;;) {
          if (opened.empty) break;
          const how = await opened.done;
          if (how !== 'cut' || ctl.signal.aborted) break;
          const s = stateRef.current;
          opened = await openStream(
            '/v1/chat/attach',
            { chat_id: idRef.current, ...(s.run ? { run: s.run } : {}), after: s.last },
            onFrame,
            ctl.signal,
          );
        }
      } finally {
        if (streamRef.current === ctl) {
          setWorking(false);
          stopAskedRef.current = false;
          markSeen();
          // A turn started elsewhere while this page read its own stream
          // (the answer of work handed to an agent in the background, a
          // message from another tab) is followed now that it is free.
          const missed = missedRef.current;
          missedRef.current = undefined;
          if (missed && missed.chat === idRef.current && !followedAlready(missed.run)) followMissedRef.current?.(missed);
        }
      }
    },
    [onFrame, markSeen],
  );

  const load = useCallback(async () => {
    const chat = idRef.current;
    const h = await post<{ meta: HistoryMeta; messages: Parameters<typeof fromHistory>[0] }>('/v1/chat/history', {
      chat_id: chat ?? '',
    });
    setAccepts(h.meta.accepts);
    // The page shows another conversation by now: the one the server named
    // while this answer was on its way (a new conversation's first turn,
    // whose frames this history would wipe), or one the person went to.
    if (!chat || chat !== idRef.current) return;
    if (h.meta.missing) {
      // Nothing to mark seen or follow: the page says so and waits for the
      // person to go elsewhere.
      update(() => empty);
      setMissing(true);
      setLoaded(true);
      return;
    }
    setMissing(false);
    setMeter(h.meta.context);
    setChips(h.meta.running_delegations ?? []);
    setRunbooks(h.meta.runbooks ?? []);
    setMode(h.meta.approval_mode ?? 'manual');
    const s = fromHistory(h.messages);
    update(() => (h.meta.live_run ? follow(s, h.meta.live_run, h.meta.live_after ?? -1) : s));
    setOlder(h.meta.more ? h.meta.oldest : undefined);
    setApp(h.meta.app);
    setLoaded(true);
    markSeen();
    if (h.meta.live_run) {
      const run = h.meta.live_run;
      await consume((signal) => openStream('/v1/chat/attach', { chat_id: idRef.current, run, after: h.meta.live_after ?? -1 }, onFrame, signal));
    }
  }, [consume, markSeen, onFrame, update]);

  // The page before the oldest one drawn, once at a time. The waiting card
  // comes with every page, and is drawn from the newest one only.
  const loadOlder = useCallback(() => {
    if (older === undefined || olderRef.current) return olderRef.current;
    const chat = idRef.current;
    olderRef.current = post<{ meta: HistoryMeta; messages: Parameters<typeof fromHistory>[0] }>('/v1/chat/history', {
      chat_id: chat,
      before: older,
    })
      .then((h) => {
        if (chat !== idRef.current) return 0;
        const before = stateRef.current.entries.length;
        update((s) => prepend(s, fromHistory(h.messages.filter((m) => m.role !== 'confirm'))));
        setOlder(h.meta.more ? h.meta.oldest : undefined);
        return stateRef.current.entries.length - before;
      })
      .catch((err) => {
        setProblem(String(err.message ?? err));
        return 0;
      })
      .finally(() => {
        olderRef.current = undefined;
      });
    return olderRef.current;
  }, [older, update]);

  useEffect(() => {
    if (chatId && chatId === idRef.current && loaded) return; // the conversation this page just made
    idRef.current = chatId;
    streamRef.current?.abort();
    update(() => empty);
    setWorking(false);
    setLoaded(!chatId);
    setProblem(undefined);
    setWaiting([]);
    setMeter(undefined);
    setChips([]);
    setRunbooks([]);
    setPicking(false);
    setOlder(undefined);
    setApp(undefined);
    setMissing(false);
    load().catch((err) => setProblem(String(err.message ?? err)));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [chatId]);

  useEffect(() => () => streamRef.current?.abort(), []);

  useEffect(() => {
    const offs = [
      hub.on('context', (p) => {
        if (p.chat_uid === idRef.current) setMeter(p as unknown as Meter);
      }),
      hub.on('delegation', (p) => {
        if (p.chat_uid !== idRef.current) return;
        const chip = p as unknown as Chip;
        setChips((all) => [chip, ...all.filter((c) => c.id !== chip.id)]);
      }),
      // Cards of background agents come one at a time over the hub.
      hub.on('card', (p) => {
        if (p.chat_uid !== idRef.current) return;
        const c = p.confirmation as Card | undefined;
        if (!c) return;
        update((s) =>
          s.entries.some((e) => e.k === 'card' && e.card.token === c.token)
            ? s
            : { ...s, entries: [...s.entries, { k: 'card', id: String(p.id ?? c.token), card: c, status: 'pending' }] },
        );
      }),
      hub.onReconnect(() => void load().catch(() => undefined)),
    ];
    return () => offs.forEach((off) => off());
  }, [hub, load]);

  const attach = (picked: FileList) => {
    for (const file of Array.from(picked)) {
      const key = Date.now() + Math.random();
      const set = (change: Partial<Upload>) => setFiles((all) => all.map((f) => (f.key === key ? { ...f, ...change } : f)));
      setFiles((all) => [...all, { key, name: file.name, progress: 0 }]);
      upload<{ id: string }>('/v1/chat/uploads', file, (progress) => set({ progress }))
        .then((made) => set({ id: made.id, progress: 1 }))
        .catch((err) => set({ problem: err instanceof Error ? err.message : String(err) }));
    }
  };

  // Turns started elsewhere (another tab, a phone, the server itself).
  const followElsewhere = useCallback(
    ({ run, prompt }: { run: string; prompt?: string }) => {
      if (prompt) {
        update((s) => ({ ...s, entries: [...s.entries, { k: 'user', id: `elsewhere-${run}`, text: prompt }] }));
      }
      update((s) => follow(s, run, -1));
      void consume((signal) => openStream('/v1/chat/attach', { chat_id: idRef.current, run, after: -1 }, onFrame, signal));
    },
    [consume, onFrame, update],
  );
  followMissedRef.current = followElsewhere;
  useEffect(
    () =>
      hub.on('turn', (p) => {
        const run = String(p.run ?? '');
        // Not this conversation, or a run this page follows or followed.
        if (p.chat_uid !== idRef.current || !run || followedAlready(run)) return;
        const seen = { run, prompt: p.started_by === 'request' && p.prompt ? String(p.prompt) : undefined };
        if (workingRef.current) {
          missedRef.current = { ...seen, chat: idRef.current };
          return;
        }
        followElsewhere(seen);
      }),
    [hub, followElsewhere],
  );

  const send = async (prompt: string): Promise<boolean> => {
    if (workingRef.current && idRef.current) {
      try {
        await post('/v1/chat/say', { chat_id: idRef.current, text: prompt });
        setWaiting((w) => [...w, prompt]);
        return true;
      } catch (err) {
        if (err instanceof ApiError && err.code === 'not_running') {
          setWorking(false); // the turn just ended: the words go as a new message
          return send(prompt);
        }
        setProblem(err instanceof Error ? err.message : String(err));
        return false;
      }
    }
    const ids = files.filter((f) => f.id).map((f) => f.id!);
    const body = {
      prompt,
      ...(idRef.current ? { chat_id: idRef.current } : {}),
      ...(ids.length ? { files: ids } : {}),
      ...(!idRef.current && usingApp ? { using_app: usingApp } : {}),
      timezone,
      ...(await computerOfTurn(me.workspace?.id)),
    };
    // Taken once the server answers with a stream; the stream then goes on
    // by itself.
    return new Promise<boolean>((taken) => {
      const sent = files.filter((f) => f.id).map((f) => ({ id: f.id!, file_name: f.name, file_type: '', size_bytes: 0 }));
      consume((signal) =>
        openStream('/v1/chat/stream', body, onFrame, signal, (run) => {
          taken(true);
          setFiles([]);
          update((s) => follow({ ...s, entries: [...s.entries, { k: 'user', id: `you-${s.seq + 1}`, text: prompt, files: sent }], seq: s.seq + 1 }, run, -1));
        }),
      )
        .catch((err) => setProblem(err instanceof Error ? err.message : String(err)))
        .finally(() => taken(false));
    });
  };

  const decide = async (card: Card, action: 'approved' | 'rejected', all = false) => {
    const body = {
      resume_token: card.token,
      resume_action: action,
      ...(all ? { approve_all: true } : {}),
      timezone,
      ...(await computerOfTurn(me.workspace?.id)),
    };
    try {
      await consume(async (signal) => {
        return openStream('/v1/chat/stream', body, onFrame, signal, (run) => update((s) => follow(s, run, -1)));
      });
    } catch (err) {
      setProblem(err instanceof Error ? err.message : String(err));
      if (err instanceof ApiError && err.status === 410) await load();
    }
  };

  // A runbook's stream may end without telling where the run stands, so
  // the history is read again after every one.
  const runbookStream = async (path: string, body: Record<string, unknown>) => {
    await consume(async (signal) => {
      const full = { ...body, timezone, ...(await computerOfTurn(me.workspace?.id)) };
      return openStream(path, full, onFrame, signal, (run) => update((s) => follow(s, run, -1)));
    });
    await load();
  };
  const startRunbook = async (id: number, inputs: Record<string, string>) => {
    await runbookStream('/v1/chat/runbook', { ...(idRef.current ? { chat_id: idRef.current } : {}), runbook_id: id, inputs });
    setPicking(false);
  };

  const stop = async () => {
    if (!idRef.current) {
      // A new conversation's first turn, before the server has named the
      // conversation: the cancel goes as soon as it has.
      if (workingRef.current) stopAskedRef.current = true;
      return;
    }
    await post('/v1/chat/cancel', { chat_id: idRef.current }).catch(() => undefined);
  };

  const pendingCard = [...state.entries].reverse().find((e) => e.k === 'card' && e.status === 'pending');
  const lastAsk = [...state.entries].reverse().find((e) => e.k === 'ask');
  const about = app?.id ?? (idRef.current ? undefined : usingApp);
  if (missing) {
    return (
      <section className="conversation missing">
        <div className="empty" role="status">
          <h2>There is no such conversation</h2>
          <p>It may have been deleted, or the address is not one of your conversations.</p>
          <Link to="/" className="new">Start a new conversation</Link>
        </div>
      </section>
    );
  }
  return (
    <div className={`conversation-with ${app?.mode === 'develop' ? 'split' : ''}`}>
    <section className="conversation" aria-busy={working}>
      {about && app?.mode !== 'develop' && <AboutApp id={about} />}
      <Transcript entries={state.entries} more={older !== undefined} onOlder={loadOlder} seeTools={can(me, 'chats:see_tools')} pendingCard={pendingCard?.id}
        lastAsk={working ? undefined : lastAsk?.id} onDecide={decide} onAnswer={(t) => void send(t)}
        onRetry={() => { const last = [...state.entries].reverse().find((e) => e.k === 'user'); if (last && last.k === 'user') void send(last.text); }} />
      {!loaded && <p className="empty">Loading…</p>}
      {loaded && state.entries.length === 0 && <p className="empty">{`What can I do for you${meta.single_user ? '' : ''}?`}</p>}
      {waiting.map((w, i) => (
        <p key={i} className="waiting">{w} <em>sent, waiting</em></p>
      ))}
      {problem && <p className="problem" role="alert">{problem}</p>}
      {runbooks.filter((r) => r.status === 'waiting').map((r) => (
        <WaitingRunbook key={r.id} run={r}
          onAnswer={(answer) => runbookStream('/v1/chat/runbook/answer', { chat_id: idRef.current, answer })}
          onStop={async () => { await post('/v1/chat/runbook/stop', { chat_id: idRef.current }); await load(); }} />
      ))}
      {picking && <RunbookPicker onStart={startRunbook} onClose={() => setPicking(false)} />}
      <Chips chatId={idRef.current} chips={chips} hub={hub} />
      <div className="conversation-bar">
        <ContextMeter chatId={idRef.current} meter={meter} />
        {idRef.current && (
          <label className="mode">
            <input type="checkbox" checked={mode === 'auto'}
              onChange={async (e) => {
                const next = await post<{ mode: string }>('/v1/chat/approval-mode', { chat_id: idRef.current, mode: e.target.checked ? 'auto' : 'manual' })
                  .catch((err) => { setProblem(String(err.message)); return undefined; });
                if (next) setMode(next.mode);
              }} />
            Allow actions without asking
          </label>
        )}
      </div>
      {files.length > 0 && (
        <div className="files">
          {files.map((f) => (
            <span key={f.key} className="file" data-uploaded={!!f.id}>
              {f.name}
              {!f.id && !f.problem && <progress value={f.progress} max={1} aria-label={`Uploading ${f.name}`} />}
              {f.problem && <span className="problem"> {f.problem}</span>}
              <button className="icon" aria-label={`Remove ${f.name}`} onClick={() => setFiles((all) => all.filter((x) => x.key !== f.key))}><Icon name="close" /></button>
            </span>
          ))}
        </div>
      )}
      {accepts?.files_unsupported && <p className="hint composer-note">{accepts.files_unsupported}</p>}
      {accepts?.audio_unsupported && <p className="hint composer-note">{accepts.audio_unsupported}</p>}
      <Composer draftKey={`draft:${chatId ?? 'new'}`} working={working} locked={!!pendingCard || !!meter?.compacting}
        audio={!!accepts?.audio}
        accept={accepts?.file_types.map((t) => `.${t}`).join(',')} onAttach={attach}
        uploading={files.some((f) => !f.id && !f.problem)} onSend={send} onStop={stop}
        onRunbooks={can(me, 'runbooks:run') && !working ? () => setPicking((p) => !p) : undefined} />
    </section>
    {app?.mode === 'develop' && <AppPreview appId={app.id} hub={hub} />}
    </div>
  );
}

// The app a conversation talks about, with the way to open it.
function AboutApp({ id }: { id: string }) {
  const apps = useApps(true);
  const app = apps.data?.find((a) => a.id === id);
  if (!app) return null;
  return (
    <p className="about-app">
      <AppIcon icon={app.icon} size={20} /> About <Link to={`/apps/${app.id}`}>{app.name}</Link>
    </p>
  );
}

function Transcript(props: {
  entries: Entry[];
  more: boolean;
  onOlder: () => Promise<number> | undefined;
  seeTools: boolean;
  pendingCard?: string;
  lastAsk?: string;
  onDecide: (c: Card, a: 'approved' | 'rejected', all?: boolean) => void;
  onAnswer: (t: string) => void;
  onRetry: () => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  // How far from the bottom the reader was when an older page was asked
  // for: once it is drawn above, they stay on the same lines.
  const fromBottom = useRef<number>();
  const first = props.entries[0]?.id;
  // Follow the answer only while the reader is at the bottom, so a long
  // answer never pulls the page away from what they are reading.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    if (fromBottom.current !== undefined) el.scrollTop = el.scrollHeight - fromBottom.current;
    else if (stick.current) el.scrollTop = el.scrollHeight;
  });
  useLayoutEffect(() => {
    fromBottom.current = undefined;
  }, [first]);
  const { more, onOlder } = props;
  const older = useCallback(() => {
    const el = box.current;
    if (!el || !more || el.scrollTop > 400) return;
    const asked = onOlder();
    if (!asked) return;
    fromBottom.current = el.scrollHeight - el.scrollTop;
    // The drawing of what the page added clears the mark (above); a page
    // that added nothing draws nothing, so the mark goes here.
    void asked.then((added) => {
      if (!added) fromBottom.current = undefined;
    });
  }, [more, onOlder]);
  // A first page shorter than the window gives nothing to scroll: the next
  // one is read at once.
  useEffect(() => {
    const el = box.current;
    if (el && more && el.scrollHeight <= el.clientHeight) older();
  }, [more, first, older]);
  return (
    <div className="transcript" ref={box} role="log" aria-live="polite"
      onScroll={(e) => {
        const el = e.currentTarget;
        stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
        older();
      }}>
      {more && <p className="hint older">Scroll up for earlier messages</p>}
      {props.entries.map((e) => (
        <EntryView key={e.id} e={e} {...props} />
      ))}
    </div>
  );
}

const retryable = new Set(['busy', 'rate', 'limit', 'vendor', 'unreachable']);

function EntryView({ e, seeTools, pendingCard, lastAsk, onDecide, onAnswer, onRetry }: {
  e: Entry; seeTools: boolean; pendingCard?: string; lastAsk?: string;
  onDecide: (c: Card, a: 'approved' | 'rejected', all?: boolean) => void; onAnswer: (t: string) => void; onRetry: () => void;
}) {
  switch (e.k) {
    case 'user':
      return <div className="msg user">{e.text}{e.files?.map((f) => <span key={f.id} className="file">{f.file_name}</span>)}</div>;
    case 'text':
      return <div className={`msg assistant ${e.agent ? 'agent' : ''}`} data-answer><Markdown text={e.text} /></div>;
    case 'reasoning':
      return <details className="reasoning"><summary>Thinking</summary><p>{e.text}</p></details>;
    case 'tool':
      return <ToolRow e={e} seeTools={seeTools} />;
    case 'card':
      return <ApprovalCard card={e.card} status={e.status} active={e.id === pendingCard} onDecide={onDecide} />;
    case 'ask':
      return (
        <div className="ask">
          <p>{e.question}</p>
          {e.id === lastAsk && e.options.map((o) => <button key={o} onClick={() => onAnswer(o)}>{o}</button>)}
        </div>
      );
    case 'said':
      return <div className="msg user said">{e.text}</div>;
    case 'read':
      return <p className="note">{e.done ? 'Read' : 'Reading'} {count(e.images, 'picture')}{e.images && e.pdfs ? ' and ' : ''}{count(e.pdfs, 'PDF')}{e.done ? '' : '…'}</p>;
    case 'agent':
      return <p className="note agent-block">{e.name} {e.open ? 'is working…' : e.mode === 'background' || e.mode === 'fleet' ? 'works in the background' : 'finished'}</p>;
    case 'runbook':
      return (
        <div className="runbook">
          <strong>{e.name}</strong>
          <ol>{e.steps.map((s) => <li key={s.position} data-status={s.status}>{s.title} {s.status && <em>{s.status}</em>}</li>)}</ol>
          {e.text && <p>{e.text}</p>}
        </div>
      );
    case 'error':
      return (
        <div className="msg error" role="alert">
          {e.title && <strong>{e.title}: </strong>}{e.text}
          {e.problem && retryable.has(e.problem) && <button className="link" onClick={onRetry}>Try again</button>}
        </div>
      );
    case 'notice':
      return <p className="note">{e.text}</p>;
  }
}

const count = (n: number, word: string) => (n ? `${n} ${word}${n === 1 ? '' : 's'}` : '');

function ToolRow({ e, seeTools }: { e: Extract<Entry, { k: 'tool' }>; seeTools: boolean }) {
  const [detail, setDetail] = useState<ToolCallDetail>();
  const open = async () => {
    if (detail) return setDetail(undefined);
    setDetail(await post<ToolCallDetail>('/v1/chat/tool-call', { id: e.openId }).catch((err) => ({ error: String(err.message) })));
  };
  const running = !e.status;
  return (
    <div className={`tool ${e.status ?? 'running'}`} data-tool={e.name}>
      {running && <span className="spinner" aria-hidden />}
      <span className="tool-name">{e.friendly}</span>
      {running && e.narration && <span className="narration">{e.narration}</span>}
      {e.status && <span className="status">{e.status}{e.duration ? ` · ${(e.duration / 1000).toFixed(1)} s` : ''}</span>}
      {e.asked && <span className="asked">asked for approval</span>}
      {seeTools && e.openId && <button className="link" aria-expanded={!!detail} onClick={() => void open()}>{detail ? 'Hide' : 'Details'}</button>}
      {detail && <ToolDetail detail={detail} />}
    </div>
  );
}

function ApprovalCard({ card, status, active, onDecide }: { card: Card; status: string; active: boolean; onDecide: (c: Card, a: 'approved' | 'rejected', all?: boolean) => void }) {
  const [busy, setBusy] = useState(false);
  const decide = async (a: 'approved' | 'rejected', all = false) => {
    setBusy(true);
    await onDecide(card, a, all);
    setBusy(false);
  };
  const until = card.expires_at ? new Date(card.expires_at * 1000) : undefined;
  return (
    <div className={`approval ${card.severity}`} data-status={status} role="group" aria-label={card.title}>
      <div className="approval-head">
        <strong>{card.title}</strong>
        {card.severity && <span className="risk">{card.severity.replace(/_/g, ' ')}</span>}
      </div>
      {card.description && <p>{card.description}</p>}
      {card.details !== undefined && card.details !== null && !isEmptyObject(card.details) && (
        <details><summary>Arguments</summary><pre>{JSON.stringify(card.details, null, 2)}</pre></details>
      )}
      {status === 'pending' ? (
        active && (
          <div className="approval-actions">
            {until && <span className="expiry">Answer by {until.toLocaleString()}</span>}
            <button className="link" onClick={() => void decide('approved', true)} disabled={busy}>Allow everything in this conversation</button>
            <button onClick={() => void decide('rejected')} disabled={busy}>Reject</button>
            <button className="primary" onClick={() => void decide('approved')} disabled={busy}>Allow</button>
          </div>
        )
      ) : (
        <p className="decided">
          {status === 'approved' ? 'Allowed' : status === 'rejected' ? 'Rejected. Anything else in this answer that asks first is declined too.' : status}
        </p>
      )}
    </div>
  );
}

function Composer({ draftKey, working, locked, accept, audio, uploading, onAttach, onSend, onStop, onRunbooks }: {
  draftKey: string; working: boolean; locked: boolean; accept?: string; audio: boolean; uploading: boolean; onRunbooks?: () => void;
  onAttach: (files: FileList) => void; onSend: (t: string) => Promise<boolean>; onStop: () => void;
}) {
  const picker = useRef<HTMLInputElement>(null);
  // The draft is kept through errors and reloads, and cleared only once
  // the server took it.
  const [text, setText] = useState(() => sessionStorage.getItem(draftKey) ?? '');
  useEffect(() => {
    if (text) sessionStorage.setItem(draftKey, text);
    else sessionStorage.removeItem(draftKey);
  }, [draftKey, text]);
  const submit = async () => {
    const t = text;
    if (!t.trim() || locked || uploading) return;
    if (await onSend(t)) setText((now) => (now === t ? '' : now));
  };
  return (
    <form className="composer" onSubmit={(e) => { e.preventDefault(); void submit(); }}>
      <input ref={picker} type="file" multiple hidden accept={accept} aria-label="Attach files"
        onChange={(e) => { if (e.target.files) onAttach(e.target.files); e.target.value = ''; }} />
      <button type="button" className="icon" aria-label="Attach" onClick={() => picker.current?.click()}><Icon name="attach" /></button>
      {audio && <Microphone onText={(words) => setText((now) => (now.trim() ? `${now.trimEnd()} ${words}` : words))} />}
      <textarea
        onPaste={(e) => { if (e.clipboardData.files.length) { e.preventDefault(); onAttach(e.clipboardData.files); } }}
        onDrop={(e) => { if (e.dataTransfer.files.length) { e.preventDefault(); onAttach(e.dataTransfer.files); } }}
        aria-label="Message"
        placeholder={locked ? 'Answer the card above first' : working ? 'Say something to the running answer' : 'Write a message'}
        value={text}
        rows={2}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
            e.preventDefault();
            void submit();
          }
        }}
      />
      {onRunbooks && <button type="button" onClick={onRunbooks}>Runbooks</button>}
      {working && <button type="button" onClick={onStop} aria-label="Stop">Stop</button>}
      <button type="submit" className="primary" disabled={!text.trim() || locked}>{working ? 'Say' : 'Send'}</button>
    </form>
  );
}

// A call without arguments (the clock's) has nothing to show under them.
function isEmptyObject(value: unknown): boolean {
  return typeof value === 'object' && value !== null && !Array.isArray(value) && Object.keys(value).length === 0;
}

// Speaking instead of typing: the recording is turned into words that go
// into the composer, for the person to read and send (never sent by
// itself).
function Microphone({ onText }: { onText: (words: string) => void }) {
  const [recorder, setRecorder] = useState<MediaRecorder>();
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string>();
  const start = async () => {
    setProblem(undefined);
    let stream: MediaStream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    } catch {
      setProblem('The microphone cannot be used: allow this page to use it and try again.');
      return;
    }
    const parts: Blob[] = [];
    const rec = new MediaRecorder(stream);
    rec.ondataavailable = (e) => {
      if (e.data.size) parts.push(e.data);
    };
    rec.onstop = async () => {
      stream.getTracks().forEach((t) => t.stop());
      setRecorder(undefined);
      const type = rec.mimeType || 'audio/webm';
      const file = new File(parts, `recording.${type.includes('ogg') ? 'ogg' : type.includes('mp4') ? 'm4a' : 'webm'}`, { type });
      setBusy(true);
      try {
        const { text } = await upload<{ text: string }>('/v1/chat/transcribe', file, () => undefined);
        if (text.trim()) onText(text.trim());
        else setProblem('Nothing was heard in that recording.');
      } catch (err) {
        setProblem(err instanceof Error ? err.message : String(err));
      } finally {
        setBusy(false);
      }
    };
    rec.start();
    setRecorder(rec);
  };
  return (
    <span className="microphone">
      {recorder ? (
        <button type="button" className="recording" onClick={() => recorder.stop()}>Stop recording</button>
      ) : (
        <button type="button" className="icon" aria-label="Speak" disabled={busy} onClick={() => void start()}>
          <Icon name={busy ? 'wait' : 'mic'} />
        </button>
      )}
      {problem && <span className="problem" role="alert">{problem}</span>}
    </span>
  );
}
