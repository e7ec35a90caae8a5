// Inference machines of the whole installation: each probed as listed,
// added by a join token (shown once: the server keeps only a digest of it,
// and a new token replaces the earlier one) or by pinning the certificate
// its installer printed; a machine's models with their settings, shared
// with workspaces, and its downloads from the model library, followed
// until they finish.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { api, get, post, put } from '../../shared/api';
import { SettingsForm, sectionKeys, startValues, type FormField, type FormSection, type Values } from './SettingsForm';
import { Actions, DeleteButton, Screen, Table, TextInput, TickList, useCan, useConsole, useForm, when } from './ui';

interface Machine {
  id: number;
  node_id: string;
  name: string;
  base_url: string;
  version: string;
  reachable: boolean;
  problem?: string;
  info?: Record<string, unknown>;
  cert_expires_at?: string;
}
interface MachineModel {
  uid: string;
  repo?: string;
  name?: string;
  handle?: string;
  kind?: string;
  resident?: boolean;
  load_error?: string;
  workspaces: { workspace_id: number; name: string; model_id: number }[];
}
interface Pull {
  id: string;
  repo: string;
  revision?: string;
  state: string;
  bytes_done?: number;
  bytes_total?: number;
  files_done?: number;
  files_total?: number;
  error?: string;
  model_uid?: string;
}
interface Detail {
  machine: Machine & { models: MachineModel[]; pulls: Pull[] };
  workspaces: { id: number; name: string }[];
}
interface Hit {
  repo: string;
  name: string;
  kind: string;
  downloads: number;
  likes: number;
}
interface Verdict {
  ok: boolean;
  reason?: string;
}
interface Repo {
  repo: string;
  name: string;
  revision: string;
  kind: string;
  license?: string;
  gated: boolean;
  architecture?: string;
  files: { path: string; size: number }[];
  size_bytes: number;
  storage?: Verdict;
  memory?: Verdict;
  access?: Verdict;
  runtime?: Verdict;
  already_here?: string;
}

const finished = (p: Pull) => p.state === 'ready' || p.state === 'failed' || p.state === 'cancelled';

export function bytes(n = 0): string {
  const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
  let v = n;
  let i = 0;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    i++;
  }
  return i === 0 ? `${v} bytes` : `${v.toFixed(1)} ${units[i]}`;
}

// Work that may fail, and the sentence of its failure until the next try.
function useAttempt() {
  const [problem, setProblem] = useState('');
  const attempt = async (work: () => Promise<unknown>) => {
    setProblem('');
    try {
      await work();
      return true;
    } catch (err) {
      setProblem(err instanceof Error ? err.message : String(err));
      return false;
    }
  };
  const shown = problem ? (
    <p className="problem" role="alert">
      {problem}
    </p>
  ) : null;
  return { attempt, shown };
}

