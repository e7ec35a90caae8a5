// Apps in the chat page, where the server runs them: the Apps page (the
// apps this person may use, making one from a plan), an app opened in a
// frame of the page (or a window of its own in the desktop program), the
// pins of the conversation list, and beside a development conversation the
// app's preview with publishing and its versions.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { createParser } from 'eventsource-parser';
import { useEffect, useState } from 'react';
import { Link, useNavigate, useParams } from 'react-router-dom';
import { api, can, get, post, put, raw } from '../../shared/api';
import { desktop, invoke } from '../../shared/desktop';
import { Field, FormProblem, problemsOf, type Problems } from '../../shared/fields';
import type { Hub } from '../../shared/hub';
import type { AppVersion as Version } from '../../shared/appversions';
import { useShell } from './Shell';

interface RunState {
  status: string; // "starting", "running", "failed", "stopped"
  step?: string;
  problem?: string;
  version?: number;
}
interface Shape {
  kind: string;
  d?: string;
  points?: string;
  num?: Record<string, number>;
  fill?: boolean;
}
export interface AppIconValue {
  glyph: Shape[] | string | null;
  tone?: string;
  image?: string;
}
export interface AppBody {
  id: string;
  name: string;
  description: string;
  about?: string;
  owner?: string;
  mine: boolean;
  state: RunState;
  dev?: RunState;
  published?: number;
  latest?: number;
  chat_id?: string;
  use_chat_id?: string;
  build_only?: boolean;
  cannot_copy?: string;
  icon: AppIconValue;
}
export interface PinnedApp {
  id: string;
  name: string;
  title: string | null;
  title_color: string | null;
  icon: AppIconValue;
}

const sentence = (err: unknown) => (err instanceof Error ? err.message : String(err));
const shapes = new Set(['path', 'circle', 'rect', 'line', 'polyline', 'polygon', 'ellipse']);

// An app's icon: its picture, or its glyph drawn from the shapes the server
// checked, on its tone.
export function AppIcon({ icon, size = 28 }: { icon?: AppIconValue; size?: number }) {
  if (icon?.image && /^(data:image\/|\/)/.test(icon.image)) {
    return <img className="app-icon" src={icon.image} width={size} height={size} alt="" />;
  }
  let glyph: Shape[] = [];
  try {
    glyph = typeof icon?.glyph === 'string' ? (icon.glyph ? JSON.parse(icon.glyph) : []) : (icon?.glyph ?? []);
  } catch {
    glyph = [];
  }
  return (
    <span className={`app-icon tone-${icon?.tone || 'blue'}`} style={{ width: size, height: size }} aria-hidden>
      <svg viewBox="0 0 24 24" width={size * 0.7} height={size * 0.7} fill="none" stroke="currentColor" strokeWidth="2"
        strokeLinecap="round" strokeLinejoin="round">
        {glyph.filter((s) => shapes.has(s.kind)).map((s, i) => {
          const Tag = s.kind as 'path';
          return <Tag key={i} d={s.d} points={s.points} {...(s.num ?? {})} fill={s.fill ? 'currentColor' : undefined} />;
        })}
      </svg>
    </span>
  );
}

// Starts the published build and shows it through a door address made for
// this opening: in a frame here, or in a window of its own inside the
// desktop program.
async function openApp(app: { id: string; name: string }): Promise<string | undefined> {
  await post(`/v1/artifacts/${app.id}/start`);
  const { address } = await post<{ address: string }>(`/v1/artifacts/${app.id}/open`);
  if (desktop) {
    await invoke('open_app_window', { url: location.origin + address, title: app.name });
    return undefined;
  }
  return address;
}

export function useApps(enabled: boolean) {
  return useQuery({ queryKey: ['apps'], queryFn: () => get<AppBody[]>('/v1/artifacts'), enabled });
}

