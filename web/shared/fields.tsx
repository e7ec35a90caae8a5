// Errors beside their fields: a refusal's `fields` sentences go under the
// input of each key; what no input shows goes in the form's own line.
import { cloneElement, useId, type ReactElement } from 'react';
import { ApiError } from './api';

export interface Problems {
  form?: string;
  fields: Record<string, string>;
}

export function problemsOf(err: unknown, shown: string[] = []): Problems {
  if (err instanceof ApiError) {
    const fields = err.fields;
    const unshown = Object.entries(fields).filter(([k]) => !shown.includes(k));
    const form = Object.keys(fields).length === 0 || unshown.length > 0
      ? [err.description, ...unshown.map(([, v]) => v)].filter(Boolean).join(' ')
      : undefined;
    return { form, fields };
  }
  return { form: err instanceof Error ? err.message : String(err), fields: {} };
}

export function Field(props: { label: string; name: string; problems?: Problems; children: ReactElement; hint?: string }) {
  const id = useId();
  const problem = props.problems?.fields[props.name];
  const note = `${id}-note`;
  return (
    <div className="field">
      <label className="label" htmlFor={id}>
        {props.label}
      </label>
      {cloneElement(props.children, { id, 'aria-describedby': note, 'aria-invalid': problem ? true : undefined })}
      {props.hint && !problem && (
        <span className="hint" id={note}>
          {props.hint}
        </span>
      )}
      {problem && (
        <span className="problem" role="alert" data-field={props.name} id={note}>
          {problem}
        </span>
      )}
    </div>
  );
}

export function FormProblem({ problems }: { problems?: Problems }) {
  return problems?.form ? (
    <p className="problem" role="alert">
      {problems.form}
    </p>
  ) : null;
}
