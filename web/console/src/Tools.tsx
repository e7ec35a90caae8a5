// Tools: the workspace's list, a tool's status and grants, a built-in
// tool's own settings, and custom tools made from the server's templates
// with their forms, tried with "Test" before they are kept.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { api, get, post, put } from '../../shared/api';
import { SettingsForm, sectionKeys, startValues, type FormField, type FormSection, type Values } from './SettingsForm';
import { Actions, DeleteButton, Screen, SelectInput, StatusInput, Table, TextInput, TickList, useCan, useConsole, useForm } from './ui';

// A tool's risk as people read it: "destructive_action" is "Destructive action".
function riskWords(risk: string): string {
  const words = risk.replace(/_/g, ' ');
  return words.charAt(0).toUpperCase() + words.slice(1);
}

interface ToolRow {
  id: number;
  name: string;
  kind: string;
  template?: string;
  friendly_name: string;
  description: string;
  about?: string;
  risk: string;
  requires_approval: boolean;
  status: string;
  source: string;
  short_name: string;
  grants: number[];
  connects?: string;
  remote_missing?: boolean;
}
interface Param {
  key: string;
  type: string;
  required: boolean;
  description: string;
}
interface ToolDetail extends ToolRow {
  groups: { id: number; name: string }[];
  variant?: string;
  variant_label?: string;
  params?: Param[];
  sections?: FormSection[];
  settings?: Values;
  guide?: string;
  param_descriptions?: Record<string, string>;
  skill_choices?: { id: number; name: string }[];
  skills?: number[];
  connection?: { connected: boolean; connected_by?: string; connected_at?: string };
}
interface Template {
  name: string;
  title: string;
  description: string;
  variants: { key: string; label: string }[];
  params: Param[];
  default_description: string;
  default_guide: string;
}
interface TestAnswer {
  ok: boolean;
  message: string;
  prompt?: { action: string; token: string; title: string; hint?: string; submit?: string; fields: FormField[] };
  visit?: string;
  visiting?: string;
  set?: Values;
  fields?: Record<string, string>;
}

export function ToolsScreen() {
  const may = useCan();
  const tools = useQuery({ queryKey: ['tools'], queryFn: () => get<ToolRow[]>('/v1/tools') });
  const [open, setOpen] = useState<number | 'new' | null>(null);
  return (
    <Screen title="Tools" tools={may('tools:edit') && open !== 'new' && <button className="primary" onClick={() => setOpen('new')}>New tool</button>}>
      {open === 'new' && <NewTool onDone={(id) => setOpen(id ?? null)} />}
      {typeof open === 'number' && <ToolScreen key={open} id={open} onDone={() => setOpen(null)} />}
      <Table
        label="Tools"
        rows={tools.data}
        rowKey={(t) => t.id}
        columns={[
          { label: 'Tool', value: (t) => t.friendly_name || t.name },
          { label: 'Source', value: (t) => t.source },
          { label: 'Name', value: (t) => t.short_name || t.name },
          { label: 'Connects to', value: (t) => t.connects ?? '' },
          { label: 'Risk', value: (t) => riskWords(t.risk) },
          { label: 'Status', value: (t) => (t.remote_missing ? `${t.status} (gone from its server)` : t.status) },
          { label: 'Who', value: (t) => (t.grants.length ? `${t.grants.length} groups` : 'everyone') },
        ]}
        empty={<p>No tools yet. Make one from a template with “New tool”.</p>}
        actions={(t) => (
          <button className="link" onClick={() => setOpen(t.id)}>
            Open
          </button>
        )}
      />
    </Screen>
  );
}

// A template's form: the settings and the tool's own words, with Test.
function useCustomForm(sections: FormSection[], values: Values, tool?: ToolDetail, template?: Template) {
  return useForm({
    display_name: tool?.friendly_name ?? '',
    alias: '',
    description: tool?.description ?? template?.default_description ?? '',
    guide: tool?.guide ?? template?.default_guide ?? '',
    param_descriptions: tool?.param_descriptions ?? ({} as Record<string, string>),
    skills: tool?.skills ?? ([] as number[]),
    requires_approval: tool?.requires_approval ?? false,
    settings: startValues(sections, values),
  });
}