export function AppsPage() {
  const queries = useQueryClient();
  const navigate = useNavigate();
  const { me } = useShell();
  const apps = useApps(true);
  const [making, setMaking] = useState(false);
  const [problem, setProblem] = useState<string>();
  const act = (f: () => Promise<unknown>) => async () => {
    setProblem(undefined);
    try {
      await f();
    } catch (err) {
      setProblem(sentence(err));
    }
    await queries.invalidateQueries({ queryKey: ['apps'] });
    await queries.invalidateQueries({ queryKey: ['chats'] });
  };
  const list = [...(apps.data ?? [])].reverse();
  return (
    <section className="apps-page" aria-label="Apps">
      <header className="apps-head">
        <h1>Apps</h1>
        {can(me, 'apps:build') && !making && <button className="primary" onClick={() => setMaking(true)}>Make an app</button>}
      </header>
      {making && <MakeApp onClose={() => setMaking(false)} />}
      {problem && <p className="problem" role="alert">{problem}</p>}
      {apps.data && list.length === 0 && <p className="empty">No apps yet.</p>}
      <ul className="apps">
        {list.map((a) => (
          <li key={a.id} className="app-card" data-app={a.id}>
            <AppIcon icon={a.icon} size={40} />
            <div className="app-text">
              <strong>{a.name}</strong>
              {a.about && <p>{a.about}</p>}
              <p className="hint">
                {!a.mine && a.owner ? `By ${a.owner} · ` : ''}
                {a.published ? `Version ${a.published}` : 'Not published yet'}
                {a.state.status && a.state.status !== 'stopped' ? ` · ${a.state.status}` : ''}
              </p>
            </div>
            <div className="app-actions">
              {(a.published || !a.mine) && (
                <button className="primary" onClick={act(async () => {
                  await post(`/v1/artifacts/${a.id}/pin`);
                  navigate(`/apps/${a.id}`);
                })}>Open</button>
              )}
              <button onClick={() => navigate(`/?app=${a.id}`)}>Talk about it</button>
              {a.use_chat_id && <Link to={`/c/${a.use_chat_id}`}>Earlier talk</Link>}
              {a.mine && a.chat_id && <Link to={`/c/${a.chat_id}`}>Develop</Link>}
              {a.mine && a.state.status === 'running' && <button onClick={act(() => post(`/v1/artifacts/${a.id}/stop`))}>Stop</button>}
              {a.mine && can(me, 'apps:build') && (
                <button title={a.cannot_copy} disabled={!!a.cannot_copy} onClick={act(async () => {
                  const name = window.prompt('The copy’s name', `${a.name} (copy)`);
                  if (!name) return;
                  const records = window.confirm(`Copy the records of “${a.name}” too? Choose Cancel to copy the app without them.`);
                  await post('/v1/artifacts/copy', { from: a.id, name, description: a.description, records });
                })}>Copy</button>
              )}
              {a.mine && (
                <button className="link danger" onClick={act(async () => {
                  if (window.confirm(`Delete the app “${a.name}” with its records? This cannot be undone.`)) await api('DELETE', `/v1/artifacts/${a.id}`);
                })}>Delete</button>
              )}
            </div>
          </li>
        ))}
      </ul>
    </section>
  );
}


export function AppView() {
  const { uid } = useParams();
  const app = useQuery({ queryKey: ['app', uid], queryFn: () => get<AppBody>(`/v1/artifacts/${uid}`) });
  const [address, setAddress] = useState<string>();
  const [problem, setProblem] = useState<string>();
  const [elsewhere, setElsewhere] = useState(false);
  useEffect(() => {
    if (!app.data) return;
    openApp(app.data).then(
      (at) => (at ? setAddress(at) : setElsewhere(true)),
      (err) => setProblem(sentence(err)),
    );
  }, [app.data]);
  if (app.error) return <p className="empty">{sentence(app.error)}</p>;
  return (
    <section className="app-view" aria-label={app.data?.name ?? 'App'}>
      <header className="apps-head">
        <AppIcon icon={app.data?.icon} />
        <h1>{app.data?.name}</h1>
        {app.data && <Link to={`/?app=${app.data.id}`}>Talk about it</Link>}
        {app.data?.use_chat_id && <UseConversations appId={app.data.id} />}
      </header>
      {problem && <p className="problem" role="alert">{problem}</p>}
      {elsewhere && <p className="hint">The app opened in a window of its own.</p>}
      {address && <iframe className="app-frame" title={app.data?.name} src={address} />}
    </section>
  );
}

const colours = ['red', 'orange', 'amber', 'lime', 'green', 'teal', 'sky', 'blue', 'violet', 'magenta', 'pink'];

