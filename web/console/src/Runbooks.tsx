// Runbooks written in the console: a goal, the form a person fills in to
// start one, and ordered steps, each with the tools it may use (arguments
// fixed in advance where wanted), skills, the checks that decide it is done
// and a round limit. The server checks the whole runbook on save; what it
// finds is shown beside the step and the input it names.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useRef, useState } from 'react';
import { api, get, post, put } from '../../shared/api';
import { Field, FormProblem, problemsOf, type Problems } from '../../shared/fields';
import { openStream, type Frame } from '../../shared/stream';
import type { SettingSpec } from './types';
import { Actions, DeleteButton, Screen, SelectInput, Table, TextInput, TickList, useCan, useConsole, useForm, when } from './ui';
import { SettingInputs } from './Vendors';

interface Row {
  id: number;
  name: string;
  steps: number;
  model_name: string;
  status: string;
  updated_at: string;
  updated_by_name?: string;
}
interface Input {
  key: string;
  label: string;
  type: string;
  required: boolean;
  help: string;
  choices: string[];
}
interface Condition {
  field: string;
  is: string;
  value: string;
}
interface Check {
  kind: string;
  tool: string;
  arguments: Record<string, unknown>;
  conditions: Condition[];
}
interface StepTool {
  name: string;
  preset?: Record<string, unknown>;
}
interface Step {
  title: string;
  instructions: string;
  tools: StepTool[];
  skills: number[];
  checks: Check[];
  max_rounds: number | null;
}
type Runbook = {
  id?: number;
  name: string;
  goal: string;
  model_id: number | null;
  reasoning: boolean;
  settings: Record<string, string>;
  status: string;
  inputs: Input[];
  brains: number[];
  steps: Step[];
  created_by_name?: string;
  updated_by_name?: string;
  updated_at?: string;
};
interface Arg {
  name: string;
  type: string;
  description?: string;
  required: boolean;
}
interface ToolChoice {
  name: string;
  friendly_name: string;
  source: string;
  short_name: string;
  arguments: Arg[];
  read_only: boolean;
  answer_fields: string[];
}
interface FormAnswer {
  runbook: Runbook | null;
  models: { id: number; label: string }[];
  gateway_model_id: number | null;
  tools: ToolChoice[];
  brains: { id: number; name: string }[];
  skills: { id: number; name: string }[];
  settings: SettingSpec[];
}

const inputTypes = ['text', 'paragraph', 'number', 'date', 'choice'].map((t) => ({ value: t, label: t }));
const checkKinds = [
  { value: 'tool_succeeded', label: 'A tool the step called succeeded' },
  { value: 'gateway_runs', label: 'The server runs a read-only tool and looks at its answer' },
];
const conditionWords = [
  { value: 'equals', label: 'equals' },
  { value: 'not_equals', label: 'does not equal' },
  { value: 'at_least', label: 'is at least' },
  { value: 'at_most', label: 'is at most' },
  { value: 'present', label: 'is present' },
  { value: 'contains', label: 'contains' },
];
const blankStep = (): Step => ({ title: '', instructions: '', tools: [], skills: [], checks: [], max_rounds: null });
const blankCheck = (): Check => ({ kind: 'tool_succeeded', tool: '', arguments: {}, conditions: [] });

export function RunbooksScreen() {
  const may = useCan();
  const { say } = useConsole();
  const queries = useQueryClient();
  const list = useQuery({ queryKey: ['runbooks'], queryFn: () => get<Row[]>('/v1/runbooks') });
  const [open, setOpen] = useState<number | 'new' | null>(null);
  const [trying, setTrying] = useState<Row | null>(null);
  return (
    <Screen title="Runbooks" tools={may('runbooks:create') && open === null && <button className="primary" onClick={() => setOpen('new')}>Write a runbook</button>}>
      {open !== null && <RunbookEditor key={open} id={open === 'new' ? undefined : open} onDone={() => setOpen(null)} />}
      {trying && <TrialRun key={trying.id} runbook={trying} onDone={() => setTrying(null)} />}
      <Table
        label="Runbooks"
        rows={list.data}
        rowKey={(r) => r.id}
        columns={[
          { label: 'Name', value: (r) => r.name },
          { label: 'Steps', value: (r) => r.steps },
          { label: 'Model', value: (r) => r.model_name || 'the person’s chat model' },
          { label: 'Status', value: (r) => r.status },
          { label: 'Changed', value: (r) => r.updated_at, render: (r) => `${when(r.updated_at)}${r.updated_by_name ? ` by ${r.updated_by_name}` : ''}` },
        ]}
        empty={<p>No runbook yet. A runbook is a job written as steps that people start from the chat page.</p>}
        actions={(r) => (
          <>
            {may('runbooks:edit') && (
              <button className="link" onClick={() => setOpen(r.id)}>
                Edit
              </button>
            )}
            {may('runbooks:run') && r.status === 'active' && (
              <button className="link" onClick={() => setTrying(r)}>
                Try it
              </button>
            )}
            {may('runbooks:delete') && (
              <DeleteButton
                what={r.name}
                onDelete={async () => {
                  await api('DELETE', `/v1/runbooks/${r.id}`);
                  say(`The runbook ${r.name} was deleted.`);
                  await queries.invalidateQueries({ queryKey: ['runbooks'] });
                }}
              />
            )}
          </>
        )}
      />
    </Screen>
  );
}