export function MachinesScreen() {
  const may = useCan();
  const { say, meta } = useConsole();
  const queries = useQueryClient();
  const machines = useQuery({ queryKey: ['nodes'], queryFn: () => get<{ nodes: Machine[] }>('/v1/nodes') });
  const [token, setToken] = useState('');
  const [adding, setAdding] = useState(false);
  const [open, setOpen] = useState<number | null>(null);
  const { attempt, shown } = useAttempt();
  const mint = () => attempt(async () => setToken((await post<{ token: string }>('/v1/nodes/join-token')).token));
  return (
    <Screen
      title={meta.single_machine ? 'This computer' : 'Machines'}
      tools={
        may('machines:create') &&
        !token &&
        !adding && (
          <span className="machine-tools">
            <button className="primary" onClick={() => void mint()}>
              Add a machine
            </button>
            <button onClick={() => setAdding(true)}>Add by certificate</button>
          </span>
        )
      }
    >
      {token && (
        <div className="panel" role="region" aria-label="Join token">
          <h2>Join token</h2>
          <p>
            Give this token to the inference installer on the new machine (<code>{`${location.origin}/inference/download/v1/install.sh`}</code>); the
            machine then appears here by itself. The token works for one hour.
          </p>
          <p>
            <input readOnly aria-label="The join token" value={token} onFocus={(e) => e.target.select()} />
          </p>
          <p className="callout">It is shown only this once: copy it now. A new token replaces this one.</p>
          <p className="form-actions">
            <button onClick={() => void navigator.clipboard?.writeText(token).then(() => say('The token was copied.'))}>Copy</button>
            <button onClick={() => setToken('')}>Done</button>
          </p>
        </div>
      )}
      {adding && <ByCertificate onDone={() => setAdding(false)} />}
      {shown}
      {open !== null && <MachineScreen key={open} id={open} onDone={() => setOpen(null)} />}
      <Table
        label="Machines"
        rows={machines.data?.nodes}
        rowKey={(m) => m.id}
        columns={[
          { label: 'Name', value: (m) => m.name },
          { label: 'Address', value: (m) => m.base_url },
          { label: 'State', value: (m) => (m.reachable ? 'answers' : m.problem || 'does not answer') },
          { label: 'Version', value: (m) => m.version },
          { label: 'Certificate until', value: (m) => m.cert_expires_at ?? '', render: (m) => when(m.cert_expires_at) },
        ]}
        empty={<p>No inference machine yet. “Add a machine” gives the token its installer asks for.</p>}
        actions={(m) => (
          <>
            <button className="link" onClick={() => setOpen(m.id)}>
              Open
            </button>
            {may('machines:delete') && (
              <DeleteButton
                what={m.name}
                verb="Forget"
                warning="Workspaces lose the models they use on it; the machine keeps its models."
                onDelete={async () => {
                  await api('DELETE', `/v1/nodes/${m.id}`);
                  say(`The machine ${m.name} was forgotten.`);
                  if (open === m.id) setOpen(null);
                  await queries.invalidateQueries({ queryKey: ['nodes'] });
                }}
              />
            )}
          </>
        )}
      />
      <LibraryCredential />
    </Screen>
  );
}

// A machine added by its own certificate: this server's certificate and a
// fresh machine key go to the machine's installer, which prints the
// machine's certificate to paste back. The key exists only in this screen
// until the machine is added.
function ByCertificate({ onDone }: { onDone: () => void }) {
  const { say } = useConsole();
  const queries = useQueryClient();
  const given = useQuery({ queryKey: ['node-certificate'], queryFn: () => get<{ certificate: string; key: string }>('/v1/nodes/certificate'), gcTime: 0, staleTime: Infinity });
  const f = useForm({ name: '', address: '', certificate: '' });
  const installer = `${location.origin}/inference/download/v1/install.sh`;
  const save = (e: React.FormEvent) => {
    e.preventDefault();
    void f.run(['name', 'address', 'certificate'], async () => {
      await post('/v1/nodes/by-certificate', { ...f.v, key: given.data!.key });
      say(`The machine ${f.v.name} was added.`);
      await queries.invalidateQueries({ queryKey: ['nodes'] });
      onDone();
    });
  };
  return (
    <form className="panel" noValidate onSubmit={save} aria-label="Add a machine by its certificate">
      <h2>Add a machine by its certificate</h2>
      {!given.data ? (
        <p className="hint">{given.error ? String((given.error as Error).message) : 'Loading…'}</p>
      ) : (
        <>
          <p>
            Run the installer (<code>{installer}</code>) on the machine and give it this server’s certificate and the machine key below. It prints the
            machine’s own certificate: paste that here with the address this server reaches the machine on.
          </p>
          <div className="field">
            <label className="label" htmlFor="server-certificate">
              This server’s certificate
            </label>
            <textarea id="server-certificate" readOnly rows={4} value={given.data.certificate} onFocus={(e) => e.target.select()} />
          </div>
          <div className="field">
            <label className="label" htmlFor="machine-key">
              The machine key
            </label>
            <input id="machine-key" readOnly value={given.data.key} onFocus={(e) => e.target.select()} />
          </div>
          <p className="callout">The key is kept only in this screen until the machine is added: closing it makes a new one.</p>
          <TextInput label="Name" name="name" value={f.v.name} onChange={f.set('name')} problems={f.problems} required />
          <TextInput label="Address" name="address" value={f.v.address} onChange={f.set('address')} problems={f.problems} hint="Its host and port, as this server reaches it." required />
          <TextInput label="The certificate the installer printed" name="certificate" multiline value={f.v.certificate} onChange={f.set('certificate')} problems={f.problems} required />
        </>
      )}
      <Actions busy={f.busy || !given.data} label="Add the machine" problems={f.problems} onCancel={onDone} />
    </form>
  );
}

