// Workflows: a name and a status, versions that are never edited (each a
// profile the turn gets: model, system prompt, reasoning, tools, approval
// time), publishing one, and the rules that say whose turns it takes.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { api, get, post, put } from '../../shared/api';
import { Actions, DeleteButton, Screen, SelectInput, Table, TextInput, TickList, pick, useCan, useConsole, useForm, when } from './ui';

interface Workflow {
  id: number;
  name: string;
  status: string;
  created_at: string;
}
interface Version {
  id: number;
  version: number;
  definition: { kind: string; profile?: Record<string, unknown> };
  is_published: boolean;
  created_at: string;
}
interface Rule {
  match_type: string;
  match_value: string;
  priority: number;
}

export function WorkflowsScreen() {
  const may = useCan();
  const { say } = useConsole();
  const queries = useQueryClient();
  const list = useQuery({ queryKey: ['workflows'], queryFn: () => get<Workflow[]>('/v1/workflows') });
  const [editing, setEditing] = useState<Workflow | 'new' | null>(null);
  const [open, setOpen] = useState<Workflow | null>(null);
  return (
    <Screen title="Workflows" tools={may('workflows:create') && !editing && <button className="primary" onClick={() => setEditing('new')}>Add a workflow</button>}>
      {editing && <WorkflowForm workflow={editing === 'new' ? undefined : editing} onDone={() => setEditing(null)} />}
      <Table
        label="Workflows"
        rows={list.data}
        rowKey={(w) => w.id}
        columns={[
          { label: 'Name', value: (w) => w.name },
          { label: 'Status', value: (w) => w.status },
          { label: 'Added', value: (w) => w.created_at, render: (w) => when(w.created_at) },
        ]}
        empty={<p>No workflow yet. A workflow gives chosen people, roles, groups or channels a profile of their own for every turn.</p>}
        actions={(w) => (
          <>
            <button className="link" onClick={() => setOpen(open?.id === w.id ? null : w)}>
              Versions and rules
            </button>
            {may('workflows:edit') && <button className="link" onClick={() => setEditing(w)}>Edit</button>}
            {may('workflows:delete') && (
              <DeleteButton
                what={w.name}
                onDelete={async () => {
                  await api('DELETE', `/v1/workflows/${w.id}`);
                  say(`The workflow ${w.name} was deleted.`);
                  if (open?.id === w.id) setOpen(null);
                  await queries.invalidateQueries({ queryKey: ['workflows'] });
                }}
              />
            )}
          </>
        )}
      />
      {open && <WorkflowDetail key={open.id} workflow={list.data?.find((w) => w.id === open.id) ?? open} />}
    </Screen>
  );
}

function WorkflowForm({ workflow, onDone }: { workflow?: Workflow; onDone: () => void }) {
  const { say } = useConsole();
  const queries = useQueryClient();
  const f = useForm({ name: workflow?.name ?? '', status: workflow?.status ?? 'draft' });
  const save = (e: React.FormEvent) => {
    e.preventDefault();
    void f.run(['name', 'status'], async () => {
      const saved = workflow ? await put<Workflow>(`/v1/workflows/${workflow.id}`, f.v) : await post<Workflow>('/v1/workflows', pick(f.v, ['name']));
      say(workflow ? `The workflow ${saved.name} was saved.` : `The workflow ${saved.name} was added as a draft.`);
      await queries.invalidateQueries({ queryKey: ['workflows'] });
      onDone();
    });
  };
  const statuses = [
    { value: 'draft', label: 'Draft' },
    { value: 'archived', label: 'Archived' },
    ...(workflow?.status === 'published' ? [{ value: 'published', label: 'Published' }] : []),
  ];
  return (
    <form noValidate className="panel" onSubmit={save} aria-label={workflow ? `Edit ${workflow.name}` : 'Add a workflow'}>
      <TextInput label="Name" name="name" value={f.v.name} onChange={f.set('name')} problems={f.problems} required />
      {workflow && (
        <SelectInput label="Status" name="status" value={f.v.status} onChange={f.set('status')} options={statuses} problems={f.problems} hint="A workflow goes live by publishing a version." />
      )}
      <Actions busy={f.busy} label={workflow ? 'Save' : 'Add the workflow'} problems={f.problems} onCancel={onDone} />
    </form>
  );
}