function RunbookEditor({ id, onDone }: { id?: number; onDone: () => void }) {
  const form = useQuery({ queryKey: ['runbook-form', id ?? 0], queryFn: () => get<FormAnswer>(id ? `/v1/runbooks/${id}/form` : '/v1/runbooks/form'), gcTime: 0 });
  if (!form.data) return <p className="hint">Loading…</p>;
  return <RunbookFields answer={form.data} onDone={onDone} />;
}

// What a preset's text means for an argument of this type.
function typedValue(arg: Arg | undefined, text: string): unknown {
  if (!arg) return text;
  if (arg.type === 'number' || arg.type === 'integer') return text.trim() === '' || isNaN(Number(text)) ? text : Number(text);
  if (arg.type === 'boolean') return text === 'true' ? true : text === 'false' ? false : text;
  if (arg.type === 'object' || arg.type === 'array') {
    try {
      return JSON.parse(text);
    } catch {
      return text;
    }
  }
  return text;
}
const shownValue = (v: unknown) => (v === undefined || v === null ? '' : typeof v === 'string' ? v : JSON.stringify(v));

// The problems under `prefix` that no input of their own shows.
function leftOver(problems: Problems | undefined, prefix: string, shown: Set<string>) {
  return Object.entries(problems?.fields ?? {}).filter(([k]) => (k === prefix || k.startsWith(prefix + '.')) && !shown.has(k));
}