function MachineScreen({ id, onDone }: { id: number; onDone: () => void }) {
  const may = useCan();
  const { say, me } = useConsole();
  const queries = useQueryClient();
  const key = ['node', id];
  const detail = useQuery({
    queryKey: key,
    queryFn: () => get<Detail>(`/v1/nodes/${id}`),
    gcTime: 0,
    // Downloads report their progress only when asked.
    refetchInterval: (q) => (q.state.data?.machine.pulls.some((p) => !finished(p)) ? 1500 : false),
  });
  const [sharing, setSharing] = useState<string | null>(null);
  const [setting, setSetting] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);
  const { attempt, shown } = useAttempt();
  const d = detail.data;
  if (!d) return <p className="hint">{detail.error ? String((detail.error as Error).message) : 'Loading…'}</p>;
  const m = d.machine;
  const reread = () => queries.invalidateQueries({ queryKey: key });
  const act = (work: () => Promise<unknown>, done: string) =>
    attempt(async () => {
      await work();
      say(done);
      await reread();
    });
  const here = (mm: MachineModel) => mm.workspaces.some((w) => w.workspace_id === me.workspace?.id);
  return (
    <section className="panel" aria-label={`The machine ${m.name}`}>
      <header className="screen-head">
        <h2>{m.name}</h2>
        <span className="machine-tools">
          {may('machines:edit') && !editing && <button onClick={() => setEditing(true)}>Change</button>}
          <button onClick={onDone}>Close</button>
        </span>
      </header>
      {editing && (
        <EditMachine
          machine={m}
          onDone={() => {
            setEditing(false);
            void reread();
            void queries.invalidateQueries({ queryKey: ['nodes'] });
          }}
        />
      )}
      <p className="hint">
        {m.reachable ? 'Answers' : m.problem || 'Does not answer'} · {m.base_url}
        {m.version ? ` · version ${m.version}` : ''}
        {m.cert_expires_at ? ` · certificate until ${when(m.cert_expires_at)}` : ''}
      </p>
      {m.info && (
        <details>
          <summary>What the machine reports</summary>
          <dl className="info">
            {Object.entries(m.info).map(([k, v]) => (
              <div key={k}>
                <dt>{k.replace(/_/g, ' ')}</dt>
                <dd>{typeof v === 'object' ? JSON.stringify(v) : String(v)}</dd>
              </div>
            ))}
          </dl>
        </details>
      )}
      {shown}
      <h3>Models</h3>
      <Table
        label={`Models on ${m.name}`}
        rows={m.models}
        rowKey={(mm) => mm.uid}
        columns={[
          { label: 'Model', value: (mm) => mm.name || mm.handle || mm.uid },
          { label: 'Kind', value: (mm) => mm.kind ?? '' },
          { label: 'Loaded', value: (mm) => (mm.resident ? 'yes' : mm.load_error ? `no: ${mm.load_error}` : 'no') },
          { label: 'Workspaces', value: (mm) => mm.workspaces.map((w) => w.name).join(', ') || 'none' },
        ]}
        empty={<p>No models on this machine yet. Find one in the library below and download it.</p>}
        actions={(mm) => (
          <>
            {may('models:create') && !here(mm) && (
              <button className="link" onClick={() => void act(() => post('/v1/models/local', { machine_id: m.id, uid: mm.uid }), `${mm.name || mm.uid} was given to this workspace.`)}>
                Use here
              </button>
            )}
            {may('machines:edit') && (
              <button className="link" onClick={() => setSharing(sharing === mm.uid ? null : mm.uid)}>
                Workspaces
              </button>
            )}
            <button className="link" onClick={() => setSetting(setting === mm.uid ? null : mm.uid)}>
              Settings
            </button>
            {may('machines:edit') &&
              (mm.resident ? (
                <button className="link" onClick={() => void act(() => post(`/v1/nodes/${m.id}/models/${encodeURIComponent(mm.uid)}/unload`), `${mm.name || mm.uid} was unloaded.`)}>
                  Unload
                </button>
              ) : (
                <button className="link" onClick={() => void act(() => post(`/v1/nodes/${m.id}/models/${encodeURIComponent(mm.uid)}/load`), `${mm.name || mm.uid} is being loaded; that can take a while.`)}>
                  Load
                </button>
              ))}
            {may('machines:delete') && (
              <DeleteButton
                what={mm.name || mm.uid}
                verb="Remove"
                warning="It is deleted from the machine, and every workspace loses it."
                onDelete={async () => {
                  await api('DELETE', `/v1/nodes/${m.id}/models/${encodeURIComponent(mm.uid)}`);
                  say(`${mm.name || mm.uid} was removed from ${m.name}.`);
                  await reread();
                }}
              />
            )}
          </>
        )}
      />
      {sharing && m.models.some((mm) => mm.uid === sharing) && (
        <ShareForm key={sharing} machine={m} model={m.models.find((mm) => mm.uid === sharing)!} workspaces={d.workspaces} onDone={() => { setSharing(null); void reread(); }} />
      )}
      {setting && m.models.some((mm) => mm.uid === setting) && (
        <ModelSettings key={setting} machine={m} model={m.models.find((mm) => mm.uid === setting)!} onDone={() => { setSetting(null); void reread(); }} />
      )}
      <h3>Downloads</h3>
      <Table
        label={`Downloads on ${m.name}`}
        rows={m.pulls}
        rowKey={(p) => p.id}
        columns={[
          { label: 'Repository', value: (p) => p.repo },
          { label: 'State', value: (p) => p.state, render: (p) => <span data-state={p.state}>{p.state}{p.error ? `: ${p.error}` : ''}</span> },
          {
            label: 'Progress',
            value: (p) => (p.bytes_total ? (p.bytes_done ?? 0) / p.bytes_total : 0),
            render: (p) => (
              <span className="progress">
                <progress max={p.bytes_total || 1} value={p.bytes_done ?? 0} aria-label={`Progress of ${p.repo}`} />{' '}
                {bytes(p.bytes_done)} of {bytes(p.bytes_total)}
                {p.files_total ? ` · ${p.files_done ?? 0} of ${p.files_total} files` : ''}
              </span>
            ),
          },
        ]}
        empty={<p>No downloads. Search the library below to start one.</p>}
        actions={(p) => (
          <>
            {may('machines:create') && !finished(p) && (
              <button className="link" onClick={() => void act(() => post(`/v1/nodes/${m.id}/pulls/${encodeURIComponent(p.id)}/cancel`), `The download of ${p.repo} was cancelled.`)}>
                Cancel
              </button>
            )}
            {may('machines:create') && (p.state === 'failed' || p.state === 'cancelled') && (
              <button className="link" onClick={() => void act(() => post(`/v1/nodes/${m.id}/pulls/${encodeURIComponent(p.id)}/resume`), `The download of ${p.repo} goes on.`)}>
                Resume
              </button>
            )}
            {may('machines:delete') && finished(p) && (
              <button className="link" onClick={() => void act(() => api('DELETE', `/v1/nodes/${m.id}/pulls/${encodeURIComponent(p.id)}`), `The download of ${p.repo} was cleared.`)}>
                Clear
              </button>
            )}
          </>
        )}
      />
      <Library machine={m} onStarted={() => void reread()} />
    </section>
  );
}

