// Agents and the Gateway (the agent with key "default", the one every chat
// turn starts with). An agent is saved whole: the record as read, with
// the person's changes, goes back, so changing one field keeps the rest.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { api, get, post, put } from '../../shared/api';
import { SettingInputs } from './Vendors';
import type { SettingSpec } from './types';
import { Actions, DeleteButton, Screen, SelectInput, StatusInput, Table, TextInput, TickList, useCan, useConsole, useForm } from './ui';

export interface Agent {
  id?: number;
  key: string;
  name: string;
  instructions: string;
  model_id: number | null;
  reasoning: boolean;
  settings?: Record<string, string>;
  status: string;
  delegation_mode: string;
  tools: string[] | null;
  confirm_tools: string[] | null;
  brains: number[] | null;
  skills: number[] | null;
  memory_brain_id: number | null;
  approval_ttl_seconds: number | null;
  max_iterations: number | null;
  max_fleet_agents: number | null;
  background_timeout_seconds: number | null;
  [key: string]: unknown;
}
interface ToolChoice {
  id: number;
  name: string;
  friendly_name: string;
  approval_locked: boolean;
  source: string;
  short_name: string;
}
interface AgentFormAnswer {
  agent: Agent | null;
  models: { id: number; label: string }[];
  tools: ToolChoice[];
  brains: { id: number; name: string; locked: boolean }[];
  skills: { id: number; name: string }[];
  settings: SettingSpec[];
}
interface AgentRow {
  id: number;
  key: string;
  name: string;
  model_name: string;
  tools: number;
  reasoning: boolean;
  status: string;
}
interface Gateway {
  gateway: AgentRow | null;
  agents: AgentRow[];
}

// The keys an agent's request carries; the read-only ones of an answer
// (id, authors, times) are accepted too, so the record read is sent back.
const agentKeys = [
  'key',
  'name',
  'instructions',
  'model_id',
  'reasoning',
  'settings',
  'status',
  'delegation_mode',
  'tools',
  'confirm_tools',
  'brains',
  'skills',
  'memory_brain_id',
  'approval_ttl_seconds',
  'max_iterations',
  'max_fleet_agents',
  'background_timeout_seconds',
];

const blankAgent: Agent = {
  key: '',
  name: '',
  instructions: '',
  model_id: null,
  reasoning: false,
  status: 'active',
  delegation_mode: 'auto',
  tools: [],
  confirm_tools: [],
  brains: [],
  skills: [],
  memory_brain_id: null,
  approval_ttl_seconds: null,
  max_iterations: null,
  max_fleet_agents: null,
  background_timeout_seconds: null,
};

export function useGateway(enabled = true) {
  return useQuery({ queryKey: ['gateway'], queryFn: () => get<Gateway>('/v1/gateway'), enabled });
}

export function AgentsScreen() {
  const may = useCan();
  const gw = useGateway();
  const [editing, setEditing] = useState<number | 'new' | 'gateway' | null>(null);
  const queries = useQueryClient();
  const { say } = useConsole();
  const rows = gw.data ? [...(gw.data.gateway ? [gw.data.gateway] : []), ...gw.data.agents] : undefined;
  return (
    <Screen title="Agents" tools={may('agents:create') && !editing && <button className="primary" onClick={() => setEditing('new')}>Add an agent</button>}>
      {gw.data && !gw.data.gateway && editing !== 'gateway' && (
        <div className="callout">
          <p>This workspace has no main agent yet, so the chat page cannot answer anyone.</p>
          {may('agents:create') && (
            <button className="primary" onClick={() => setEditing('gateway')}>
              Create the main agent
            </button>
          )}
        </div>
      )}
      {editing !== null && (
        <AgentForm
          id={typeof editing === 'number' ? editing : undefined}
          preset={editing === 'gateway' ? { key: 'default', name: 'Gateway' } : undefined}
          onDone={() => setEditing(null)}
        />
      )}
      <Table
        label="Agents"
        rows={rows}
        rowKey={(a) => a.id}
        columns={[
          { label: 'Name', value: (a) => a.name, render: (a) => (a.key === 'default' ? `${a.name} (main agent)` : a.name) },
          { label: 'Key', value: (a) => a.key },
          { label: 'Model', value: (a) => a.model_name },
          { label: 'Tools', value: (a) => a.tools },
          { label: 'Reasoning', value: (a) => (a.reasoning ? 'on' : 'off') },
          { label: 'Status', value: (a) => a.status },
        ]}
        empty={<p>No agent yet. Create the main agent first: it answers every chat.</p>}
        actions={(a) => (
          <>
            {may('agents:edit') && <button className="link" onClick={() => setEditing(a.id)}>Edit</button>}
            {may('agents:delete') && (
              <DeleteButton
                what={a.name}
                warning={
                  a.key === 'default'
                    ? 'This is the main agent: without it the chat page answers that no assistant is set up. The shared memory notes are emptied too.'
                    : 'The workspace’s shared memory notes are emptied too.'
                }
                onDelete={async () => {
                  await api('DELETE', `/v1/agents/${a.id}`);
                  say(`The agent ${a.name} was deleted.`);
                  await queries.invalidateQueries({ queryKey: ['gateway'] });
                  await queries.invalidateQueries({ queryKey: ['setup'] });
                }}
              />
            )}
          </>
        )}
      />
      {gw.data?.gateway && <GatewaySettings />}
    </Screen>
  );
}