function WorkflowDetail({ workflow }: { workflow: Workflow }) {
  const may = useCan();
  const { say } = useConsole();
  const queries = useQueryClient();
  const versions = useQuery({ queryKey: ['versions', workflow.id], queryFn: () => get<Version[]>(`/v1/workflows/${workflow.id}/versions`) });
  const rules = useQuery({ queryKey: ['rules', workflow.id], queryFn: () => get<Rule[]>(`/v1/workflows/${workflow.id}/assignments`) });
  const [problem, setProblem] = useState('');
  const live = workflow.status === 'published' && versions.data?.some((v) => v.is_published) && (rules.data?.length ?? 0) > 0;
  const publish = async (v: Version) => {
    setProblem('');
    try {
      await post(`/v1/workflows/${workflow.id}/publish`, { version_id: v.id });
      say(`Version ${v.version} of ${workflow.name} was published.`);
      await queries.invalidateQueries({ queryKey: ['versions', workflow.id] });
      await queries.invalidateQueries({ queryKey: ['workflows'] });
    } catch (err) {
      setProblem(err instanceof Error ? err.message : String(err));
    }
  };
  return (
    <section className="panel" aria-label={`The workflow ${workflow.name}`}>
      <h2>{workflow.name}</h2>
      <p className={live ? 'ok' : 'hint'} role="note">
        {live ? 'Takes part: turns that match a rule get its published version.' : 'Does not take part yet: it needs a published version and at least one rule.'}
      </p>
      <h3>Versions</h3>
      <Table
        label={`Versions of ${workflow.name}`}
        rows={versions.data}
        rowKey={(v) => v.id}
        columns={[
          { label: 'Version', value: (v) => v.version },
          { label: 'Published', value: (v) => (v.is_published ? 'yes' : '') },
          { label: 'Profile', value: (v) => JSON.stringify(v.definition.profile ?? {}) },
        ]}
        empty={<p>No version yet. Add one with the profile the turns should get.</p>}
        actions={(v) => may('workflows:publish') && !v.is_published && <button className="link" onClick={() => void publish(v)}>Publish</button>}
      />
      {problem && (
        <p className="problem" role="alert">
          {problem}
        </p>
      )}
      {may('workflows:edit') && <VersionForm workflow={workflow} />}
      <h3>Whose turns it takes</h3>
      {rules.data && <RulesForm workflow={workflow} rules={rules.data} />}
    </section>
  );
}

function VersionForm({ workflow }: { workflow: Workflow }) {
  const { say } = useConsole();
  const queries = useQueryClient();
  const may = useCan();
  const models = useQuery({ queryKey: ['models'], queryFn: () => get<{ models: { id: number; model_key: string; type: string }[] }>('/v1/models'), enabled: may('models:view') });
  const tools = useQuery({ queryKey: ['tools'], queryFn: () => get<{ name: string; friendly_name: string }[]>('/v1/tools'), enabled: may('tools:view') });
  const f = useForm({ model_id: null as number | null, system_prompt: '', reasoning: false, tools: [] as string[], approval_ttl_seconds: null as number | null });
  const save = (e: React.FormEvent) => {
    e.preventDefault();
    const keys = ['definition', 'model_id', 'system_prompt', 'reasoning', 'tools', 'approval_ttl_seconds'];
    void f.run(keys, async () => {
      const profile: Record<string, unknown> = { reasoning: f.v.reasoning };
      if (f.v.model_id) profile.model_id = f.v.model_id;
      if (f.v.system_prompt) profile.system_prompt = f.v.system_prompt;
      if (f.v.tools.length) profile.tools = f.v.tools;
      if (f.v.approval_ttl_seconds) profile.approval_ttl_seconds = f.v.approval_ttl_seconds;
      await post(`/v1/workflows/${workflow.id}/versions`, { definition: { kind: 'profile', profile } });
      say(`A new version of ${workflow.name} was added.`);
      await queries.invalidateQueries({ queryKey: ['versions', workflow.id] });
    });
  };
  return (
    <form noValidate onSubmit={save} aria-label="Add a version">
      <details>
        <summary>Add a version</summary>
        <SelectInput
          label="Model"
          name="model_id"
          numeric
          value={f.v.model_id}
          onChange={f.set('model_id')}
          blank="The agent’s own"
          options={(models.data?.models ?? []).filter((m) => m.type === 'chat').map((m) => ({ value: m.id, label: m.model_key }))}
          problems={f.problems}
        />
        <TextInput label="System prompt" name="system_prompt" multiline value={f.v.system_prompt} onChange={f.set('system_prompt')} problems={f.problems} />
        <label className="tick">
          <input type="checkbox" checked={f.v.reasoning} onChange={(e) => f.set('reasoning')(e.target.checked)} />
          <span>Reasoning</span>
        </label>
        <TickList label="Tools" name="tools" value={f.v.tools} onChange={f.set('tools')} options={(tools.data ?? []).map((t) => ({ value: t.name, label: t.friendly_name || t.name }))} problems={f.problems} />
        <TextInput label="Approval time (seconds)" name="approval_ttl_seconds" type="number" value={f.v.approval_ttl_seconds} onChange={f.set('approval_ttl_seconds')} problems={f.problems} />
        <Actions busy={f.busy} label="Add the version" problems={f.problems} />
      </details>
    </form>
  );
}

