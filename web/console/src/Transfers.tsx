// Transfers: export a choice of this workspace's things as a file locked
// with a passphrase, import such a file (into this or another of the
// person's workspaces) after a preview that asks what to do with each
// thing that already exists there, and copy straight to another workspace
// the same way. Every import and copy ends with a line per thing.
import { useQuery } from '@tanstack/react-query';
import { useMemo, useState } from 'react';
import { post, raw } from '../../shared/api';
import { saveDownload } from '../../shared/download';
import { FormProblem, problemsOf, type Problems } from '../../shared/fields';
import { uploadForm } from '../../shared/upload';
import { Screen, Table, TextInput, useConsole } from './ui';

interface Item {
  name: string;
  label: string;
  needs: { kind: string; name: string }[];
  secrets?: boolean;
  cannot?: string;
}
type Catalogue = Record<string, Item[] | null>;
interface PreviewItem {
  kind: string;
  name: string;
  label: string;
  status: 'new' | 'exists' | 'blocked';
  reason?: string;
  notes?: string[];
}
interface Preview {
  secrets: boolean;
  items: PreviewItem[];
}
interface Result {
  kind: string;
  name: string;
  label: string;
  status: string;
  reason?: string;
}

// The catalogue's lists in the order people think of them, with the kind
// each list holds (needs name kinds, not lists).
const lists: { key: string; kind: string; label: string }[] = [
  { key: 'agents', kind: 'agent', label: 'Agents' },
  { key: 'tools', kind: 'tool', label: 'Tools' },
  { key: 'mcp_servers', kind: 'mcp', label: 'MCP servers' },
  { key: 'runbooks', kind: 'runbook', label: 'Runbooks' },
  { key: 'brains', kind: 'brain', label: 'Brains' },
  { key: 'skills', kind: 'skill', label: 'Skills' },
  { key: 'apps', kind: 'app', label: 'Apps' },
  { key: 'models', kind: 'model', label: 'Models' },
  { key: 'vendors', kind: 'vendor', label: 'Vendors' },
];
const kindWords: Record<string, string> = {
  agent: 'agent',
  tool: 'tool',
  mcp: 'MCP server',
  runbook: 'runbook',
  brain: 'brain',
  skill: 'skill',
  app: 'app',
  model: 'model',
  vendor: 'vendor',
};
const keyOf = (kind: string, name: string) => `${kind}:${name}`;

type Chosen = Record<string, string[]>;

export function TransfersScreen() {
  const [tab, setTab] = useState<'export' | 'import' | 'copy'>('export');
  const catalogue = useQuery({ queryKey: ['transfer'], queryFn: () => raw('/v1/transfer').then((r) => r.json() as Promise<Catalogue>) });
  return (
    <Screen title="Transfers">
      <p className="tabs" role="tablist" aria-label="Transfers">
        {(
          [
            ['export', 'Export'],
            ['import', 'Import'],
            ['copy', 'Copy to a workspace'],
          ] as const
        ).map(([key, label]) => (
          <button key={key} role="tab" aria-selected={tab === key} className={tab === key ? 'primary' : ''} onClick={() => setTab(key)}>
            {label}
          </button>
        ))}
      </p>
      {tab === 'export' && catalogue.data && <Export catalogue={catalogue.data} />}
      {tab === 'import' && <Import />}
      {tab === 'copy' && catalogue.data && <Copy catalogue={catalogue.data} />}
    </Screen>
  );
}

// The selection with everything each chosen item needs picked along, as
// the server will carry it.
function withNeeds(catalogue: Catalogue, chosen: Chosen) {
  const byKind = new Map<string, Map<string, Item>>();
  for (const l of lists) byKind.set(l.kind, new Map((catalogue[l.key] ?? []).map((i) => [i.name, i])));
  const along = new Set<string>();
  const walk = (kind: string, name: string) => {
    const item = byKind.get(kind)?.get(name);
    for (const n of item?.needs ?? []) {
      const k = keyOf(n.kind, n.name);
      if (along.has(k)) continue;
      along.add(k);
      walk(n.kind, n.name);
    }
  };
  for (const l of lists) for (const name of chosen[l.key] ?? []) walk(l.kind, name);
  return along;
}

