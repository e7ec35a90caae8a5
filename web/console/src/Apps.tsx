// Apps in the console, where this server runs apps: every app of the
// workspace with its owner, engine, state, icon and reach; the workspace's
// app settings; per app who may use it, which tools it may call, its name,
// icon and data access, its versions with publishing and going back (for
// its owner), and its removal. Hub "app" messages read the list again.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { createElement, useEffect, useState } from 'react';
import { api, get, post, put } from '../../shared/api';
import type { AppVersion as Version } from '../../shared/appversions';
import { FormProblem, problemsOf, type Problems } from '../../shared/fields';
import { Actions, DeleteButton, Screen, SelectInput, Table, TextInput, TickList, useConsole, useForm, when } from './ui';

interface Shape {
  kind: string;
  d?: string;
  points?: string;
  num?: Record<string, number>;
  fill?: boolean;
}
interface Icon {
  glyph: Shape[] | null;
  tone: string;
  image?: string;
}
interface Policy {
  table_mode?: string;
  tables?: string;
  field_mode?: string;
  fields?: string;
}
interface ManagedApp {
  id: string;
  name: string;
  owner: string;
  database: { key: string; name: string };
  look: { key: string; name: string };
  status: string;
  icon: Icon;
  people: string[];
  groups: string[];
  tools: string[];
  starts_with_kuv: boolean;
  data_access: string;
  data_policy: Policy;
  data_call_routines: boolean;
}
interface Settings {
  allow_mariadb: boolean;
  allow_postgres: boolean;
  allow_sqlite: boolean;
  allow_ask: boolean;
}
const tones = ['red', 'orange', 'amber', 'yellow', 'lime', 'green', 'emerald', 'teal', 'cyan', 'sky', 'blue', 'indigo', 'violet', 'purple', 'fuchsia', 'pink', 'rose', 'gray'];
const toneColour: Record<string, string> = {
  red: '#dc2626', orange: '#ea580c', amber: '#d97706', yellow: '#ca8a04', lime: '#65a30d', green: '#16a34a',
  emerald: '#059669', teal: '#0d9488', cyan: '#0891b2', sky: '#0284c7', blue: '#2563eb', indigo: '#4f46e5',
  violet: '#7c3aed', purple: '#9333ea', fuchsia: '#c026d3', pink: '#db2777', rose: '#e11d48', gray: '#4b5563',
};

// The icon as the chat page shows it: the picture, else the glyph drawn in
// white on the tone, else the name's first letter.
export function AppIcon({ icon, name, size = 32 }: { icon: Icon; name: string; size?: number }) {
  if (icon.image) return <img src={icon.image} width={size} height={size} alt="" className="app-icon" />;
  const bg = toneColour[icon.tone] ?? toneColour.gray;
  return (
    <svg viewBox="0 0 24 24" width={size} height={size} className="app-icon" aria-hidden="true">
      <rect width="24" height="24" rx="6" fill={bg} />
      {icon.glyph ? (
        <g transform="translate(4 4) scale(0.6667)" fill="none" stroke="#fff" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round">
          {icon.glyph.map((s, i) => createElement(s.kind, { key: i, d: s.d, points: s.points, ...(s.num ?? {}), ...(s.fill ? { fill: '#fff' } : {}) }))}
        </g>
      ) : (
        <text x="12" y="16.5" textAnchor="middle" fontSize="13" fill="#fff" fontFamily="sans-serif">
          {(name.trim()[0] ?? '?').toUpperCase()}
        </text>
      )}
    </svg>
  );
}

