// The console's building blocks: tables people expect (sorting, a filter,
// paging, an empty state that says what to do), deleting only after a
// confirmation, a message after every change, and forms whose refusals
// land beside their inputs.
import { createContext, useContext, useMemo, useState, type ReactNode } from 'react';
import { can, type Me, type Meta } from '../../shared/api';
import type { Hub } from '../../shared/hub';
import { Field, FormProblem, problemsOf, type Problems } from '../../shared/fields';

interface ConsoleCtx {
  me: Me;
  meta: Meta;
  say: (text: string) => void;
  hub: Hub;
}
export const ConsoleContext = createContext<ConsoleCtx | null>(null);
export const useConsole = () => useContext(ConsoleContext)!;
export function useCan() {
  const { me } = useConsole();
  return (key: string) => can(me, key);
}

export interface Column<T> {
  label: string;
  value: (row: T) => string | number;
  render?: (row: T) => ReactNode;
}

export function Table<T>(props: {
  label: string;
  rows: T[] | undefined;
  columns: Column<T>[];
  rowKey: (row: T) => string | number;
  empty: ReactNode;
  actions?: (row: T) => ReactNode;
  pageSize?: number;
}) {
  const [sort, setSort] = useState<{ col: number; up: boolean }>({ col: 0, up: true });
  const [filter, setFilter] = useState('');
  const [page, setPage] = useState(0);
  const size = props.pageSize ?? 20;
  const shown = useMemo(() => {
    const words = filter.toLowerCase().split(/\s+/).filter(Boolean);
    const rows = (props.rows ?? []).filter((r) => {
      const text = props.columns.map((c) => String(c.value(r))).join(' ').toLowerCase();
      return words.every((w) => text.includes(w));
    });
    const col = props.columns[sort.col];
    if (col) {
      rows.sort((a, b) => {
        const x = col.value(a);
        const y = col.value(b);
        const order = typeof x === 'number' && typeof y === 'number' ? x - y : String(x).localeCompare(String(y));
        return sort.up ? order : -order;
      });
    }
    return rows;
  }, [props.rows, props.columns, filter, sort]);
  if (!props.rows) return <p className="hint">Loading…</p>;
  if (props.rows.length === 0) return <div className="empty-state">{props.empty}</div>;
  const pages = Math.max(1, Math.ceil(shown.length / size));
  const at = Math.min(page, pages - 1);
  return (
    <div className="table-box">
      {props.rows.length > 5 && (
        <input
          type="search"
          className="filter"
          aria-label={`Filter ${props.label.toLowerCase()}`}
          placeholder="Filter"
          value={filter}
          onChange={(e) => {
            setFilter(e.target.value);
            setPage(0);
          }}
        />
      )}
      <table aria-label={props.label}>
        <thead>
          <tr>
            {props.columns.map((c, i) => (
              <th key={c.label} aria-sort={sort.col === i ? (sort.up ? 'ascending' : 'descending') : 'none'}>
                <button className="link" onClick={() => setSort({ col: i, up: sort.col === i ? !sort.up : true })}>
                  {c.label}
                  {sort.col === i ? (sort.up ? ' ▲' : ' ▼') : ''}
                </button>
              </th>
            ))}
            {props.actions && <th aria-label="Actions" />}
          </tr>
        </thead>
        <tbody>
          {shown.slice(at * size, at * size + size).map((r) => (
            <tr key={props.rowKey(r)}>
              {props.columns.map((c) => (
                <td key={c.label}>{c.render ? c.render(r) : c.value(r)}</td>
              ))}
              {props.actions && <td className="actions">{props.actions(r)}</td>}
            </tr>
          ))}
        </tbody>
      </table>
      {shown.length === 0 && <p className="hint">Nothing matches the filter.</p>}
      {pages > 1 && (
        <p className="pager">
          <button disabled={at === 0} onClick={() => setPage(at - 1)}>
            Previous
          </button>
          <span>
            Page {at + 1} of {pages}
          </span>
          <button disabled={at >= pages - 1} onClick={() => setPage(at + 1)}>
            Next
          </button>
        </p>
      )}
    </div>
  );
}

// A delete button that asks first; the warning says what else goes.
// `verb` names what the button does when it is not deleting ("Forget").
export function DeleteButton({ what, warning, onDelete, verb = 'Delete' }: { what: string; warning?: string; onDelete: () => Promise<unknown>; verb?: string }) {
  const [asking, setAsking] = useState(false);
  const [problem, setProblem] = useState('');
  if (!asking)
    return (
      <button type="button" className="danger-link" onClick={() => setAsking(true)} aria-label={`${verb} ${what}`}>
        {verb}
      </button>
    );
  return (
    <span className="confirm" role="alertdialog" aria-label={`${verb} ${what}?`}>
      <span>
        {verb} {what}? {warning}
      </span>
      <button
        type="button"
        className="danger"
        onClick={() =>
          onDelete().then(
            () => setAsking(false),
            (err) => setProblem(err instanceof Error ? err.message : String(err)),
          )
        }
      >
        Yes, {verb.toLowerCase()}
      </button>
      <button type="button" onClick={() => setAsking(false)}>
        Keep
      </button>
      {problem && (
        <span className="problem" role="alert">
          {problem}
        </span>
      )}
    </span>
  );
}