// The apps pinned to the conversation list: open, relabel, recolour, unpin.
export function PinnedApps({ pins }: { pins: PinnedApp[] }) {
  const queries = useQueryClient();
  const [editing, setEditing] = useState<string>();
  const [title, setTitle] = useState('');
  const [colour, setColour] = useState('');
  const [problems, setProblems] = useState<Problems>();
  if (!pins.length) return null;
  const reread = () => queries.invalidateQueries({ queryKey: ['chats'] });
  return (
    <ul className="pins" aria-label="Pinned apps">
      {pins.map((p) => (
        <li key={p.id} className="pin" data-app={p.id}>
          {editing === p.id ? (
            <form className="pin-edit" onSubmit={async (e) => {
              e.preventDefault();
              try {
                await put(`/v1/artifacts/${p.id}/pin`, { title, title_color: colour });
                setEditing(undefined);
                await reread();
              } catch (err) {
                setProblems(problemsOf(err, ['title', 'title_color']));
              }
            }}>
              <Field label="Label" name="title" problems={problems}>
                <input value={title} maxLength={255} onChange={(e) => setTitle(e.target.value)} autoFocus />
              </Field>
              <Field label="Colour" name="title_color" problems={problems}>
                <select value={colour} onChange={(e) => setColour(e.target.value)}>
                  <option value="">None</option>
                  {colours.map((c) => <option key={c} value={c}>{c}</option>)}
                </select>
              </Field>
              <FormProblem problems={problems} />
              <button type="submit" className="primary">Save</button>
              <button type="button" onClick={() => setEditing(undefined)}>Cancel</button>
            </form>
          ) : (
            <>
              <Link to={`/apps/${p.id}`} className={p.title_color ? `colour-${p.title_color}` : ''}>
                <AppIcon icon={p.icon} size={20} />
                <span className="title">{p.title || p.name}</span>
              </Link>
              <span className="row-actions">
                <button className="link" aria-label={`Change the pin of ${p.title || p.name}`} onClick={() => {
                  setTitle(p.title ?? '');
                  setColour(p.title_color ?? '');
                  setProblems(undefined);
                  setEditing(p.id);
                }}>Edit</button>
                <button className="link" aria-label={`Unpin ${p.title || p.name}`} onClick={async () => {
                  await api('DELETE', `/v1/artifacts/${p.id}/pin`).catch(() => undefined);
                  await reread();
                }}>Unpin</button>
              </span>
            </>
          )}
        </li>
      ))}
    </ul>
  );
}

interface Options {
  available: boolean;
  reason?: string;
  databases: { key: string; name: string; summary: string; ready: boolean; reason?: string }[];
  looks: { key: string; name: string; summary: string; preview?: string }[];
  tools: { id: number; name: string; title: string; description: string }[];
  sample?: string;
}