// A new name, address or pasted certificate for a machine; what is left
// blank stays as it is. The route names the machine by its own id.
function EditMachine({ machine, onDone }: { machine: Machine; onDone: () => void }) {
  const { say } = useConsole();
  const f = useForm({ name: machine.name, address: '', certificate: '' });
  const save = (e: React.FormEvent) => {
    e.preventDefault();
    void f.run(['name', 'address', 'certificate'], async () => {
      const saved = await put<Machine>(`/v1/nodes/${encodeURIComponent(machine.node_id)}`, f.v);
      say(`The machine ${saved.name} was saved.`);
      onDone();
    });
  };
  return (
    <form className="panel" noValidate onSubmit={save} aria-label={`Change ${machine.name}`}>
      <TextInput label="Name" name="name" value={f.v.name} onChange={f.set('name')} problems={f.problems} />
      <TextInput label="New address" name="address" value={f.v.address} onChange={f.set('address')} problems={f.problems} hint={`Now ${machine.base_url}. Leave empty to keep it.`} />
      <TextInput
        label="New certificate"
        name="certificate"
        multiline
        value={f.v.certificate}
        onChange={f.set('certificate')}
        problems={f.problems}
        hint="For a machine added by its certificate: paste the one its installer printed again. Leave empty to keep it."
      />
      <Actions busy={f.busy} label="Save the machine" problems={f.problems} onCancel={onDone} />
    </form>
  );
}