// What to carry: per kind the person may view, its items to tick, with
// what each brings along and whether its secrets go too.
function Selection({ catalogue, chosen, onChange }: { catalogue: Catalogue; chosen: Chosen; onChange: (c: Chosen) => void }) {
  const along = useMemo(() => withNeeds(catalogue, chosen), [catalogue, chosen]);
  return (
    <div className="areas" role="group" aria-label="What goes">
      {lists.map((l) => {
        const items = catalogue[l.key];
        if (!items) return null;
        return (
          <fieldset key={l.key} className="ticks">
            <legend>{l.label}</legend>
            {items.length === 0 && <p className="hint">None here.</p>}
            {items.map((i) => {
              const ticked = (chosen[l.key] ?? []).includes(i.name);
              const comes = !ticked && along.has(keyOf(l.kind, i.name));
              return (
                <label key={i.name} className="tick">
                  <input
                    type="checkbox"
                    disabled={!!i.cannot}
                    checked={ticked || comes}
                    onChange={(e) => onChange({ ...chosen, [l.key]: e.target.checked ? [...(chosen[l.key] ?? []), i.name] : (chosen[l.key] ?? []).filter((n) => n !== i.name) })}
                  />
                  <span>{i.label || i.name}</span>
                  <span className="hint">
                    {i.cannot ?? [comes ? 'comes along' : '', i.secrets ? 'its secrets go with it' : '', i.needs.length ? `needs ${i.needs.map((n) => n.name).join(', ')}` : ''].filter(Boolean).join('; ')}
                  </span>
                </label>
              );
            })}
          </fieldset>
        );
      })}
    </div>
  );
}

function Export({ catalogue }: { catalogue: Catalogue }) {
  const { say } = useConsole();
  const [chosen, setChosen] = useState<Chosen>({});
  const [source, setSource] = useState(true);
  const [records, setRecords] = useState(false);
  const [passphrase, setPassphrase] = useState('');
  const [problems, setProblems] = useState<Problems>();
  const [busy, setBusy] = useState(false);
  const apps = (chosen.apps ?? []).length > 0;
  const go = async (e: React.FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setProblems(undefined);
    try {
      const body: Record<string, unknown> = { ...chosen, passphrase };
      if (apps) Object.assign(body, { app_source: source, app_records: records });
      const res = await raw('/v1/transfer/export', { method: 'POST', body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } });
      const name = await saveDownload(res, 'kuv-export.kuv');
      say(`The export ${name} was saved. It opens only with its passphrase.`);
    } catch (err) {
      setProblems(problemsOf(err, ['passphrase', 'selection']));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form noValidate className="panel wide" aria-label="Export" onSubmit={(e) => void go(e)}>
      <h2>Export</h2>
      <p className="hint">Tick what goes; what a thing needs goes with it.</p>
      <Selection catalogue={catalogue} chosen={chosen} onChange={setChosen} />
      {problems?.fields.selection && (
        <p className="problem" role="alert" data-field="selection">
          {problems.fields.selection}
        </p>
      )}
      {apps && (
        <fieldset className="ticks">
          <legend>Apps</legend>
          <label className="tick">
            <input type="checkbox" checked={source} onChange={(e) => setSource(e.target.checked)} />
            <span>With their source</span>
          </label>
          <label className="tick">
            <input type="checkbox" checked={records} onChange={(e) => setRecords(e.target.checked)} />
            <span>With their records</span>
          </label>
        </fieldset>
      )}
      <TextInput label="Passphrase" name="passphrase" type="password" value={passphrase} onChange={(v) => setPassphrase(String(v ?? ''))} problems={problems} hint="At least 8 characters; whoever imports the file needs it." />
      <FormProblem problems={problems} />
      <p className="form-actions">
        <button type="submit" className="primary" disabled={busy}>
          {busy ? 'Exporting…' : 'Export and download'}
        </button>
      </p>
    </form>
  );
}

function WorkspacePick({ value, onChange, others }: { value: number; onChange: (id: number) => void; others?: boolean }) {
  const { me } = useConsole();
  const choices = me.workspaces.filter((w) => !others || w.id !== me.workspace?.id);
  return (
    <label className="field">
      <span>Into the workspace</span>
      <select name="workspace_id" value={value || ''} onChange={(e) => onChange(Number(e.target.value))}>
        {others && <option value="">Choose a workspace</option>}
        {choices.map((w) => (
          <option key={w.id} value={w.id}>
            {w.name}
            {w.id === me.workspace?.id ? ' (this one)' : ''}
          </option>
        ))}
      </select>
    </label>
  );
}