// A form's values, its refusal and its saving state. `keys` are the
// request keys the form sends; a refusal's sentences for them go beside
// their inputs and any other sentence into the form's own line.
export function useForm<T extends Record<string, unknown>>(initial: T) {
  const [v, setV] = useState<T>(initial);
  const [problems, setProblems] = useState<Problems>();
  const [busy, setBusy] = useState(false);
  const set = (key: keyof T & string) => (value: unknown) => setV((old) => ({ ...old, [key]: value }));
  const run = async (keys: string[], work: () => Promise<unknown>) => {
    setBusy(true);
    setProblems(undefined);
    try {
      await work();
      return true;
    } catch (err) {
      setProblems(problemsOf(err, keys));
      return false;
    } finally {
      setBusy(false);
    }
  };
  return { v, setV, set, problems, setProblems, busy, run };
}

// Only the documented keys of a record: a key the route does not know is
// refused, so an answer's own keys are never sent back.
export function pick<T extends Record<string, unknown>>(record: T, keys: readonly string[]) {
  const out: Record<string, unknown> = {};
  for (const k of keys) if (k in record) out[k] = record[k];
  return out;
}

type Setter = (value: unknown) => void;
export function TextInput(props: {
  label: string;
  name: string;
  value: unknown;
  onChange: Setter;
  problems?: Problems;
  hint?: string;
  type?: string;
  required?: boolean;
  multiline?: boolean;
  maxLength?: number;
  placeholder?: string;
}) {
  const common = {
    value: props.value === null || props.value === undefined ? '' : String(props.value),
    name: props.name,
    required: props.required,
    maxLength: props.maxLength,
    placeholder: props.placeholder,
  };
  return (
    <Field label={props.label} name={props.name} problems={props.problems} hint={props.hint}>
      {props.multiline ? (
        <textarea rows={4} {...common} onChange={(e) => props.onChange(e.target.value)} />
      ) : (
        <input
          type={props.type ?? 'text'}
          {...common}
          onChange={(e) => props.onChange(props.type === 'number' ? (e.target.value === '' ? null : Number(e.target.value)) : e.target.value)}
        />
      )}
    </Field>
  );
}

export function SelectInput(props: {
  label: string;
  name: string;
  value: unknown;
  onChange: Setter;
  options: { value: string | number; label: string }[];
  problems?: Problems;
  hint?: string;
  blank?: string;
  numeric?: boolean;
}) {
  return (
    <Field label={props.label} name={props.name} problems={props.problems} hint={props.hint}>
      <select
        name={props.name}
        value={props.value === null || props.value === undefined ? '' : String(props.value)}
        onChange={(e) => props.onChange(e.target.value === '' ? null : props.numeric ? Number(e.target.value) : e.target.value)}
      >
        {props.blank !== undefined && <option value="">{props.blank}</option>}
        {props.options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </Field>
  );
}

// A list of choices ticked on or off, sent as the list of ticked values.
export function TickList<V extends string | number>(props: {
  label: string;
  name: string;
  value: V[] | null | undefined;
  onChange: (value: V[]) => void;
  options: { value: V; label: string; hint?: string; locked?: boolean }[];
  problems?: Problems;
  hint?: string;
}) {
  const ticked = props.value ?? [];
  const problem = props.problems?.fields[props.name];
  return (
    <fieldset className="ticks">
      <legend>{props.label}</legend>
      {props.hint && <p className="hint">{props.hint}</p>}
      {props.options.length === 0 && <p className="hint">Nothing to choose from yet.</p>}
      {props.options.map((o) => (
        <label key={o.value} className="tick">
          <input
            type="checkbox"
            checked={ticked.includes(o.value)}
            disabled={o.locked}
            onChange={(e) => props.onChange(e.target.checked ? [...ticked, o.value] : ticked.filter((t) => t !== o.value))}
          />
          <span>{o.label}</span>
          {o.hint && <span className="hint">{o.hint}</span>}
        </label>
      ))}
      {problem && (
        <span className="problem" role="alert" data-field={props.name}>
          {problem}
        </span>
      )}
    </fieldset>
  );
}

const activeOrDisabled = [
  { value: 'active', label: 'Active' },
  { value: 'disabled', label: 'Disabled' },
];

// The status most records carry: active, or disabled (kept, but unused).
export function StatusInput(props: { value: unknown; onChange: Setter; problems?: Problems; hint?: string }) {
  return <SelectInput label="Status" name="status" options={activeOrDisabled} {...props} />;
}

export function Actions({ busy, label, problems, onCancel }: { busy: boolean; label: string; problems?: Problems; onCancel?: () => void }) {
  return (
    <>
      <FormProblem problems={problems} />
      <p className="form-actions">
        <button type="submit" className="primary" disabled={busy}>
          {label}
        </button>
        {onCancel && (
          <button type="button" onClick={onCancel}>
            Cancel
          </button>
        )}
      </p>
    </>
  );
}

export function Screen({ title, children, tools }: { title: string; children: ReactNode; tools?: ReactNode }) {
  return (
    <section className="screen" aria-label={title}>
      <header className="screen-head">
        <h1>{title}</h1>
        {tools}
      </header>
      {children}
    </section>
  );
}

export const when = (t?: string) => (t ? new Date(t).toLocaleString() : '');