// A model's settings as the machine describes them. The machine's fields
// list their choices as plain words and hold every value as text.
function ModelSettings(props: { machine: Machine; model: MachineModel; onDone: () => void }) {
  const may = useCan();
  const { say } = useConsole();
  const path = `/v1/nodes/${props.machine.id}/models/${encodeURIComponent(props.model.uid)}`;
  const form = useQuery({
    queryKey: ['node-model-form', props.machine.id, props.model.uid],
    queryFn: () => get<{ sections: (Omit<FormSection, 'fields'> & { fields: (Omit<FormField, 'options'> & { options?: string[] })[] })[]; values: Values }>(`${path}/form`),
    gcTime: 0,
  });
  const sections: FormSection[] = (form.data?.sections ?? []).map((sec) => ({
    ...sec,
    fields: sec.fields.map((fd) => ({ ...fd, options: fd.options?.map((o) => ({ value: o, label: o })) })),
  }));
  const [values, setValues] = useState<Values>();
  const f = useForm({});
  const name = props.model.name || props.model.uid;
  if (!form.data) return <p className="hint">{form.error ? String((form.error as Error).message) : 'Loading…'}</p>;
  const shown = values ?? startValues(sections, form.data.values);
  const save = (e: React.FormEvent) => {
    e.preventDefault();
    void f.run(sectionKeys(sections, 'values.'), async () => {
      const sent = Object.fromEntries(Object.entries(shown).map(([k, v]) => [k, v === null || v === undefined ? '' : String(v)]));
      await put(`${path}/settings`, { values: sent });
      say(`The settings of ${name} were saved.`);
      props.onDone();
    });
  };
  return (
    <form className="panel" noValidate onSubmit={save} aria-label={`Settings of ${name}`}>
      <h3>Settings of {name}</h3>
      <fieldset className="plain" disabled={!may('machines:edit')}>
        <SettingsForm sections={sections} values={shown} onChange={setValues} problems={f.problems} prefix="values." />
      </fieldset>
      {may('machines:edit') ? <Actions busy={f.busy} label="Save the settings" problems={f.problems} onCancel={props.onDone} /> : <button type="button" onClick={props.onDone}>Close</button>}
    </form>
  );
}

// Exactly the ticked workspaces get the model; one left out loses it.
function ShareForm(props: { machine: Machine; model: MachineModel; workspaces: { id: number; name: string }[]; onDone: () => void }) {
  const { say, me } = useConsole();
  const f = useForm({ workspaces: props.model.workspaces.map((w) => w.workspace_id) });
  const name = props.model.name || props.model.uid;
  const save = (e: React.FormEvent) => {
    e.preventDefault();
    void f.run(['workspaces'], async () => {
      await put(`/v1/nodes/${props.machine.id}/models/${encodeURIComponent(props.model.uid)}/workspaces`, f.v);
      say(`The workspaces that use ${name} were saved.`);
      props.onDone();
    });
  };
  const losesHere = props.model.workspaces.some((w) => w.workspace_id === me.workspace?.id) && !f.v.workspaces.includes(me.workspace?.id ?? -1);
  return (
    <form className="panel" noValidate onSubmit={save} aria-label={`Workspaces that use ${name}`}>
      <TickList
        label={`Workspaces that use ${name}`}
        name="workspaces"
        hint="A workspace left unticked loses the model and every setting that names it."
        value={f.v.workspaces}
        onChange={f.set('workspaces')}
        options={props.workspaces.map((w) => ({ value: w.id, label: w.name }))}
        problems={f.problems}
      />
      {losesHere && <p className="callout">This workspace, the one you are working in, loses the model too.</p>}
      <Actions busy={f.busy} label="Save the workspaces" problems={f.problems} onCancel={props.onDone} />
    </form>
  );
}