export function AgentForm({ id, preset, onDone }: { id?: number; preset?: Partial<Agent>; onDone: () => void }) {
  const form = useQuery({
    queryKey: ['agent-form', id ?? 'new'],
    queryFn: () => get<AgentFormAnswer>(id ? `/v1/agents/${id}/form` : '/v1/agents/form'),
    gcTime: 0,
  });
  if (!form.data) return <p className="hint">{form.error ? String(form.error.message) : 'Loading…'}</p>;
  return <AgentFields answer={form.data} preset={preset} onDone={onDone} />;
}

const modes = [
  { value: 'auto', label: 'Decide by itself' },
  { value: 'inline', label: 'In the conversation' },
  { value: 'background', label: 'In the background' },
  { value: 'fleet', label: 'As a fleet' },
];

export function spoken(seconds: number | null) {
  if (!seconds) return '';
  const units: [number, string][] = [
    [86400, 'day'],
    [3600, 'hour'],
    [60, 'minute'],
  ];
  for (const [size, unit] of units) {
    if (seconds >= size && seconds % size === 0) return `${seconds / size} ${unit}${seconds / size === 1 ? '' : 's'}`;
  }
  return seconds >= 60 ? `${Math.floor(seconds / 60)} minutes ${seconds % 60} seconds` : `${seconds} seconds`;
}