const matchTypes = [
  { value: 'user', label: 'A person' },
  { value: 'role', label: 'A role' },
  { value: 'group', label: 'A group' },
  { value: 'channel', label: 'A channel' },
];
const channels = ['chat', 'mcp', 'http'].map((c) => ({ value: c, label: c }));

// The rules are replaced as a whole list; people, roles and groups are
// picked by name and sent as their ids.
function RulesForm({ workflow, rules }: { workflow: Workflow; rules: Rule[] }) {
  const may = useCan();
  const { say } = useConsole();
  const queries = useQueryClient();
  const people = useQuery({ queryKey: ['users'], queryFn: () => get<{ id: number; name: string }[]>('/v1/users'), enabled: may('users:view') });
  const roles = useQuery({ queryKey: ['roles'], queryFn: () => get<{ roles: { id: number; name: string }[] }>('/v1/roles'), enabled: may('roles:view') });
  const groups = useQuery({ queryKey: ['groups'], queryFn: () => get<{ id: number; name: string }[]>('/v1/groups'), enabled: may('groups:view') });
  const f = useForm({ rules });
  const choices = (type: string) =>
    type === 'channel'
      ? channels
      : (type === 'user' ? people.data : type === 'role' ? roles.data?.roles : groups.data)?.map((x) => ({ value: String(x.id), label: x.name })) ?? [];
  const setRule = (i: number, change: Partial<Rule>) => f.set('rules')(f.v.rules.map((r, j) => (j === i ? { ...r, ...change } : r)));
  const keys = f.v.rules.flatMap((_, i) => [`${i}.match_type`, `${i}.match_value`, `${i}.priority`, String(i)]);
  const save = (e: React.FormEvent) => {
    e.preventDefault();
    void f.run(keys, async () => {
      await put(`/v1/workflows/${workflow.id}/assignments`, f.v.rules);
      say(`The rules of ${workflow.name} were saved.`);
      await queries.invalidateQueries({ queryKey: ['rules', workflow.id] });
    });
  };
  return (
    <form noValidate onSubmit={save} aria-label="Rules">
      <fieldset disabled={!may('workflows:edit')} className="plain">
        {f.v.rules.length === 0 && <p className="hint">No rule yet: the workflow takes nobody’s turns.</p>}
        {f.v.rules.map((r, i) => (
          <div key={i} className="rule grid6">
            <div style={{ gridColumn: 'span 2' }}>
              <SelectInput label="Matches" name={`${i}.match_type`} value={r.match_type} onChange={(v) => setRule(i, { match_type: String(v), match_value: '' })} options={matchTypes} problems={f.problems} />
            </div>
            <div style={{ gridColumn: 'span 2' }}>
              <SelectInput label="Which" name={`${i}.match_value`} value={r.match_value} onChange={(v) => setRule(i, { match_value: String(v ?? '') })} blank="Choose" options={choices(r.match_type)} problems={f.problems} />
            </div>
            <div>
              <TextInput label="Priority" name={`${i}.priority`} type="number" value={r.priority} onChange={(v) => setRule(i, { priority: Number(v ?? 0) })} problems={f.problems} />
            </div>
            <div>
              <button type="button" onClick={() => f.set('rules')(f.v.rules.filter((_, j) => j !== i))}>
                Remove
              </button>
            </div>
          </div>
        ))}
        <p className="form-actions">
          <button type="button" onClick={() => f.set('rules')([...f.v.rules, { match_type: 'group', match_value: '', priority: 0 }])}>
            Add a rule
          </button>
        </p>
        <Actions busy={f.busy} label="Save the rules" problems={f.problems} />
      </fieldset>
    </form>
  );
}
