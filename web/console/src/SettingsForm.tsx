// One renderer for every form the server describes (tool settings,
// built-in tools' settings, the follow-up questions of a test): sections of
// fields, each field keyed by its dotted path, values kept and sent back
// flat under those keys. Secret fields are never shown back: they start
// empty, and sent empty they keep the stored value.
import { useState } from 'react';
import { raw, post } from '../../shared/api';
import { download } from '../../shared/download';
import { Field, type Problems } from '../../shared/fields';

export interface FormOption {
  value: string;
  label: string;
}
export interface FormField {
  key: string;
  label: string;
  type: string;
  required?: boolean;
  secret?: boolean;
  options?: FormOption[];
  default?: string;
  help?: string;
  span?: number;
}
export interface FormSection {
  title?: string;
  hint?: string;
  fields: FormField[];
}
export type Values = Record<string, unknown>;

export function sectionKeys(sections: FormSection[], prefix = '') {
  return sections.flatMap((s) => s.fields.map((f) => prefix + f.key));
}

// The form's starting values: what the server gave, else each field's
// default; secrets always start empty.
export function startValues(sections: FormSection[], given: Values = {}) {
  const out: Values = {};
  for (const s of sections) {
    for (const f of s.fields) {
      if (f.secret || f.type === 'password') out[f.key] = '';
      else if (given[f.key] !== undefined && given[f.key] !== null) out[f.key] = typeof given[f.key] === 'string' ? typed(f, given[f.key] as string) : given[f.key];
      else if (f.default !== undefined && f.default !== '') out[f.key] = typed(f, f.default);
    }
  }
  for (const [k, v] of Object.entries(given)) if (!(k in out)) out[k] = v;
  return out;
}

// Values go back as the settings hold them: a number as a number, a
// checkbox as true or false, an empty number as nothing.
function typed(f: FormField, value: string | boolean): unknown {
  if (f.type === 'checkbox') return value === true || value === 'true';
  if (f.type === 'number') return value === '' || Number.isNaN(Number(value)) ? null : Number(value);
  return value;
}

export function SettingsForm(props: {
  sections: FormSection[];
  values: Values;
  onChange: (values: Values) => void;
  problems?: Problems;
  // Where a field's refusal is found: "settings.<key>" for tool settings.
  prefix?: string;
  editing?: boolean;
}) {
  const set = (key: string) => (value: unknown) => props.onChange({ ...props.values, [key]: value });
  const prefixed: Problems | undefined = props.problems && {
    form: props.problems.form,
    fields: Object.fromEntries(
      Object.entries(props.problems.fields).flatMap(([k, v]) => {
        const p = props.prefix ?? '';
        return k.startsWith(p) ? [[k.slice(p.length), v]] : [];
      }),
    ),
  };
  return (
    <>
      {props.sections.map((s, i) => (
        <fieldset key={s.title ?? i} className="section">
          {s.title && <legend>{s.title}</legend>}
          {s.hint && <p className="hint">{s.hint}</p>}
          <div className="grid6">
            {s.fields.map((f) => (
              <div key={f.key} style={{ gridColumn: `span ${f.span && f.span > 0 ? Math.min(6, f.span) : 6}` }} hidden={f.type === 'hidden'}>
                <FieldInput field={f} value={props.values[f.key]} values={props.values} onChange={set(f.key)} onChangeMany={(more) => props.onChange({ ...props.values, ...more })} problems={prefixed} editing={props.editing} />
              </div>
            ))}
          </div>
        </fieldset>
      ))}
    </>
  );
}