function AgentFields({ answer, preset, onDone }: { answer: AgentFormAnswer; preset?: Partial<Agent>; onDone: () => void }) {
  const queries = useQueryClient();
  const { say } = useConsole();
  const editing = answer.agent;
  const f = useForm<Agent>({ ...blankAgent, ...(editing ?? {}), ...(preset ?? {}) });
  const isGateway = f.v.key === 'default';
  const tools = f.v.tools ?? [];
  const save = (e: React.FormEvent) => {
    e.preventDefault();
    const keys = [...agentKeys, ...Object.keys(f.v.settings ?? {}).map((k) => `settings.${k}`)];
    void f.run(keys, async () => {
      // A change sends the whole record as read; a new agent only what
      // it sets.
      const body: Record<string, unknown> = editing ? { ...f.v } : {};
      if (!editing) for (const k of agentKeys) if (f.v[k] !== null && f.v[k] !== undefined) body[k] = f.v[k];
      body.confirm_tools = (f.v.confirm_tools ?? []).filter((t) => tools.includes(t));
      const saved = editing ? await put<Agent>(`/v1/agents/${editing.id}`, body) : await post<Agent>('/v1/agents', body);
      say(editing ? `The agent ${saved.name} was saved.` : `The agent ${saved.name} was created.`);
      await queries.invalidateQueries({ queryKey: ['gateway'] });
      await queries.invalidateQueries({ queryKey: ['setup'] });
      onDone();
    });
  };
  const limit = (label: string, key: keyof Agent & string, hint: string, seconds = false) => (
    <TextInput
      label={label}
      name={key}
      type="number"
      value={f.v[key]}
      onChange={f.set(key)}
      problems={f.problems}
      hint={seconds && f.v[key] ? `${spoken(f.v[key] as number)}. ${hint}` : hint}
    />
  );
  return (
    <form noValidate className="panel" onSubmit={save} aria-label={editing ? `Edit ${editing.name}` : 'New agent'}>
      <h2>{editing ? `Edit ${editing.name}` : isGateway ? 'Create the main agent' : 'New agent'}</h2>
      <p className="hint">Saving an agent empties the workspace’s shared memory notes.</p>
      {editing?.key === 'default' && <p className="hint">This is the main agent; changing its key leaves the chat page without an assistant.</p>}
      <TextInput label="Name" name="name" value={f.v.name} onChange={f.set('name')} problems={f.problems} required />
      <TextInput label="Key" name="key" value={f.v.key} onChange={f.set('key')} problems={f.problems} hint="Made from the name when empty." />
      <SelectInput
        label="Model"
        name="model_id"
        numeric
        value={f.v.model_id}
        onChange={f.set('model_id')}
        blank="Choose a model"
        options={answer.models.map((m) => ({ value: m.id, label: m.label }))}
        problems={f.problems}
      />
      <TextInput label="Instructions" name="instructions" multiline value={f.v.instructions} onChange={f.set('instructions')} problems={f.problems} />
      <label className="tick">
        <input type="checkbox" checked={f.v.reasoning} onChange={(e) => f.set('reasoning')(e.target.checked)} />
        <span>Reasoning</span>
      </label>
      <SettingInputs
        specs={answer.settings}
        values={f.v.settings ?? {}}
        onChange={(s) => f.set('settings')(s)}
        problems={f.problems}
        prefix="settings."
        reasoning={f.v.reasoning}
      />
      <StatusInput value={f.v.status} onChange={f.set('status')} problems={f.problems} />
      <SelectInput label="Hands work to other agents" name="delegation_mode" value={f.v.delegation_mode} onChange={f.set('delegation_mode')} options={modes} problems={f.problems} />
      <TickList
        label="Tools"
        name="tools"
        value={f.v.tools}
        onChange={f.set('tools')}
        options={answer.tools.map((t) => ({ value: t.name, label: t.friendly_name || t.name, hint: `${t.source} · ${t.short_name}` }))}
        problems={f.problems}
      />
      <TickList
        label="Ask before every call"
        name="confirm_tools"
        value={f.v.confirm_tools}
        onChange={f.set('confirm_tools')}
        hint="Tools marked “always asks” ask whatever is chosen here."
        options={answer.tools
          .filter((t) => tools.includes(t.name))
          .map((t) => ({ value: t.name, label: t.friendly_name || t.name, hint: t.approval_locked ? 'always asks' : undefined }))}
        problems={f.problems}
      />
      {answer.brains.length > 0 && (
        <>
          <TickList
            label="Brains"
            name="brains"
            value={f.v.brains}
            onChange={f.set('brains')}
            options={answer.brains.map((b) => ({ value: b.id, label: b.name, hint: b.locked ? 'read-only for agents' : undefined }))}
            problems={f.problems}
          />
          <SelectInput
            label="Memory brain"
            name="memory_brain_id"
            numeric
            value={f.v.memory_brain_id}
            onChange={f.set('memory_brain_id')}
            blank="None"
            options={answer.brains.filter((b) => !b.locked).map((b) => ({ value: b.id, label: b.name }))}
            problems={f.problems}
          />
        </>
      )}
      {answer.skills.length > 0 && (
        <TickList label="Skills" name="skills" value={f.v.skills} onChange={f.set('skills')} options={answer.skills.map((s) => ({ value: s.id, label: s.name }))} problems={f.problems} />
      )}
      <details>
        <summary>Limits</summary>
        {limit('Approval time (seconds)', 'approval_ttl_seconds', 'From 60 seconds to 7 days; empty keeps the default.', true)}
        {limit('Step limit', 'max_iterations', 'From 1 to 1000 steps a turn.')}
        {isGateway && limit('Fleet size', 'max_fleet_agents', 'From 2 to 1000 agents.')}
        {limit('Background leg (seconds)', 'background_timeout_seconds', 'From 30 seconds to 1 hour.', true)}
      </details>
      <Actions busy={f.busy} label={editing ? 'Save' : 'Create'} problems={f.problems} onCancel={onDone} />
    </form>
  );
}

interface Pick {
  id: number;
  label: string;
}

// The main agent's own three settings, each with its form and its save:
// which model reads attached pictures and PDFs, the speech-to-text model,
// and when and by whom a long conversation is summed up.
export function GatewaySettings() {
  const may = useCan();
  const files = useQuery({ queryKey: ['gw-files'], queryFn: () => get<{ rules: { types: string[]; model_id: number }[]; models: Pick[] }>('/v1/gateway/files/form') });
  const audio = useQuery({ queryKey: ['gw-audio'], queryFn: () => get<{ model_id: number | null; models: Pick[] }>('/v1/gateway/audio/form') });
  const compacting = useQuery({
    queryKey: ['gw-compacting'],
    queryFn: () =>
      get<{ offer_percent: number | null; default_offer_percent: number; auto_percent: number | null; model_id: number | null; models: Pick[] }>(
        '/v1/gateway/compacting/form',
      ),
  });
  if (!files.data || !audio.data || !compacting.data) return null;
  return (
    <fieldset disabled={!may('agents:edit')} className="plain">
      <h2>The main agent’s settings</h2>
      <FilesForm rules={files.data.rules} models={files.data.models} />
      <AudioForm modelId={audio.data.model_id} models={audio.data.models} />
      <CompactingForm answer={compacting.data} />
    </fieldset>
  );
}