export function AppsScreen() {
  const { say, hub } = useConsole();
  const queries = useQueryClient();
  const list = useQuery({ queryKey: ['apps'], queryFn: () => get<{ apps: ManagedApp[]; settings: Settings }>('/v1/apps') });
  const [open, setOpen] = useState<string | null>(null);
  // A published app changing version or state says so on the hub: the
  // list and the open app's versions are read again.
  useEffect(
    () =>
      hub.on('app', () => {
        void queries.invalidateQueries({ queryKey: ['apps'] });
        void queries.invalidateQueries({ queryKey: ['app-versions'] });
        void queries.invalidateQueries({ queryKey: ['app-offer'] });
      }),
    [hub],
  );
  useEffect(() => {
    const off = hub.onReconnect(() => void queries.invalidateQueries({ queryKey: ['apps'] }));
    return () => void off();
  }, [hub]);
  const shown = list.data?.apps.find((a) => a.id === open);
  return (
    <Screen title="Apps">
      <Table
        label="Apps"
        rows={list.data?.apps}
        rowKey={(a) => a.id}
        columns={[
          { label: 'App', value: (a) => a.name, render: (a) => <span className="app-name"><AppIcon icon={a.icon} name={a.name} size={24} /> {a.name}</span> },
          { label: 'Owner', value: (a) => a.owner },
          { label: 'Engine', value: (a) => `${a.database.name} · ${a.look.name}` },
          { label: 'Published', value: (a) => a.status || 'not published' },
          { label: 'Given to', value: (a) => [...a.people, ...a.groups].join(', ') || 'its owner only' },
          { label: 'Tools', value: (a) => a.tools.join(', ') },
          { label: 'Data', value: (a) => a.data_access },
        ]}
        empty={<p>No app yet. People make apps on the chat page, under Apps.</p>}
        actions={(a) => (
          <>
            <button className="link" onClick={() => setOpen(open === a.id ? null : a.id)}>
              Open
            </button>
            <DeleteButton
              what={a.name}
              warning="Its records and versions go with it."
              onDelete={async () => {
                await api('DELETE', `/v1/apps/${a.id}`);
                say(`The app ${a.name} was deleted.`);
                if (open === a.id) setOpen(null);
                await queries.invalidateQueries({ queryKey: ['apps'] });
              }}
            />
          </>
        )}
      />
      {shown && <AppDetail key={shown.id} app={shown} />}
      {list.data && <SettingsForm settings={list.data.settings} />}
    </Screen>
  );
}

function SettingsForm({ settings }: { settings: Settings }) {
  const { say } = useConsole();
  const queries = useQueryClient();
  const f = useForm<Settings & Record<string, unknown>>({ ...settings });
  const tick = (key: keyof Settings, label: string) => (
    <label className="tick">
      <input type="checkbox" checked={!!f.v[key]} onChange={(e) => f.set(key)(e.target.checked)} />
      <span>{label}</span>
    </label>
  );
  return (
    <form
      noValidate
      className="panel"
      aria-label="App settings"
      onSubmit={(e) => {
        e.preventDefault();
        void f.run(['allow_mariadb', 'allow_postgres', 'allow_sqlite', 'allow_ask'], async () => {
          await put('/v1/apps/settings', f.v);
          say('The app settings were saved.');
          await queries.invalidateQueries({ queryKey: ['apps'] });
        });
      }}
    >
      <h2>App settings of this workspace</h2>
      <fieldset className="ticks">
        <legend>Databases new apps may keep their records in</legend>
        {tick('allow_sqlite', 'SQLite')}
        {tick('allow_mariadb', 'MariaDB')}
        {tick('allow_postgres', 'PostgreSQL')}
        {f.problems?.fields.allow_mariadb && (
          <span className="problem" role="alert" data-field="allow_mariadb">
            {f.problems.fields.allow_mariadb}
          </span>
        )}
      </fieldset>
      {tick('allow_ask', 'Apps may ask the assistant')}
      <Actions busy={f.busy} label="Save the settings" problems={f.problems} />
    </form>
  );
}

function AppDetail({ app }: { app: ManagedApp }) {
  return (
    <section className="panel wide" aria-label={`The app ${app.name}`}>
      <h2 className="app-name">
        <AppIcon icon={app.icon} name={app.name} /> {app.name}
      </h2>
      <p className="hint">
        Made by {app.owner} with {app.database.name}, looking {app.look.name}. {app.status ? `Published: ${app.status}.` : 'Not published yet.'}
      </p>
      <ChangeForm app={app} />
      <AccessForm app={app} />
      <ToolsForm app={app} />
      <Versions app={app} />
    </section>
  );
}