function FieldInput(props: {
  field: FormField;
  value: unknown;
  values: Values;
  onChange: (v: unknown) => void;
  onChangeMany: (v: Values) => void;
  problems?: Problems;
  editing?: boolean;
}) {
  const f = props.field;
  const text = props.value === undefined || props.value === null ? '' : String(props.value);
  const label = f.label + (f.required ? ' *' : '');
  if (f.type === 'hidden') return null;
  if (f.type === 'checkbox') {
    const checked = props.value === true || props.value === 'true';
    return (
      <Field label={label} name={f.key} problems={props.problems} hint={f.help}>
        <input type="checkbox" className="check" checked={checked} onChange={(e) => props.onChange(e.target.checked)} />
      </Field>
    );
  }
  if (f.type === 'select') {
    return (
      <Field label={label} name={f.key} problems={props.problems} hint={f.help}>
        <select value={text} onChange={(e) => props.onChange(e.target.value)}>
          {!f.required && <option value="">—</option>}
          {(f.options ?? []).map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      </Field>
    );
  }
  if (f.type === 'textarea' || f.type === 'pairs') {
    // A list the settings hold (one entry a line) goes back as a list.
    const list = Array.isArray(props.value);
    return (
      <Field label={label} name={f.key} problems={props.problems} hint={f.help ?? (f.type === 'pairs' ? 'One “name: value” a line.' : undefined)}>
        {list ? (
          <LinesArea rows={4} value={props.value as unknown[]} onChange={props.onChange} />
        ) : (
          <textarea rows={f.type === 'pairs' ? 3 : 4} value={text} onChange={(e) => props.onChange(e.target.value)} />
        )}
      </Field>
    );
  }
  if (f.type === 'callback') {
    return (
      <Field label={label} name={f.key} problems={props.problems} hint={f.help ?? 'Copy this address into the service.'}>
        <input readOnly value={text || f.default || ''} onFocus={(e) => e.target.select()} />
      </Field>
    );
  }
  if (f.type === 'database_file') return <DatabaseFile {...props} label={label} />;
  const secret = f.secret || f.type === 'password';
  return (
    <Field label={label} name={f.key} problems={props.problems} hint={secret && props.editing ? 'Stored and never shown; leave empty to keep it.' : f.help}>
      <input
        type={secret ? 'password' : f.type === 'number' ? 'number' : 'text'}
        autoComplete={secret ? 'new-password' : 'off'}
        value={text}
        onChange={(e) => props.onChange(typed(f, e.target.value))}
      />
    </Field>
  );
}

// The text of a list as the person types it, handed on as its lines.
function LinesArea({ value, onChange, ...rest }: { value: unknown[]; onChange: (v: unknown) => void; rows: number }) {
  const [raw, setRaw] = useState(() => value.join('\n'));
  return (
    <textarea
      {...rest}
      value={raw}
      onChange={(e) => {
        setRaw(e.target.value);
        onChange(e.target.value.split('\n').map((l) => l.trim()).filter(Boolean));
      }}
    />
  );
}

// A kept SQLite database: uploaded, or started new and empty; its id goes
// into the field and its name and time into the hidden companions. A copy
// of it as it is now can be downloaded (the tool may have written to it).
function DatabaseFile(props: { field: FormField; value: unknown; values: Values; onChangeMany: (v: Values) => void; problems?: Problems; label: string }) {
  const key = props.field.key;
  const [problem, setProblem] = useState('');
  const kept = (d: { id: string; name: string; added: string }) => {
    setProblem('');
    props.onChangeMany({ [key]: d.id, [`${key}_name`]: d.name, [`${key}_added`]: d.added });
  };
  const upload = async (file: File) => {
    const body = new FormData();
    body.append('file', file);
    try {
      const res = await raw('/v1/tools/databases', { method: 'POST', body });
      kept(await res.json());
    } catch (err) {
      setProblem(err instanceof Error ? err.message : String(err));
    }
  };
  const name = props.values[`${key}_name`];
  const fieldProblem = props.problems?.fields[key];
  return (
    <fieldset className="plain database">
      <legend>{props.label}</legend>
      {props.value ? <p>Kept: {String(name || props.value)}</p> : <p className="hint">No database yet.</p>}
      <label className="upload">
        Upload a database
        <input type="file" aria-label="Upload a database" onChange={(e) => e.target.files?.[0] && void upload(e.target.files[0])} />
      </label>
      <button type="button" onClick={() => void post<{ id: string; name: string; added: string }>('/v1/tools/databases/new').then(kept, (err) => setProblem(String(err.message)))}>
        Start a new, empty one
      </button>
      {Boolean(props.value) && (
        <button
          type="button"
          onClick={() => void download(`/v1/tools/databases/${encodeURIComponent(String(props.value))}`, 'database.db').catch((err) => setProblem(String(err.message)))}
        >
          Download a copy
        </button>
      )}
      {props.field.help && <p className="hint">{props.field.help}</p>}
      {(problem || fieldProblem) && (
        <span className="problem" role="alert" data-field={key}>
          {problem || fieldProblem}
        </span>
      )}
    </fieldset>
  );
}