function NewTool({ onDone }: { onDone: (id?: number) => void }) {
  const templates = useQuery({ queryKey: ['templates'], queryFn: () => get<Template[]>('/v1/tools/templates') });
  const [name, setName] = useState('');
  const [variant, setVariant] = useState('');
  const template = templates.data?.find((t) => t.name === name);
  const fields = useQuery({
    queryKey: ['template-fields', name, variant],
    queryFn: () =>
      get<{ sections: FormSection[]; values: Values; skills: { id: number; name: string }[] }>(
        `/v1/tools/templates/${encodeURIComponent(name)}/fields?variant=${encodeURIComponent(variant)}`,
      ),
    enabled: !!template && !!variant,
    gcTime: 0,
  });
  return (
    <section className="panel" aria-label="New tool">
      <h2>New tool</h2>
      <div className="templates">
        {(templates.data ?? []).map((t) => (
          <button
            key={t.name}
            className={`template ${t.name === name ? 'chosen' : ''}`}
            aria-pressed={t.name === name}
            onClick={() => {
              setName(t.name);
              setVariant(t.variants.length === 1 ? t.variants[0].key : '');
            }}
          >
            <strong>{t.title}</strong>
            <span className="hint">{t.description}</span>
          </button>
        ))}
      </div>
      {template && template.variants.length > 1 && (
        <SelectInput
          label="Kind"
          name="variant"
          value={variant}
          onChange={(v) => setVariant(String(v ?? ''))}
          blank="Choose one"
          options={template.variants.map((v) => ({ value: v.key, label: v.label }))}
        />
      )}
      {template && variant && fields.data && (
        <CustomToolForm
          key={`${name}/${variant}`}
          template={template}
          variant={variant}
          sections={fields.data.sections}
          values={fields.data.values}
          skills={fields.data.skills}
          onDone={onDone}
        />
      )}
      <p className="form-actions">
        <button type="button" onClick={() => onDone()}>
          Cancel
        </button>
      </p>
    </section>
  );
}