// Making an app: the idea, the plan the model writes for it (streamed as
// it is written, then the person's to change), then the app, whose
// development conversation opens.
function MakeApp({ onClose }: { onClose: () => void }) {
  const navigate = useNavigate();
  const queries = useQueryClient();
  const options = useQuery({ queryKey: ['app-options'], queryFn: () => get<Options>('/v1/artifacts/options') });
  const [idea, setIdea] = useState({ name: '', description: '', database: '', look: '', tools: [] as number[] });
  const [plan, setPlan] = useState<string>();
  const [narration, setNarration] = useState('');
  const [writing, setWriting] = useState(false);
  const [problems, setProblems] = useState<Problems>();
  const o = options.data;
  useEffect(() => {
    if (!o) return;
    setIdea((i) => ({ ...i, database: i.database || o.databases.find((d) => d.ready)?.key || '', look: i.look || o.looks[0]?.key || '' }));
  }, [o]);
  if (!o) return <div className="panel">Loading…</div>;
  if (!o.available) return <div className="panel"><p>{o.reason}</p><button onClick={onClose}>Close</button></div>;
  const keys = ['name', 'description', 'database', 'look', 'tools', 'plan'];
  const writePlan = async (e: React.FormEvent) => {
    e.preventDefault();
    setProblems(undefined);
    setWriting(true);
    setNarration('');
    try {
      const res = await raw('/v1/artifacts/plan', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(idea) });
      let written = '';
      const parser = createParser({
        onEvent(ev) {
          const f = JSON.parse(ev.data) as { type: string; text?: string; plan?: string; message?: string };
          if (f.type === 'narration') setNarration((n) => n + (f.text ?? ''));
          if (f.type === 'done') written = f.plan ?? '';
          if (f.type === 'error') setProblems({ form: f.message ?? 'The plan could not be written.', fields: {} });
        },
      });
      const reader = res.body!.getReader();
      const text = new TextDecoder();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        parser.feed(text.decode(value, { stream: true }));
      }
      if (written) setPlan(written);
    } catch (err) {
      setProblems(problemsOf(err, keys));
    } finally {
      setWriting(false);
    }
  };
  const make = async (e: React.FormEvent) => {
    e.preventDefault();
    setProblems(undefined);
    try {
      const made = await post<{ id: string; chat_id?: string }>('/v1/artifacts', { ...idea, plan });
      await queries.invalidateQueries({ queryKey: ['apps'] });
      await queries.invalidateQueries({ queryKey: ['chats'] });
      navigate(made.chat_id ? `/c/${made.chat_id}` : '/apps');
    } catch (err) {
      setProblems(problemsOf(err, keys));
    }
  };
  const set = (k: keyof typeof idea) => (e: React.ChangeEvent<HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement>) =>
    setIdea((i) => ({ ...i, [k]: e.target.value }));
  return (
    <form className="panel make-app" aria-label="Make an app" onSubmit={plan === undefined ? writePlan : make}>
      <h2>Make an app</h2>
      <Field label="Name" name="name" problems={problems}>
        <input value={idea.name} maxLength={120} onChange={set('name')} required autoFocus />
      </Field>
      <Field label="What it is for" name="description" problems={problems}>
        <textarea value={idea.description} rows={3} onChange={set('description')} required />
      </Field>
      <Field label="Where it keeps its records" name="database" problems={problems}>
        <select value={idea.database} onChange={set('database')}>
          {o.databases.map((d) => <option key={d.key} value={d.key} disabled={!d.ready}>{d.name}{d.ready ? '' : ` (${d.reason})`}</option>)}
        </select>
      </Field>
      <Field label="Look" name="look" problems={problems}>
        <select value={idea.look} onChange={set('look')}>
          {o.looks.map((l) => <option key={l.key} value={l.key}>{l.name}: {l.summary}</option>)}
        </select>
      </Field>
      {o.sample && <p className="hint"><a href={o.sample} target="_blank" rel="noreferrer">See a sample app</a></p>}
      {o.tools.length > 0 && (
        <fieldset className="field" data-field="tools">
          <legend className="label">Tools the app may use</legend>
          {o.tools.map((t) => (
            <label key={t.id} className="check">
              <input type="checkbox" checked={idea.tools.includes(t.id)}
                onChange={(e) => setIdea((i) => ({ ...i, tools: e.target.checked ? [...i.tools, t.id] : i.tools.filter((x) => x !== t.id) }))} />
              {t.title || t.name}
            </label>
          ))}
          {problems?.fields.tools && <span className="problem">{problems.fields.tools}</span>}
        </fieldset>
      )}
      {writing && <p className="hint" role="status">{narration || 'Writing the plan…'}</p>}
      {plan !== undefined && (
        <Field label="The plan (yours to change)" name="plan" problems={problems}>
          <textarea value={plan} rows={12} maxLength={20000} onChange={(e) => setPlan(e.target.value)} />
        </Field>
      )}
      <FormProblem problems={problems} />
      <div className="row">
        <button type="submit" className="primary" disabled={writing}>{plan === undefined ? 'Write the plan' : 'Make the app'}</button>
        <button type="button" onClick={onClose}>Cancel</button>
      </div>
    </form>
  );
}