function RunbookFields({ answer, onDone }: { answer: FormAnswer; onDone: () => void }) {
  const { say } = useConsole();
  const queries = useQueryClient();
  const editing = answer.runbook;
  const f = useForm<Runbook>({
    name: editing?.name ?? '',
    goal: editing?.goal ?? '',
    model_id: editing?.model_id ?? null,
    reasoning: editing?.reasoning ?? false,
    settings: editing?.settings ?? {},
    status: editing?.status ?? 'active',
    inputs: editing?.inputs ?? [],
    brains: editing?.brains ?? [],
    steps: editing?.steps.length ? editing.steps : [blankStep()],
  });
  const tools = new Map(answer.tools.map((t) => [t.name, t]));
  const gatewayModel = answer.models.find((m) => m.id === answer.gateway_model_id)?.label;
  // Every input named by its request path, so that the server's sentence
  // for that path lands beside it.
  const shown = new Set<string>(['name', 'goal', 'model_id', 'status', 'steps', 'inputs', 'brains']);
  const setSteps = (steps: Step[]) => f.set('steps')(steps);
  const setStep = (i: number, change: Partial<Step>) => setSteps(f.v.steps.map((s, j) => (j === i ? { ...s, ...change } : s)));
  const setInputs = (inputs: Input[]) => f.set('inputs')(inputs);

  // Only the request's keys: positions, authors and times are the
  // server's own.
  const bodyOf = () => {
    return {
      name: f.v.name,
      goal: f.v.goal,
      model_id: f.v.model_id,
      reasoning: f.v.reasoning,
      settings: f.v.settings,
      status: f.v.status,
      inputs: f.v.inputs.map((i) => ({ key: i.key, label: i.label, type: i.type, required: i.required, help: i.help, choices: i.type === 'choice' ? i.choices : [] })),
      brains: f.v.brains,
      steps: f.v.steps.map((s) => ({
        title: s.title,
        instructions: s.instructions,
        tools: s.tools.map((t) => ({ name: t.name, ...(t.preset && Object.keys(t.preset).length ? { preset: t.preset } : {}) })),
        skills: s.skills,
        checks: s.checks.map((c) => ({ kind: c.kind, tool: c.tool, arguments: c.kind === 'gateway_runs' ? c.arguments : {}, conditions: c.conditions })),
        max_rounds: s.max_rounds,
      })),
    };
  };
  const [checking, setChecking] = useState(false);
  // The server's checks of every step, without saving.
  const check = async () => {
    setChecking(true);
    try {
      const answer = await post<{ fields: Record<string, string> }>('/v1/runbooks/check', bodyOf());
      const found = Object.keys(answer.fields).length;
      f.setProblems(found ? { fields: answer.fields } : undefined);
      say(found ? `The server found ${found === 1 ? 'one thing' : `${found} things`} to change.` : 'The server finds nothing to change.');
    } catch (err) {
      f.setProblems(problemsOf(err, []));
    } finally {
      setChecking(false);
    }
  };

  const save = (e: React.FormEvent) => {
    e.preventDefault();
    const keys = Object.keys(f.problems?.fields ?? {});
    void f.run([...shown, ...keys, 'steps', 'inputs'], async () => {
      const body = bodyOf();
      const saved = editing?.id ? await put<Runbook>(`/v1/runbooks/${editing.id}`, body) : await post<Runbook>('/v1/runbooks', body);
      say(editing ? `The runbook ${saved.name} was saved.` : `The runbook ${saved.name} was written.`);
      await queries.invalidateQueries({ queryKey: ['runbooks'] });
      onDone();
    });
  };

  return (
    <form noValidate className="panel wide" onSubmit={save} aria-label={editing ? `Edit ${editing.name}` : 'Write a runbook'}>
      <h2>{editing ? `Edit ${editing.name}` : 'Write a runbook'}</h2>
      {editing?.updated_at && (
        <p className="hint">
          Written by {editing.created_by_name || 'someone'}; last changed {when(editing.updated_at)}
          {editing.updated_by_name ? ` by ${editing.updated_by_name}` : ''}.
        </p>
      )}
      <TextInput label="Name" name="name" value={f.v.name} onChange={f.set('name')} problems={f.problems} required />
      <TextInput label="Goal" name="goal" value={f.v.goal} onChange={f.set('goal')} problems={f.problems} multiline hint="What the model is told the whole run is for. Form fields can be named as {key}." />
      <SelectInput
        label="Model"
        name="model_id"
        value={f.v.model_id}
        onChange={f.set('model_id')}
        numeric
        blank={`The starting person’s chat model${gatewayModel ? ` (now ${gatewayModel})` : ''}`}
        options={answer.models.map((m) => ({ value: m.id, label: m.label }))}
        problems={f.problems}
      />
      <label className="tick">
        <input type="checkbox" checked={f.v.reasoning} onChange={(e) => f.set('reasoning')(e.target.checked)} />
        <span>Reasoning</span>
      </label>
      <SettingInputs specs={answer.settings} values={f.v.settings} onChange={f.set('settings')} problems={f.problems} prefix="settings." reasoning={f.v.reasoning} />
      <SelectInput
        label="Status"
        name="status"
        value={f.v.status}
        onChange={f.set('status')}
        options={[
          { value: 'active', label: 'Active' },
          { value: 'disabled', label: 'Switched off' },
        ]}
        problems={f.problems}
      />
      <TickList label="Brains it reads" name="brains" value={f.v.brains} onChange={f.set('brains')} options={answer.brains.map((b) => ({ value: b.id, label: b.name }))} problems={f.problems} />

      <fieldset className="section" aria-label="The form people fill in">
        <legend>The form people fill in to start it</legend>
        {f.v.inputs.length === 0 && <p className="hint">No form: it starts at once.</p>}
        {f.v.inputs.map((input, i) => {
          const at = (k: keyof Input) => (v: unknown) => setInputs(f.v.inputs.map((x, j) => (j === i ? { ...x, [k]: v } : x)));
          const path = `inputs.${input.key || i}`;
          shown.add(path);
          return (
            <div key={i} className="grid6 step-part" role="group" aria-label={`Form field ${i + 1}`}>
              <TextInput label="Key" name={path} value={input.key} onChange={at('key')} problems={f.problems} />
              <TextInput label="Label" name={`inputs.${i}.label`} value={input.label} onChange={at('label')} problems={f.problems} />
              <SelectInput label="Type" name={`inputs.${i}.type`} value={input.type} onChange={at('type')} options={inputTypes} problems={f.problems} />
              <label className="tick">
                <input type="checkbox" checked={input.required} onChange={(e) => at('required')(e.target.checked)} />
                <span>Required</span>
              </label>
              <TextInput label="Help" name={`inputs.${i}.help`} value={input.help} onChange={at('help')} problems={f.problems} />
              {input.type === 'choice' && (
                <TextInput
                  label="Choices, one a line"
                  name={`inputs.${i}.choices`}
                  multiline
                  value={input.choices.join('\n')}
                  onChange={(v) => at('choices')(String(v ?? '').split('\n'))}
                  problems={f.problems}
                />
              )}
              <button type="button" className="danger-link" onClick={() => setInputs(f.v.inputs.filter((_, j) => j !== i))}>
                Remove
              </button>
            </div>
          );
        })}
        <button type="button" onClick={() => setInputs([...f.v.inputs, { key: '', label: '', type: 'text', required: false, help: '', choices: [] }])}>
          Add a form field
        </button>
      </fieldset>

      <h3>Steps</h3>
      {f.v.steps.map((step, i) => {
        const p = `steps.${i}`;
        for (const k of ['title', 'instructions', 'max_rounds', 'tools', 'skills', 'checks']) shown.add(`${p}.${k}`);
        const rest = leftOver(f.problems, p, shown);
        const ticked = step.tools.map((t) => t.name);
        return (
          <fieldset key={i} className="section step" aria-label={`Step ${i + 1}`}>
            <legend>
              Step {i + 1}
              {step.title ? `: ${step.title}` : ''}
            </legend>
            {rest.length > 0 && (
              <ul className="problem step-problems" role="alert" aria-label={`What the server found in step ${i + 1}`}>
                {rest.map(([k, v]) => (
                  <li key={k} data-field={k}>
                    {v}
                  </li>
                ))}
              </ul>
            )}
            <TextInput label="Title" name={`${p}.title`} value={step.title} onChange={(v) => setStep(i, { title: String(v ?? '') })} problems={f.problems} />
            <TextInput label="Instructions" name={`${p}.instructions`} multiline value={step.instructions} onChange={(v) => setStep(i, { instructions: String(v ?? '') })} problems={f.problems} />
            <TickList
              label="Tools"
              name={`${p}.tools`}
              value={ticked}
              onChange={(names) => setStep(i, { tools: names.map((n) => step.tools.find((t) => t.name === n) ?? { name: n }) })}
              options={answer.tools.map((t) => ({ value: t.name, label: t.friendly_name || t.name, hint: `${t.source} · ${t.short_name}` }))}
              problems={f.problems}
            />
            {step.tools.map((t, m) => {
              const choice = tools.get(t.name);
              if (!choice?.arguments.length) return null;
              return (
                <details key={t.name}>
                  <summary>Fix arguments of {choice.friendly_name || t.name} in advance</summary>
                  {choice.arguments.map((a) => {
                    const name = `${p}.tools.${m}.preset.${a.name}`;
                    shown.add(name);
                    return (
                      <TextInput
                        key={a.name}
                        label={`${a.name}${a.required ? ' (required)' : ''}`}
                        name={name}
                        value={shownValue(t.preset?.[a.name])}
                        hint={`${a.type}${a.description ? `: ${a.description}` : ''}. Empty: the model chooses.`}
                        onChange={(v) => {
                          const preset = { ...(t.preset ?? {}) };
                          if (v === '' || v === null) delete preset[a.name];
                          else preset[a.name] = typedValue(a, String(v));
                          setStep(i, { tools: step.tools.map((x, j) => (j === m ? { ...x, preset } : x)) });
                        }}
                        problems={f.problems}
                      />
                    );
                  })}
                </details>
              );
            })}
            {answer.skills.length > 0 && (
              <TickList label="Skills" name={`${p}.skills`} value={step.skills} onChange={(v) => setStep(i, { skills: v })} options={answer.skills.map((s) => ({ value: s.id, label: s.name }))} problems={f.problems} />
            )}
            <h4>Checks</h4>
            {step.checks.length === 0 && <p className="hint">No check: the step is done when the model says so.</p>}
            {step.checks.map((c, k) => (
              <CheckEditor
                key={k}
                path={`${p}.checks.${k}`}
                check={c}
                tools={answer.tools}
                stepTools={ticked}
                problems={f.problems}
                shown={shown}
                onChange={(next) => setStep(i, { checks: step.checks.map((x, j) => (j === k ? next : x)) })}
                onRemove={() => setStep(i, { checks: step.checks.filter((_, j) => j !== k) })}
              />
            ))}
            <button type="button" onClick={() => setStep(i, { checks: [...step.checks, blankCheck()] })}>
              Add a check
            </button>
            <TextInput
              label="Round limit"
              name={`${p}.max_rounds`}
              type="number"
              value={step.max_rounds}
              onChange={(v) => setStep(i, { max_rounds: v === null ? null : Number(v) })}
              problems={f.problems}
              hint="1 to 1000 model rounds; empty: the server's default."
            />
            <p className="form-actions">
              <button type="button" disabled={i === 0} onClick={() => setSteps(f.v.steps.map((s, j) => (j === i - 1 ? f.v.steps[i] : j === i ? f.v.steps[i - 1] : s)))}>
                Move up
              </button>
              <button type="button" disabled={i === f.v.steps.length - 1} onClick={() => setSteps(f.v.steps.map((s, j) => (j === i + 1 ? f.v.steps[i] : j === i ? f.v.steps[i + 1] : s)))}>
                Move down
              </button>
              <button type="button" className="danger-link" disabled={f.v.steps.length === 1} onClick={() => setSteps(f.v.steps.filter((_, j) => j !== i))}>
                Remove the step
              </button>
            </p>
          </fieldset>
        );
      })}
      <p>
        <button type="button" onClick={() => setSteps([...f.v.steps, blankStep()])}>
          Add a step
        </button>
      </p>
      {leftOver(f.problems, 'inputs', shown).map(([k, v]) => (
        <p key={k} className="problem" role="alert" data-field={k}>
          {v}
        </p>
      ))}
      <Actions busy={f.busy} label={editing ? 'Save' : 'Save the runbook'} problems={f.problems} onCancel={onDone} />
      <p className="form-actions">
        <button type="button" disabled={checking} onClick={() => void check()}>
          Check with the server
        </button>
      </p>
      <p className="hint">
        Once saved and active, people with the right to run runbooks start it from the chat page’s Runbooks button. <a href="/chat/" target="_blank" rel="noreferrer">Try it in a chat</a>.
      </p>
    </form>
  );
}