function CustomToolForm(props: {
  template?: Template;
  variant: string;
  sections: FormSection[];
  values: Values;
  skills: { id: number; name: string }[];
  params?: Param[];
  tool?: ToolDetail;
  onDone: (id?: number) => void;
}) {
  const { say } = useConsole();
  const queries = useQueryClient();
  const tool = props.tool;
  const f = useCustomForm(props.sections, props.values, tool, props.template);
  const [test, setTest] = useState<TestAnswer>();
  const [answers, setAnswers] = useState<Values>({});
  const params = props.params ?? props.template?.params ?? [];
  const keys = ['display_name', 'alias', 'description', 'guide', 'param_descriptions', 'skills', 'requires_approval', 'settings', ...sectionKeys(props.sections, 'settings.')];
  const testPath = tool ? `/v1/tools/custom/${tool.id}/test` : '/v1/tools/custom/test';
  const runTest = (extra: Values = {}) =>
    f.run(keys, async () => {
      const body = tool ? { settings: f.v.settings, ...extra } : { template: props.template!.name, variant: props.variant, settings: f.v.settings, ...extra };
      const answer = await post<TestAnswer>(testPath, body);
      setTest(answer);
      // A follow-up question starts from its own defaults (the box that
      // answers with the saved password comes ticked when that is what
      // the server was answered with before).
      setAnswers(answer.prompt ? startValues([{ fields: answer.prompt.fields }]) : {});
      if (answer.set) f.setV((v) => ({ ...v, settings: { ...v.settings, ...answer.set } }));
      if (answer.fields) f.setProblems({ fields: Object.fromEntries(Object.entries(answer.fields).map(([k, v]) => [`settings.${k}`, v])) });
    });
  const save = (e: React.FormEvent) => {
    e.preventDefault();
    void f.run(keys, async () => {
      const words = {
        display_name: f.v.display_name,
        description: f.v.description,
        guide: f.v.guide,
        param_descriptions: f.v.param_descriptions,
        settings: f.v.settings,
        skills: f.v.skills,
        requires_approval: f.v.requires_approval,
      };
      if (tool) {
        const saved = await put<{ secrets_forgotten?: boolean }>(`/v1/tools/custom/${tool.id}`, words);
        say(
          saved.secrets_forgotten
            ? `The tool ${f.v.display_name} was saved. Its stored secrets and sign-in were for the settings before, so they were forgotten: enter them again.`
            : `The tool ${f.v.display_name} was saved.`,
        );
        await queries.invalidateQueries({ queryKey: ['tool', tool.id] });
      } else {
        const made = await post<{ id: number; connect_url?: string; connect_error?: string }>('/v1/tools/custom', {
          template: props.template!.name,
          variant: props.variant,
          ...(f.v.alias ? { alias: f.v.alias } : {}),
          ...words,
        });
        say(`The tool ${f.v.display_name} was made.${made.connect_error ? ` ${made.connect_error}` : ''}`);
        await queries.invalidateQueries({ queryKey: ['tools'] });
        props.onDone(made.id);
        return;
      }
      await queries.invalidateQueries({ queryKey: ['tools'] });
    });
  };
  return (
    <form noValidate onSubmit={save} aria-label={tool ? `Settings of ${tool.friendly_name}` : 'The tool’s settings'}>
      <TextInput label="Name people see" name="display_name" value={f.v.display_name} onChange={f.set('display_name')} problems={f.problems} required />
      {!tool && <TextInput label="Short name for the model" name="alias" value={f.v.alias} onChange={f.set('alias')} problems={f.problems} hint="Made from the name when empty." />}
      <SettingsForm sections={props.sections} values={f.v.settings} onChange={(s) => f.set('settings')(s)} problems={f.problems} prefix="settings." editing={!!tool} />
      {/* Asked in a chat before each call, and refused over this server's
          own MCP endpoint, where nobody is there to approve it. */}
      <label className="tick">
        <input type="checkbox" name="requires_approval" checked={f.v.requires_approval} onChange={(e) => f.set('requires_approval')(e.target.checked)} />
        <span>Ask the person before each call</span>
      </label>
      {test && (
        <div className={`test ${test.ok ? 'ok' : 'problem'}`} role="status" aria-label="Test result">
          <p>{test.message}</p>
          {test.visit && (
            <a className="button" href={test.visit} target="_blank" rel="noreferrer">
              {test.visiting || 'Open'}
            </a>
          )}
          {test.prompt && (
            <div className="prompt" role="group" aria-label={test.prompt.title || 'The server asks'}>
              <h3>{test.prompt.title || 'The server asks'}</h3>
              {test.prompt.hint && <p className="hint">{test.prompt.hint}</p>}
              <SettingsForm sections={[{ fields: test.prompt.fields }]} values={answers} onChange={setAnswers} />
              <button
                type="button"
                onClick={() =>
                  void runTest({
                    action: test.prompt!.action,
                    token: test.prompt!.token,
                    values: Object.fromEntries(Object.entries(answers).map(([k, v]) => [k, String(v)])),
                  })
                }
              >
                {test.prompt.submit || 'Send'}
              </button>
            </div>
          )}
        </div>
      )}
      <p className="form-actions">
        <button type="button" onClick={() => void runTest()} disabled={f.busy}>
          Test
        </button>
      </p>
      <details>
        <summary>What the model reads</summary>
        <TextInput label="Description" name="description" multiline value={f.v.description} onChange={f.set('description')} problems={f.problems} />
        <TextInput label="Guide" name="guide" multiline value={f.v.guide} onChange={f.set('guide')} problems={f.problems} />
        {params.map((p) => (
          <TextInput
            key={p.key}
            label={`Parameter ${p.key}`}
            name={`param_descriptions.${p.key}`}
            value={f.v.param_descriptions[p.key] ?? ''}
            placeholder={p.description}
            onChange={(v) => f.set('param_descriptions')({ ...f.v.param_descriptions, [p.key]: String(v ?? '') })}
            problems={f.problems}
          />
        ))}
        {props.skills.length > 0 && (
          <TickList label="Skills" name="skills" value={f.v.skills} onChange={f.set('skills')} options={props.skills.map((s) => ({ value: s.id, label: s.name }))} problems={f.problems} />
        )}
      </details>
      <Actions busy={f.busy} label={tool ? 'Save the settings' : 'Make the tool'} problems={f.problems} />
    </form>
  );
}