// Beside a development conversation: the app as it is being made, drawn
// again when the agent changes it, with publishing and the versions.
export function AppPreview({ appId, hub }: { appId: string; hub: Hub }) {
  const queries = useQueryClient();
  const app = useQuery({ queryKey: ['app', appId], queryFn: () => get<AppBody>(`/v1/artifacts/${appId}`) });
  const [address, setAddress] = useState<string>();
  const [reload, setReload] = useState(0);
  // The screen the agent last looked at (the app's own address after "#").
  const [screen, setScreen] = useState('');
  const [problem, setProblem] = useState<string>();
  const [publishing, setPublishing] = useState<{ number?: number; cannot?: string }>();
  const [words, setWords] = useState('');
  const [said, setSaid] = useState<string>();
  const running = app.data?.dev?.status === 'running';
  useEffect(() => {
    if (!running || address) return;
    post<{ address: string }>(`/v1/artifacts/${appId}/develop/open`).then((o) => setAddress(o.address), (err) => setProblem(sentence(err)));
  }, [appId, running, address]);
  useEffect(
    () =>
      hub.on('app', (p) => {
        if (p.id !== appId) return;
        if (p.changed) setReload((n) => n + 1);
        if (typeof p.screen === 'string') setScreen(p.screen);
        void queries.invalidateQueries({ queryKey: ['app', appId] });
      }),
    [hub, appId, queries],
  );
  const offer = async () => {
    setProblem(undefined);
    try {
      setPublishing(await get<{ number?: number; cannot?: string }>(`/v1/artifacts/${appId}/publish`));
    } catch (err) {
      setProblem(sentence(err));
    }
  };
  const publish = async (e: React.FormEvent) => {
    e.preventDefault();
    try {
      const done = await post<{ published: number }>(`/v1/artifacts/${appId}/publish`, { words });
      setPublishing(undefined);
      setWords('');
      setSaid(`Version ${done.published} is published.`);
      await queries.invalidateQueries({ queryKey: ['app', appId] });
      await queries.invalidateQueries({ queryKey: ['apps'] });
      // The versions, open or not, now hold the one just published.
      await queries.invalidateQueries({ queryKey: ['app-versions', appId] });
    } catch (err) {
      setProblem(sentence(err));
    }
  };
  const dev = app.data?.dev;
  return (
    <aside className="preview" aria-label="The app being made">
      <header className="preview-head">
        <strong>{app.data?.name}</strong>
        <span className="hint" data-dev={dev?.status}>{dev ? (dev.status === 'running' ? 'Running' : dev.step || dev.status) : ''}</span>
        {app.data?.published ? <span className="hint">Version {app.data.published} published</span> : null}
        {app.data?.mine && <button className="link" onClick={() => void offer()}>Publish</button>}
      </header>
      {dev?.problem && <p className="problem">{dev.problem}</p>}
      {problem && <p className="problem" role="alert">{problem}</p>}
      {said && <p className="hint" role="status">{said}</p>}
      {publishing && (
        <form className="publish" onSubmit={publish} aria-label="Publish">
          {publishing.cannot ? (
            <p className="problem">{publishing.cannot}</p>
          ) : (
            <>
              <p>People the app is given to will use version {publishing.number}.</p>
              <label>What changed<textarea value={words} rows={2} maxLength={2000} onChange={(e) => setWords(e.target.value)} /></label>
              <button type="submit" className="primary">Publish version {publishing.number}</button>
            </>
          )}
          <button type="button" onClick={() => setPublishing(undefined)}>Cancel</button>
        </form>
      )}
      <details className="app-more" onToggle={(e) => (e.currentTarget as HTMLDetailsElement).open && void queries.invalidateQueries({ queryKey: ['app-versions', appId] })}>
        <summary>Versions and conversations</summary>
        <Versions appId={appId} />
        <DevConversations appId={appId} />
      </details>
      {address ? <iframe key={reload} className="app-frame" title={`Preview of ${app.data?.name ?? 'the app'}`} src={screen ? `${address}#${screen}` : address} /> : <p className="hint">The app is starting…</p>}
    </aside>
  );
}