function FilesForm({ rules, models }: { rules: { types: string[]; model_id: number }[]; models: Pick[] }) {
  const { say } = useConsole();
  const f = useForm({ rules: rules.map((r) => ({ types: r.types.join(', '), model_id: r.model_id as number | null })) });
  const keys = f.v.rules.map((_, i) => `file_rules.${i}`);
  const setRule = (i: number, change: Partial<{ types: string; model_id: number | null }>) =>
    f.set('rules')(f.v.rules.map((r, j) => (j === i ? { ...r, ...change } : r)));
  const save = (e: React.FormEvent) => {
    e.preventDefault();
    void f.run(keys, async () => {
      await put('/v1/gateway/files', {
        rules: f.v.rules.map((r) => ({ types: r.types.split(/[\s,]+/).filter(Boolean), model_id: r.model_id })),
      });
      say('The rules for attached files were saved.');
    });
  };
  return (
    <form noValidate className="panel" onSubmit={save} aria-label="Attached files">
      <h3>Attached pictures and PDFs</h3>
      <p className="hint">The first rule whose file types match picks the model that reads the file; a rule without types covers every picture and PDF.</p>
      {f.v.rules.map((r, i) => (
        <div key={i} className="rule">
          <TextInput label={`Rule ${i + 1}: file types`} name={`file_rules.${i}`} value={r.types} onChange={(v) => setRule(i, { types: String(v ?? '') })} problems={f.problems} placeholder="image/png, application/pdf" />
          <SelectInput label={`Rule ${i + 1}: model`} name={`rule.${i}.model`} numeric value={r.model_id} onChange={(v) => setRule(i, { model_id: v as number | null })} blank="Choose a model" options={models.map((m) => ({ value: m.id, label: m.label }))} />
          <button type="button" onClick={() => f.set('rules')(f.v.rules.filter((_, j) => j !== i))}>
            Remove the rule
          </button>
        </div>
      ))}
      <p className="form-actions">
        <button type="button" onClick={() => f.set('rules')([...f.v.rules, { types: '', model_id: models[0]?.id ?? null }])}>
          Add a rule
        </button>
      </p>
      <Actions busy={f.busy} label="Save the rules" problems={f.problems} />
    </form>
  );
}

function AudioForm({ modelId, models }: { modelId: number | null; models: Pick[] }) {
  const { say } = useConsole();
  const f = useForm({ model_id: modelId });
  const save = (e: React.FormEvent) => {
    e.preventDefault();
    void f.run(['audio_model_id'], async () => {
      await put('/v1/gateway/audio', f.v);
      say('The speech-to-text model was saved.');
    });
  };
  return (
    <form noValidate className="panel" onSubmit={save} aria-label="Speech to text">
      <SelectInput label="Speech-to-text model" name="audio_model_id" numeric value={f.v.model_id} onChange={f.set('model_id')} blank="None" options={models.map((m) => ({ value: m.id, label: m.label }))} problems={f.problems} />
      <Actions busy={f.busy} label="Save" problems={f.problems} />
    </form>
  );
}

function CompactingForm({ answer }: { answer: { offer_percent: number | null; default_offer_percent: number; auto_percent: number | null; model_id: number | null; models: Pick[] } }) {
  const { say } = useConsole();
  const f = useForm({ offer_percent: answer.offer_percent, auto_percent: answer.auto_percent, model_id: answer.model_id });
  const save = (e: React.FormEvent) => {
    e.preventDefault();
    void f.run(['offer_percent', 'auto_percent', 'model_id'], async () => {
      await put('/v1/gateway/compacting', f.v);
      say('The summing-up settings were saved.');
    });
  };
  return (
    <form noValidate className="panel" onSubmit={save} aria-label="Summing up">
      <h3>Summing up long conversations</h3>
      <TextInput label="Offer at (percent of the context)" name="offer_percent" type="number" value={f.v.offer_percent} onChange={f.set('offer_percent')} problems={f.problems} hint={`Empty: the server’s ${answer.default_offer_percent}%.`} />
      <TextInput label="Sum up by itself at (percent)" name="auto_percent" type="number" value={f.v.auto_percent} onChange={f.set('auto_percent')} problems={f.problems} hint="Empty: never by itself." />
      <SelectInput label="Model that writes the summaries" name="model_id" numeric value={f.v.model_id} onChange={f.set('model_id')} blank="The conversation’s own" options={answer.models.map((m) => ({ value: m.id, label: m.label }))} problems={f.problems} />
      <Actions busy={f.busy} label="Save" problems={f.problems} />
    </form>
  );
}