function CheckEditor(props: {
  path: string;
  check: Check;
  tools: ToolChoice[];
  stepTools: string[];
  problems?: Problems;
  shown: Set<string>;
  onChange: (c: Check) => void;
  onRemove: () => void;
}) {
  const { path, check: c } = props;
  for (const k of ['kind', 'tool', 'arguments', 'conditions']) props.shown.add(`${path}.${k}`);
  const runs = c.kind === 'gateway_runs';
  // A check of the step's own calls names one of its tools; a check the
  // server runs only looks, so only read-only tools are offered.
  const offered = runs ? props.tools.filter((t) => t.read_only) : props.tools.filter((t) => props.stepTools.includes(t.name));
  const tool = props.tools.find((t) => t.name === c.tool);
  const set = (change: Partial<Check>) => props.onChange({ ...c, ...change });
  return (
    <div className="check" role="group" aria-label={`Check ${Number(path.split('.').pop()) + 1}`}>
      <SelectInput label="Kind" name={`${path}.kind`} value={c.kind} onChange={(v) => set({ kind: String(v) })} options={checkKinds} problems={props.problems} />
      <SelectInput
        label="Tool"
        name={`${path}.tool`}
        value={c.tool}
        onChange={(v) => set({ tool: String(v ?? ''), arguments: {}, conditions: [] })}
        blank="Choose a tool"
        options={offered.map((t) => ({ value: t.name, label: t.friendly_name || t.name }))}
        problems={props.problems}
        hint={runs ? undefined : 'Tick the tool among the step’s tools first.'}
      />
      {runs &&
        tool?.arguments.map((a) => {
          const name = `${path}.arguments.${a.name}`;
          props.shown.add(name);
          return (
            <TextInput
              key={a.name}
              label={`Argument ${a.name}`}
              name={name}
              value={shownValue(c.arguments[a.name])}
              hint={a.description}
              onChange={(v) => {
                const args = { ...c.arguments };
                if (v === '' || v === null) delete args[a.name];
                else args[a.name] = typedValue(a, String(v));
                set({ arguments: args });
              }}
              problems={props.problems}
            />
          );
        })}
      {c.conditions.map((cond, k) => {
        const at = (key: keyof Condition) => (v: unknown) => set({ conditions: c.conditions.map((x, j) => (j === k ? { ...x, [key]: String(v ?? '') } : x)) });
        const cp = `${path}.conditions.${k}`;
        for (const key of ['field', 'is', 'value']) props.shown.add(`${cp}.${key}`);
        return (
          <div key={k} className="inline-add" role="group" aria-label={`Condition ${k + 1}`}>
            <SelectInput
              label="Field of the answer"
              name={`${cp}.field`}
              value={cond.field}
              onChange={at('field')}
              blank="The whole answer"
              options={(tool?.answer_fields ?? []).map((x) => ({ value: x, label: x }))}
              problems={props.problems}
            />
            <SelectInput label="Is" name={`${cp}.is`} value={cond.is} onChange={at('is')} options={conditionWords} problems={props.problems} />
            {cond.is !== 'present' && <TextInput label="Value" name={`${cp}.value`} value={cond.value} onChange={at('value')} problems={props.problems} />}
            <button type="button" className="danger-link" onClick={() => set({ conditions: c.conditions.filter((_, j) => j !== k) })}>
              Remove
            </button>
          </div>
        );
      })}
      <p className="form-actions">
        <button type="button" onClick={() => set({ conditions: [...c.conditions, { field: '', is: 'equals', value: '' }] })} disabled={!c.tool}>
          Add a condition
        </button>
        <button type="button" className="danger-link" onClick={props.onRemove}>
          Remove the check
        </button>
      </p>
    </div>
  );
}