function ChangeForm({ app }: { app: ManagedApp }) {
  const { say } = useConsole();
  const queries = useQueryClient();
  const f = useForm({
    name: app.name,
    icon: app.icon.image ? 'image' : app.icon.glyph ? 'drawn' : 'initial',
    tone: app.icon.tone,
    symbol: '',
    image: '',
    starts_with_kuv: app.starts_with_kuv,
    data_access: app.data_access,
    table_mode: app.data_policy.table_mode ?? '',
    tables: app.data_policy.tables ?? '',
    field_mode: app.data_policy.field_mode ?? '',
    fields: app.data_policy.fields ?? '',
    data_call_routines: app.data_call_routines,
  });
  const keys = ['name', 'tone', 'icon', 'symbol', 'image', 'starts_with_kuv', 'data_access', 'data_policy', 'data_policy.table_mode', 'data_policy.tables', 'data_policy.field_mode', 'data_policy.fields', 'data_call_routines'];
  const picture = (file?: File) => {
    if (!file) return;
    const reader = new FileReader();
    reader.onload = () => f.set('image')(String(reader.result));
    reader.readAsDataURL(file);
  };
  const save = (e: React.FormEvent) => {
    e.preventDefault();
    void f.run(keys, async () => {
      const policy: Policy = {};
      for (const k of ['table_mode', 'tables', 'field_mode', 'fields'] as const) if (f.v[k]) policy[k] = f.v[k];
      const body: Record<string, unknown> = {
        name: f.v.name,
        icon: f.v.icon,
        tone: f.v.tone,
        starts_with_kuv: f.v.starts_with_kuv,
        data_access: f.v.data_access,
        data_policy: policy,
        data_call_routines: f.v.data_call_routines,
      };
      if (f.v.icon === 'symbol') body.symbol = f.v.symbol;
      if (f.v.icon === 'image') body.image = f.v.image;
      await put(`/v1/apps/${app.id}`, body);
      say(`The app ${f.v.name} was saved.`);
      await queries.invalidateQueries({ queryKey: ['apps'] });
    });
  };
  return (
    <form noValidate onSubmit={save} aria-label={`Change ${app.name}`}>
      <h3>Name, icon and data</h3>
      <TextInput label="Name" name="name" value={f.v.name} onChange={f.set('name')} problems={f.problems} maxLength={120} />
      <div className="grid6">
        <SelectInput
          label="Icon"
          name="icon"
          value={f.v.icon}
          onChange={f.set('icon')}
          options={[
            { value: 'drawn', label: 'As drawn by the assistant' },
            { value: 'symbol', label: 'A symbol (SVG)' },
            { value: 'initial', label: 'The first letter' },
            { value: 'image', label: 'A picture (PNG)' },
          ]}
          problems={f.problems}
        />
        <SelectInput label="Colour" name="tone" value={f.v.tone} onChange={f.set('tone')} options={tones.map((t) => ({ value: t, label: t }))} problems={f.problems} />
      </div>
      {f.v.icon === 'symbol' && (
        <TextInput label="Symbol" name="symbol" multiline value={f.v.symbol} onChange={f.set('symbol')} problems={f.problems} hint="An SVG on the 24 by 24 grid, drawn in lines." placeholder='<svg viewBox="0 0 24 24"><path d="M4 12h16"/></svg>' />
      )}
      {f.v.icon === 'image' && (
        <label className="field upload">
          <span>Picture (256 by 256 pixels)</span>
          <input type="file" accept="image/png" onChange={(e) => picture(e.target.files?.[0])} />
          {f.problems?.fields.image && (
            <span className="problem" role="alert" data-field="image">
              {f.problems.fields.image}
            </span>
          )}
        </label>
      )}
      <label className="tick">
        <input type="checkbox" checked={f.v.starts_with_kuv} onChange={(e) => f.set('starts_with_kuv')(e.target.checked)} />
        <span>Starts with the server</span>
      </label>
      <SelectInput
        label="What the assistant may do with its records"
        name="data_access"
        value={f.v.data_access}
        onChange={f.set('data_access')}
        options={[
          { value: 'records', label: 'Read and change records' },
          { value: 'read', label: 'Only read records' },
          { value: 'none', label: 'Nothing' },
        ]}
        problems={f.problems}
      />
      {f.v.data_access !== 'none' && (
        <div className="grid6">
          <SelectInput label="Tables" name="data_policy.table_mode" value={f.v.table_mode} onChange={f.set('table_mode')} blank="Every table" options={[{ value: 'allow', label: 'Only these' }, { value: 'deny', label: 'All but these' }]} problems={f.problems} />
          <TextInput label="Table names" name="data_policy.tables" value={f.v.tables} onChange={f.set('tables')} problems={f.problems} hint="Separated by commas." />
          <SelectInput label="Fields" name="data_policy.field_mode" value={f.v.field_mode} onChange={f.set('field_mode')} blank="Every field" options={[{ value: 'allow', label: 'Only these' }, { value: 'deny', label: 'All but these' }]} problems={f.problems} />
          <TextInput label="Field names" name="data_policy.fields" value={f.v.fields} onChange={f.set('fields')} problems={f.problems} hint="table.field, separated by commas." />
        </div>
      )}
      <label className="tick">
        <input type="checkbox" checked={f.v.data_call_routines} onChange={(e) => f.set('data_call_routines')(e.target.checked)} />
        <span>May call the database's routines</span>
      </label>
      <Actions busy={f.busy} label="Save the app" problems={f.problems} />
    </form>
  );
}