// Per thing that exists there already: replace it or leave it (the
// default), sent as "<kind>:<name>".
function PreviewTable({ preview, decisions, onDecide }: { preview: Preview; decisions: Record<string, string>; onDecide: (d: Record<string, string>) => void }) {
  return (
    <>
      <p className="hint">{preview.secrets ? 'The file carries secrets (keys, tokens); they are sealed again on arrival.' : 'The file carries no secrets: keys and sign-ins are set again after the import.'}</p>
      <Table
        label="What the import would do"
        rows={preview.items}
        rowKey={(i) => keyOf(i.kind, i.name)}
        pageSize={100}
        columns={[
          { label: 'Kind', value: (i) => kindWords[i.kind] ?? i.kind },
          { label: 'Name', value: (i) => i.label || i.name },
          { label: 'There', value: (i) => (i.status === 'new' ? 'new' : i.status === 'exists' ? 'exists already' : 'cannot come') },
          { label: 'Notes', value: (i) => [i.reason, ...(i.notes ?? [])].filter(Boolean).join(' ') },
          {
            label: 'Then',
            value: (i) => decisions[keyOf(i.kind, i.name)] ?? '',
            render: (i) =>
              i.status === 'exists' ? (
                <select aria-label={`What to do with ${i.label || i.name}`} value={decisions[keyOf(i.kind, i.name)] ?? 'skip'} onChange={(e) => onDecide({ ...decisions, [keyOf(i.kind, i.name)]: e.target.value })}>
                  <option value="skip">Keep what is there</option>
                  <option value="replace">Replace it</option>
                </select>
              ) : i.status === 'new' ? (
                'added'
              ) : (
                'left out'
              ),
          },
        ]}
        empty={<p>The file holds nothing.</p>}
      />
    </>
  );
}

// The form's Preview button, then what the preview found with a decision
// per existing item and the button that carries it out, then the results.
function PreviewThen(props: {
  busy: boolean;
  preview?: Preview;
  decisions: Record<string, string>;
  onDecide: (d: Record<string, string>) => void;
  go: string;
  onGo: () => void;
  results?: Result[];
}) {
  return (
    <>
      <p className="form-actions">
        <button type="submit" disabled={props.busy}>
          Preview
        </button>
      </p>
      {props.preview && (
        <>
          <PreviewTable preview={props.preview} decisions={props.decisions} onDecide={props.onDecide} />
          <p className="form-actions">
            <button type="button" className="primary" disabled={props.busy} onClick={props.onGo}>
              {props.go}
            </button>
          </p>
        </>
      )}
      {props.results && <Results results={props.results} />}
    </>
  );
}

function Results({ results }: { results: Result[] }) {
  const counts = results.reduce<Record<string, number>>((c, r) => ({ ...c, [r.status]: (c[r.status] ?? 0) + 1 }), {});
  return (
    <section aria-label="What happened">
      <h3>What happened</h3>
      <p role="note">{Object.entries(counts).map(([s, n]) => `${n} ${s}`).join(', ') || 'Nothing was done.'}</p>
      <Table
        label="Results"
        rows={results}
        rowKey={(r) => keyOf(r.kind, r.name)}
        pageSize={100}
        columns={[
          { label: 'Kind', value: (r) => kindWords[r.kind] ?? r.kind },
          { label: 'Name', value: (r) => r.label || r.name },
          { label: 'Result', value: (r) => r.status, render: (r) => <span className={r.status === 'failed' ? 'problem' : 'ok'}>{r.status}</span> },
          { label: 'Why', value: (r) => r.reason ?? '' },
        ]}
        empty={<p>Nothing was done.</p>}
      />
    </section>
  );
}