interface RunState {
  status: string;
  step: number;
  steps: { position: number; title: string; status: string; problem?: string; options?: string[] }[];
}

// A trial run: the saved runbook run for real, in a conversation of the
// person's own, its steps followed as its stream tells them and the
// questions it asks answered here. The conversation stays in the chat.
function TrialRun({ runbook, onDone }: { runbook: Row; onDone: () => void }) {
  const form = useQuery({ queryKey: ['runbook-form', runbook.id], queryFn: () => get<FormAnswer>(`/v1/runbooks/${runbook.id}/form`), gcTime: 0 });
  const inputs = form.data?.runbook?.inputs ?? [];
  const [values, setValues] = useState<Record<string, string>>({});
  const chat = useRef<string>();
  const [chatId, setChatId] = useState<string>();
  const [steps, setSteps] = useState<RunState['steps']>([]);
  const [said, setSaid] = useState('');
  const [end, setEnd] = useState<{ status: string; text: string }>();
  const [waiting, setWaiting] = useState<RunState>();
  const [answer, setAnswer] = useState('');
  const [problems, setProblems] = useState<Problems>();
  const [busy, setBusy] = useState(false);
  const onFrame = (f: Frame) => {
    if (f.type === 'chat_created' && f.chat_id) {
      chat.current = f.chat_id;
      setChatId(f.chat_id);
    }
    const m = (f.message ?? {}) as Record<string, unknown>;
    if (f.type === 'runbook_start') setSteps(((m.steps as RunState['steps']) ?? []).map((st) => ({ ...st, status: st.status ?? '' })));
    if (f.type === 'runbook_step') setSteps((old) => old.map((st) => (st.position === m.position ? { ...st, status: String(m.status ?? '') } : st)));
    if (f.type === 'runbook_end') setEnd({ status: String(m.status ?? ''), text: String(m.text ?? '') });
    if (f.type === 'delta' && !f.is_agent && typeof f.message === 'string') setSaid((t) => t + f.message);
  };
  const follow = async (path: string, body: Record<string, unknown>) => {
    setBusy(true);
    setProblems(undefined);
    setSaid('');
    setWaiting(undefined);
    setEnd(undefined);
    try {
      const opened = await openStream(path, { ...body, timezone: Intl.DateTimeFormat().resolvedOptions().timeZone }, onFrame, new AbortController().signal);
      await opened.done;
      // The stream may end on a question without saying so: where the run
      // stands is read from the conversation.
      if (chat.current) {
        const h = await post<{ meta: { runbooks?: RunState[] } }>('/v1/chat/history', { chat_id: chat.current });
        const state = h.meta.runbooks?.[h.meta.runbooks.length - 1];
        if (state) {
          setSteps(state.steps);
          // A run that waits for an answer has not ended, whatever its
          // stream's last word.
          if (state.status === 'waiting') {
            setWaiting(state);
            setEnd(undefined);
          }
        }
      }
    } catch (err) {
      setProblems(problemsOf(err, inputs.map((i) => i.key)));
    } finally {
      setBusy(false);
    }
  };
  const asked = waiting?.steps.find((st) => st.position === waiting.step) ?? waiting?.steps.find((st) => st.status === 'waiting');
  const started = steps.length > 0 || !!chatId;
  return (
    <section className="panel" aria-label={`Trial run of ${runbook.name}`}>
      <header className="screen-head">
        <h2>Trial run of {runbook.name}</h2>
        <button onClick={onDone}>Close</button>
      </header>
      <p className="hint">It runs for real, with its tools, in a new conversation of yours that stays in the chat.</p>
      {!started && (
        <form
          noValidate
          onSubmit={(e) => {
            e.preventDefault();
            void follow('/v1/chat/runbook', { runbook_id: runbook.id, inputs: values });
          }}
        >
          {inputs.map((i) => (
            <Field key={i.key} label={i.label + (i.required ? ' *' : '')} name={i.key} problems={problems} hint={i.help || undefined}>
              {i.type === 'choice' ? (
                <select value={values[i.key] ?? ''} onChange={(e) => setValues({ ...values, [i.key]: e.target.value })}>
                  <option value="" />
                  {i.choices.map((c) => (
                    <option key={c}>{c}</option>
                  ))}
                </select>
              ) : i.type === 'paragraph' ? (
                <textarea value={values[i.key] ?? ''} onChange={(e) => setValues({ ...values, [i.key]: e.target.value })} />
              ) : (
                <input type={i.type === 'number' ? 'number' : i.type === 'date' ? 'date' : 'text'} value={values[i.key] ?? ''} onChange={(e) => setValues({ ...values, [i.key]: e.target.value })} />
              )}
            </Field>
          ))}
          <p className="form-actions">
            <button type="submit" className="primary" disabled={busy || !form.data}>
              Start the trial run
            </button>
          </p>
        </form>
      )}
      {steps.length > 0 && (
        <ol className="trial-steps" aria-label="Steps">
          {steps.map((st) => (
            <li key={st.position} data-status={st.status}>
              {st.title} {st.status && <em>{st.status}</em>}
            </li>
          ))}
        </ol>
      )}
      {busy && <p className="hint">Running…</p>}
      {said && !end && <p className="trial-said">{said}</p>}
      {waiting && (
        <form
          className="panel"
          aria-label={`${runbook.name} is waiting`}
          onSubmit={(e) => {
            e.preventDefault();
            if (answer.trim()) void follow('/v1/chat/runbook/answer', { chat_id: chat.current, answer }).then(() => setAnswer(''));
          }}
        >
          <p>
            It is waiting{asked ? ` at “${asked.title}”` : ''}.{asked?.problem ? ` ${asked.problem}` : ''}
          </p>
          {asked?.options?.map((o) => (
            <button key={o} type="button" onClick={() => void follow('/v1/chat/runbook/answer', { chat_id: chat.current, answer: o })}>
              {o}
            </button>
          ))}
          <input aria-label="Your answer" placeholder="Or write the answer" maxLength={1000} value={answer} onChange={(e) => setAnswer(e.target.value)} />
          <p className="form-actions">
            <button type="submit" disabled={busy}>
              Answer
            </button>
            <button type="button" onClick={() => void post('/v1/chat/runbook/stop', { chat_id: chat.current }).then(() => setWaiting(undefined), (err) => setProblems(problemsOf(err)))}>
              Stop the run
            </button>
          </p>
        </form>
      )}
      {end && (
        <p className={end.status === 'completed' ? 'ok' : 'problem'} role="status" aria-label="How the trial run ended">
          {end.text || end.status}
        </p>
      )}
      <FormProblem problems={problems} />
      {chatId && (
        <p>
          <a href={`/chat/c/${encodeURIComponent(chatId)}`}>Open the conversation in the chat</a>
        </p>
      )}
    </section>
  );
}