// The model library as the machine sees it: search, describe a repository
// with the machine's verdicts, and download it.
function Library({ machine, onStarted }: { machine: Machine; onStarted: () => void }) {
  const may = useCan();
  const { say } = useConsole();
  const [words, setWords] = useState('');
  const [hits, setHits] = useState<Hit[]>();
  const [repo, setRepo] = useState<Repo>();
  const { attempt, shown } = useAttempt();
  const base = `/v1/nodes/${machine.id}`;
  const search = (e: React.FormEvent) => {
    e.preventDefault();
    void attempt(async () => {
      setRepo(undefined);
      setHits((await get<{ models: Hit[] }>(`${base}/library/search?q=${encodeURIComponent(words)}`)).models);
    });
  };
  const describe = (name: string) => attempt(async () => setRepo(await get<Repo>(`${base}/library/describe?repo=${encodeURIComponent(name)}`)));
  const download = (name: string) =>
    attempt(async () => {
      await post(`${base}/pulls`, { repo: name });
      say(`The download of ${name} started.`);
      onStarted();
    });
  return (
    <section aria-label="Model library">
      <h3>Model library</h3>
      <form className="search-line" role="search" aria-label="Search the library" onSubmit={search}>
        <input type="search" aria-label="Words to search for" value={words} onChange={(e) => setWords(e.target.value)} placeholder="Search the model library" />
        <button type="submit">Search</button>
      </form>
      {shown}
      {hits && (
        <Table
          label="Found in the library"
          rows={hits}
          rowKey={(h) => h.repo}
          columns={[
            { label: 'Repository', value: (h) => h.repo },
            { label: 'Name', value: (h) => h.name },
            { label: 'Kind', value: (h) => h.kind },
            { label: 'Downloads', value: (h) => h.downloads },
            { label: 'Likes', value: (h) => h.likes },
          ]}
          empty={<p>Nothing in the library matches. Try other words.</p>}
          actions={(h) => (
            <button className="link" onClick={() => void describe(h.repo)}>
              Describe
            </button>
          )}
        />
      )}
      {repo && (
        <div className="panel" role="region" aria-label={`About ${repo.repo}`}>
          <h4>
            {repo.name || repo.repo} <span className="hint">{repo.revision}</span>
          </h4>
          <p className="hint">
            {[repo.kind, repo.architecture, repo.license, repo.gated ? 'gated' : ''].filter(Boolean).join(' · ')} · {bytes(repo.size_bytes)} in {repo.files.length}{' '}
            {repo.files.length === 1 ? 'file' : 'files'}
          </p>
          <ul className="verdicts">
            {(['storage', 'memory', 'access', 'runtime'] as const).map((k) =>
              repo[k] ? (
                <li key={k} data-ok={repo[k]!.ok}>
                  {k[0].toUpperCase() + k.slice(1)}: {repo[k]!.ok ? 'fine' : repo[k]!.reason || 'not fine'}
                </li>
              ) : null,
            )}
          </ul>
          {repo.already_here && <p className="callout">The machine already holds this model ({repo.already_here}).</p>}
          {may('machines:create') && (
            <p className="form-actions">
              <button className="primary" onClick={() => void download(repo.repo)}>
                Download
              </button>
            </p>
          )}
        </div>
      )}
    </section>
  );
}

// The credential machines use for gated repositories of the model library:
// whether one is set, never the credential itself.
function LibraryCredential() {
  const may = useCan();
  const { say } = useConsole();
  const queries = useQueryClient();
  const stored = useQuery({
    queryKey: ['library-credential'],
    queryFn: () => get<{ configured: boolean; updated_by?: number; updated_at?: string }>('/v1/nodes/library-credential'),
  });
  const f = useForm({ token: '' });
  if (!stored.data) return null;
  const save = (e: React.FormEvent) => {
    e.preventDefault();
    void f.run(['token'], async () => {
      await put('/v1/nodes/library-credential', f.v);
      f.setV({ token: '' });
      say('The library credential was saved.');
      await queries.invalidateQueries({ queryKey: ['library-credential'] });
    });
  };
  return (
    <form className="panel" noValidate onSubmit={save} aria-label="Model library credential">
      <h2>Model library credential</h2>
      <p className="hint">
        {stored.data.configured ? `Set${stored.data.updated_at ? ` on ${when(stored.data.updated_at)}` : ''}; stored and never shown.` : 'None set: only open repositories can be downloaded.'}
      </p>
      {may('machines:edit') && (
        <>
          <TextInput label="Access token" name="token" type="password" value={f.v.token} onChange={f.set('token')} problems={f.problems} />
          <Actions busy={f.busy} label="Save the credential" problems={f.problems} />
          {stored.data.configured && (
            <DeleteButton
              what="the library credential"
              verb="Clear"
              onDelete={async () => {
                await api('DELETE', '/v1/nodes/library-credential');
                say('The library credential was cleared.');
                await queries.invalidateQueries({ queryKey: ['library-credential'] });
              }}
            />
          )}
        </>
      )}
    </form>
  );
}