function AccessForm({ app }: { app: ManagedApp }) {
  const { say } = useConsole();
  const queries = useQueryClient();
  const form = useQuery({
    queryKey: ['app-access', app.id],
    queryFn: () => get<{ owner: string; users: number[]; groups: number[]; people: { id: number; name: string; email: string }[]; teams: { id: number; name: string }[] }>(`/v1/apps/${app.id}/access`),
  });
  const [users, setUsers] = useState<number[] | null>(null);
  const [groups, setGroups] = useState<number[] | null>(null);
  const [problems, setProblems] = useState<Problems>();
  if (!form.data) return null;
  const u = users ?? form.data.users;
  const g = groups ?? form.data.groups;
  return (
    <form
      noValidate
      aria-label={`Who uses ${app.name}`}
      onSubmit={(e) => {
        e.preventDefault();
        setProblems(undefined);
        put(`/v1/apps/${app.id}/access`, { users: u, groups: g }).then(
          async () => {
            say(`Who may use ${app.name} was saved.`);
            await queries.invalidateQueries({ queryKey: ['apps'] });
            await form.refetch();
          },
          (err) => setProblems(problemsOf(err, ['users', 'groups'])),
        );
      }}
    >
      <h3>Who may use it</h3>
      <p className="hint">{form.data.owner} owns it and always may.</p>
      <TickList label="People" name="users" value={u} onChange={setUsers} options={form.data.people.map((p) => ({ value: p.id, label: p.name || p.email, hint: p.email }))} problems={problems} />
      <TickList label="Groups" name="groups" value={g} onChange={setGroups} options={form.data.teams.map((t) => ({ value: t.id, label: t.name }))} problems={problems} />
      <FormProblem problems={problems} />
      <p className="form-actions">
        <button type="submit">Save who may use it</button>
      </p>
    </form>
  );
}

function ToolsForm({ app }: { app: ManagedApp }) {
  const { say } = useConsole();
  const queries = useQueryClient();
  const form = useQuery({
    queryKey: ['app-tools', app.id],
    queryFn: () => get<{ tools: number[]; choices: { id: number; name: string; title: string; kind: string; description: string }[] }>(`/v1/apps/${app.id}/tools`),
  });
  const [tools, setTools] = useState<number[] | null>(null);
  const [problems, setProblems] = useState<Problems>();
  if (!form.data) return null;
  const t = tools ?? form.data.tools;
  return (
    <form
      noValidate
      aria-label={`Tools of ${app.name}`}
      onSubmit={(e) => {
        e.preventDefault();
        setProblems(undefined);
        put(`/v1/apps/${app.id}/tools`, { tools: t }).then(
          async () => {
            say(`The tools of ${app.name} were saved.`);
            await queries.invalidateQueries({ queryKey: ['apps'] });
          },
          (err) => setProblems(problemsOf(err, ['tools'])),
        );
      }}
    >
      <h3>Tools it may use</h3>
      <TickList label="Tools" name="tools" value={t} onChange={setTools} options={form.data.choices.map((c) => ({ value: c.id, label: c.title || c.name, hint: c.description }))} problems={problems} hint="The workspace's API and database tools." />
      <FormProblem problems={problems} />
      <p className="form-actions">
        <button type="submit">Save its tools</button>
      </p>
    </form>
  );
}