function ToolScreen({ id, onDone }: { id: number; onDone: () => void }) {
  const may = useCan();
  const { say } = useConsole();
  const queries = useQueryClient();
  const detail = useQuery({ queryKey: ['tool', id], queryFn: () => get<ToolDetail>(`/v1/tools/${id}`), gcTime: 0 });
  const t = detail.data;
  if (!t) return <p className="hint">Loading…</p>;
  const custom = t.kind === 'custom';
  return (
    <section className="panel" aria-label={`The tool ${t.friendly_name || t.name}`}>
      <header className="screen-head">
        <h2>{t.friendly_name || t.name}</h2>
        <button onClick={onDone}>Close</button>
      </header>
      <p className="hint">
        {t.source} · {t.name} · {riskWords(t.risk).toLowerCase()}
        {t.variant_label ? ` · ${t.variant_label}` : ''}
      </p>
      <p>{t.about ?? t.description}</p>
      {t.connection && (
        <Connection tool={t} />
      )}
      <GrantsForm tool={t} builtin={!custom} />
      {custom && may('tools:edit') && t.sections && (
        <CustomToolForm
          variant={t.variant ?? ''}
          sections={t.sections}
          values={t.settings ?? {}}
          skills={t.skill_choices ?? []}
          params={t.params}
          tool={t}
          onDone={onDone}
        />
      )}
      {custom && may('tools:edit') && (
        <DeleteButton
          what={t.friendly_name}
          warning="Agents that use it lose it."
          onDelete={async () => {
            await api('DELETE', `/v1/tools/${t.id}`);
            say(`The tool ${t.friendly_name} was deleted.`);
            await queries.invalidateQueries({ queryKey: ['tools'] });
            onDone();
          }}
        />
      )}
    </section>
  );
}

function Connection({ tool }: { tool: ToolDetail }) {
  const queries = useQueryClient();
  const c = tool.connection!;
  const [problem, setProblem] = useState('');
  return (
    <p className="connection">
      {c.connected ? `Connected${c.connected_by ? ` by ${c.connected_by}` : ''}${c.connected_at ? ` on ${new Date(c.connected_at).toLocaleString()}` : ''}.` : 'Not connected.'}{' '}
      <button
        type="button"
        onClick={() =>
          void post<{ authorize_url: string }>(`/v1/tools/${tool.id}/connection`).then(
            (a) => window.open(a.authorize_url, '_blank'),
            (err) => setProblem(String(err.message)),
          )
        }
      >
        Connect
      </button>
      <button type="button" onClick={() => void queries.invalidateQueries({ queryKey: ['tool', tool.id] })}>
        Check
      </button>
      {c.connected && (
        <button type="button" onClick={() => void api('DELETE', `/v1/tools/${tool.id}/connection`).then(() => queries.invalidateQueries({ queryKey: ['tool', tool.id] }))}>
          Disconnect
        </button>
      )}
      {problem && <span className="problem">{problem}</span>}
    </p>
  );
}

// Status and grants (and a built-in tool's own settings): an empty grant
// list is everyone in the workspace.
function GrantsForm({ tool, builtin }: { tool: ToolDetail; builtin: boolean }) {
  const may = useCan();
  const { say } = useConsole();
  const queries = useQueryClient();
  const sections = builtin ? tool.sections ?? [] : [];
  const f = useForm({ status: tool.status, grants: tool.grants, settings: startValues(sections, tool.settings ?? {}) });
  const save = (e: React.FormEvent) => {
    e.preventDefault();
    void f.run(['status', 'grants', 'settings', ...sectionKeys(sections, 'settings.')], async () => {
      const body: Record<string, unknown> = { status: f.v.status, grants: f.v.grants };
      if (sections.length) body.settings = Object.fromEntries(Object.entries(f.v.settings).map(([k, v]) => [k, String(v)]));
      await put(`/v1/tools/${tool.id}`, body);
      say(`The tool ${tool.friendly_name || tool.name} was saved.`);
      await queries.invalidateQueries({ queryKey: ['tools'] });
      await queries.invalidateQueries({ queryKey: ['tool', tool.id] });
    });
  };
  return (
    <form noValidate onSubmit={save} aria-label="Status and grants">
      <fieldset disabled={!may('tools:edit')} className="plain">
        <StatusInput value={f.v.status} onChange={f.set('status')} problems={f.problems} />
        <TickList
          label="Who may use it"
          name="grants"
          hint="Nobody ticked: everyone in the workspace."
          value={f.v.grants}
          onChange={f.set('grants')}
          options={tool.groups.map((g) => ({ value: g.id, label: g.name }))}
          problems={f.problems}
        />
        {sections.length > 0 && <SettingsForm sections={sections} values={f.v.settings} onChange={(s) => f.set('settings')(s)} problems={f.problems} prefix="settings." />}
        {may('tools:edit') && <Actions busy={f.busy} label="Save" problems={f.problems} />}
      </fieldset>
    </form>
  );
}