function Import() {
  const { me, say } = useConsole();
  const [file, setFile] = useState<File | null>(null);
  const [passphrase, setPassphrase] = useState('');
  const [workspace, setWorkspace] = useState(me.workspace?.id ?? 0);
  const [preview, setPreview] = useState<Preview>();
  const [decisions, setDecisions] = useState<Record<string, string>>({});
  const [results, setResults] = useState<Result[]>();
  const [progress, setProgress] = useState<number | null>(null);
  const [problems, setProblems] = useState<Problems>();
  const keys = ['file', 'passphrase', 'workspace_id', 'decisions'];
  const form = (withDecisions: boolean) => {
    const f = new FormData();
    if (file) f.append('file', file);
    f.append('passphrase', passphrase);
    if (workspace && workspace !== me.workspace?.id) f.append('workspace_id', String(workspace));
    if (withDecisions) f.append('decisions', JSON.stringify(decisions));
    return f;
  };
  const step = async (path: string, withDecisions: boolean) => {
    setProblems(undefined);
    setProgress(0);
    try {
      return await uploadForm<unknown>(path, form(withDecisions), setProgress);
    } catch (err) {
      setProblems(problemsOf(err, keys));
      return undefined;
    } finally {
      setProgress(null);
    }
  };
  const look = async (e: React.FormEvent) => {
    e.preventDefault();
    setResults(undefined);
    if (!file) return setProblems({ fields: { file: 'Choose an exported file.' } });
    const p = (await step('/v1/transfer/preview', false)) as Preview | undefined;
    if (p) {
      setPreview(p);
      setDecisions({});
    }
  };
  const run = async () => {
    const r = (await step('/v1/transfer/import', true)) as { results: Result[] } | undefined;
    if (!r) return;
    setResults(r.results);
    setPreview(undefined);
    const into = me.workspaces.find((w) => w.id === workspace)?.name ?? 'the workspace';
    say(`The file was imported into ${into}.`);
  };
  return (
    <form noValidate className="panel wide" aria-label="Import" onSubmit={(e) => void look(e)}>
      <h2>Import</h2>
      <label className="field upload">
        <span>Exported file</span>
        <input
          type="file"
          name="file"
          accept=".kuv"
          onChange={(e) => {
            setFile(e.target.files?.[0] ?? null);
            setPreview(undefined);
            setResults(undefined);
          }}
        />
        {problems?.fields.file && (
          <span className="problem" role="alert" data-field="file">
            {problems.fields.file}
          </span>
        )}
      </label>
      <TextInput label="Passphrase" name="passphrase" type="password" value={passphrase} onChange={(v) => setPassphrase(String(v ?? ''))} problems={problems} />
      <WorkspacePick value={workspace} onChange={setWorkspace} />
      {problems?.fields.workspace_id && (
        <p className="problem" role="alert" data-field="workspace_id">
          {problems.fields.workspace_id}
        </p>
      )}
      {progress !== null && <progress aria-label="Sending the file" max={1} value={progress} />}
      <FormProblem problems={problems} />
      <PreviewThen busy={progress !== null} preview={preview} decisions={decisions} onDecide={setDecisions} go="Import" onGo={() => void run()} results={results} />
    </form>
  );
}

function Copy({ catalogue }: { catalogue: Catalogue }) {
  const { me, say } = useConsole();
  const [chosen, setChosen] = useState<Chosen>({});
  const [workspace, setWorkspace] = useState(0);
  const [preview, setPreview] = useState<Preview>();
  const [decisions, setDecisions] = useState<Record<string, string>>({});
  const [results, setResults] = useState<Result[]>();
  const [problems, setProblems] = useState<Problems>();
  const [busy, setBusy] = useState(false);
  const keys = ['workspace_id', 'selection', 'decisions'];
  const call = async <T,>(path: string, body: Record<string, unknown>) => {
    setBusy(true);
    setProblems(undefined);
    try {
      return await post<T>(path, body);
    } catch (err) {
      setProblems(problemsOf(err, keys));
      return undefined;
    } finally {
      setBusy(false);
    }
  };
  if (me.workspaces.length < 2) {
    return (
      <div className="empty-state">
        <p>You belong to no other workspace to copy into.</p>
      </div>
    );
  }
  return (
    <form
      noValidate
      className="panel wide"
      aria-label="Copy to a workspace"
      onSubmit={(e) => {
        e.preventDefault();
        setResults(undefined);
        void call<Preview>('/v1/transfer/copy/preview', { ...chosen, workspace_id: workspace }).then((p) => {
          if (p) {
            setPreview(p);
            setDecisions({});
          }
        });
      }}
    >
      <h2>Copy to a workspace</h2>
      <Selection catalogue={catalogue} chosen={chosen} onChange={setChosen} />
      <WorkspacePick value={workspace} onChange={setWorkspace} others />
      {(['workspace_id', 'selection', 'decisions'] as const).map(
        (k) =>
          problems?.fields[k] && (
            <p key={k} className="problem" role="alert" data-field={k}>
              {problems.fields[k]}
            </p>
          ),
      )}
      <FormProblem problems={problems} />
      <PreviewThen
        busy={busy}
        preview={preview}
        decisions={decisions}
        onDecide={setDecisions}
        go="Copy"
        results={results}
        onGo={() =>
          void call<{ results: Result[] }>('/v1/transfer/copy', { ...chosen, workspace_id: workspace, decisions }).then((r) => {
            if (!r) return;
            setResults(r.results);
            setPreview(undefined);
            say(`Copied into ${me.workspaces.find((w) => w.id === workspace)?.name ?? 'the workspace'}.`);
          })
        }
      />
    </form>
  );
}