// Versions are the owner's: another manager is told so instead.
function Versions({ app }: { app: ManagedApp }) {
  const { say } = useConsole();
  const queries = useQueryClient();
  const versions = useQuery({ queryKey: ['app-versions', app.id], queryFn: () => get<{ versions: Version[] }>(`/v1/artifacts/${app.id}/versions`), retry: false });
  const offer = useQuery({ queryKey: ['app-offer', app.id], queryFn: () => get<{ number: number; published?: number; cannot?: string }>(`/v1/artifacts/${app.id}/publish`), retry: false });
  const [words, setWords] = useState('');
  const [busy, setBusy] = useState('');
  const [problem, setProblem] = useState('');
  if (versions.error || offer.error) return <p className="hint">Only its owner publishes it and goes back to earlier versions.</p>;
  const reread = async () => {
    await queries.invalidateQueries({ queryKey: ['app-versions', app.id] });
    await queries.invalidateQueries({ queryKey: ['app-offer', app.id] });
    await queries.invalidateQueries({ queryKey: ['apps'] });
  };
  const act = async (what: string, work: () => Promise<unknown>, done: string) => {
    setBusy(what);
    setProblem('');
    try {
      await work();
      say(done);
      setWords('');
    } catch (err) {
      setProblem(err instanceof Error ? err.message : String(err));
    } finally {
      setBusy('');
      await reread();
    }
  };
  const o = offer.data;
  return (
    <section aria-label={`Versions of ${app.name}`}>
      <h3>Versions</h3>
      <Table
        label={`Versions of ${app.name}`}
        rows={versions.data?.versions}
        rowKey={(v) => v.number}
        columns={[
          { label: 'Version', value: (v) => v.number },
          { label: 'In use', value: (v) => (v.in_use ? 'in use' : '') },
          { label: 'Published', value: (v) => v.published_at ?? '', render: (v) => (v.published_at ? `${when(v.published_at)}${v.published_by ? ` by ${v.published_by}` : ''}` : '') },
          { label: 'Words', value: (v) => v.words ?? v.note },
        ]}
        empty={<p>Not published yet.</p>}
        actions={(v) =>
          !v.in_use &&
          (v.cannot ? (
            <span className="hint">{v.cannot}</span>
          ) : (
            <button className="link" disabled={!!busy} title="Development goes back to this version; what people use changes once it is published" onClick={() => void act('back', () => post(`/v1/artifacts/${app.id}/back`, { number: v.number }), `The app ${app.name} in development is version ${v.number} again. Publish it to give that version to its people.`)}>
              Go back to it
            </button>
          ))
        }
      />
      {o && (
        <form
          noValidate
          aria-label={`Publish ${app.name}`}
          onSubmit={(e) => {
            e.preventDefault();
            void act('publish', () => post(`/v1/artifacts/${app.id}/publish`, { words }), `Version ${o.number} of ${app.name} was published.`);
          }}
        >
          {o.cannot ? (
            <p className="hint">{o.cannot}</p>
          ) : (
            <>
              <TextInput label={`What version ${o.number} brings`} name="words" multiline maxLength={2000} value={words} onChange={(v) => setWords(String(v ?? ''))} />
              <p className="form-actions">
                <button type="submit" className="primary" disabled={!!busy}>
                  {busy === 'publish' ? 'Publishing…' : `Publish version ${o.number}`}
                </button>
              </p>
            </>
          )}
        </form>
      )}
      {busy === 'back' && <p className="hint">Going back…</p>}
      {problem && (
        <p className="problem" role="alert">
          {problem}
        </p>
      )}
    </section>
  );
}