// The app's versions, the one in use marked; going back makes an earlier
// one the app again.
function Versions({ appId }: { appId: string }) {
  const queries = useQueryClient();
  const versions = useQuery({
    queryKey: ['app-versions', appId],
    queryFn: () => get<{ versions: Version[] }>(`/v1/artifacts/${appId}/versions`),
  });
  const [problem, setProblem] = useState<string>();
  const [said, setSaid] = useState<string>();
  const back = async (number: number) => {
    setProblem(undefined);
    setSaid(undefined);
    try {
      const app = await post<{ published?: number }>(`/v1/artifacts/${appId}/back`, { number });
      // What people use does not change until the next publish: say so, or
      // going back looks as if it did nothing (or too much).
      setSaid(
        `The app in development is version ${number} again.` +
          (app.published ? ` People keep using version ${app.published} until the next publish.` : ''),
      );
      await queries.invalidateQueries({ queryKey: ['app-versions', appId] });
      await queries.invalidateQueries({ queryKey: ['app', appId] });
    } catch (err) {
      setProblem(sentence(err));
    }
  };
  const list = versions.data?.versions ?? [];
  return (
    <section aria-label="Versions">
      <h3>Versions</h3>
      {versions.data && list.length === 0 && <p className="hint">No versions yet.</p>}
      <ol className="versions">
        {list.map((v) => (
          <li key={v.number} data-version={v.number}>
            <strong>Version {v.number}</strong>
            {v.in_use && <em> in use</em>}
            {v.latest && <em> latest</em>}
            {v.published_at && <span className="hint"> · published {new Date(v.published_at).toLocaleString()}{v.published_by ? ` by ${v.published_by}` : ''}</span>}
            {(v.words || v.note) && <p>{v.words || v.note}</p>}
            {v.cannot ? <p className="hint">{v.cannot}</p> : !v.latest && <button className="link" onClick={() => void back(v.number)}>Go back to this version</button>}
          </li>
        ))}
      </ol>
      {said && <p className="ok" role="status">{said}</p>}
      {problem && <p className="problem" role="alert">{problem}</p>}
    </section>
  );
}

// The conversations the app was developed in: the current one marked, an
// earlier one continued, or a fresh one started.
function DevConversations({ appId }: { appId: string }) {
  const navigate = useNavigate();
  const queries = useQueryClient();
  const list = useQuery({
    queryKey: ['app-conversations', appId],
    queryFn: () => get<{ conversations: { chat_id: string; title: string | null; at: string; current: boolean; working: boolean }[] }>(
      `/v1/artifacts/${appId}/conversations?mode=develop`,
    ),
  });
  const [problem, setProblem] = useState<string>();
  const go = async (path: string) => {
    setProblem(undefined);
    try {
      const app = await post<AppBody>(path);
      await queries.invalidateQueries({ queryKey: ['app-conversations', appId] });
      await queries.invalidateQueries({ queryKey: ['chats'] });
      if (app.chat_id) navigate(`/c/${app.chat_id}`);
    } catch (err) {
      setProblem(sentence(err));
    }
  };
  return (
    <section aria-label="Development conversations">
      <h3>Conversations</h3>
      <ul className="plain">
        {(list.data?.conversations ?? []).map((c) => (
          <li key={c.chat_id}>
            {c.title || 'New chat'} <span className="hint">{new Date(c.at).toLocaleString()}</span>
            {c.current ? <em> current</em> : <button className="link" onClick={() => void go(`/v1/artifacts/${appId}/conversations/${c.chat_id}/continue`)}>Continue this one</button>}
          </li>
        ))}
      </ul>
      <button onClick={() => void go(`/v1/artifacts/${appId}/conversations`)}>Start a fresh conversation</button>
      {problem && <p className="problem" role="alert">{problem}</p>}
    </section>
  );
}

// The person's earlier conversations about an app, newest first.
function UseConversations({ appId }: { appId: string }) {
  const navigate = useNavigate();
  const list = useQuery({
    queryKey: ['app-conversations-use', appId],
    queryFn: () => get<{ conversations: { chat_id: string; title: string | null; at: string }[] }>(
      `/v1/artifacts/${appId}/conversations?mode=use`,
    ),
  });
  const talks = list.data?.conversations ?? [];
  if (!talks.length) return null;
  return (
    <select aria-label="Earlier conversations about it" value="" className="use-talks"
      onChange={(e) => e.target.value && navigate(`/c/${e.target.value}`)}>
      <option value="">Earlier conversations ({talks.length})</option>
      {talks.map((c) => (
        <option key={c.chat_id} value={c.chat_id}>{c.title || 'New chat'} · {new Date(c.at).toLocaleDateString()}</option>
      ))}
    </select>
  );
}
