// Runbooks in a chat: the picker of the runbooks this person may run here,
// the start form from a runbook's inputs, and the question a waiting run
// puts to the person.
import { useQuery } from '@tanstack/react-query';
import { useState } from 'react';
import { get } from '../../shared/api';
import { Icon } from '../../shared/icons';
import { Field, FormProblem, problemsOf, type Problems } from '../../shared/fields';

interface Input {
  key: string;
  label: string;
  type: string;
  required: boolean;
  help?: string;
  choices?: string[];
}
export interface Runbook {
  id: number;
  name: string;
  about?: string;
  inputs: Input[];
  asks_first?: string[];
  problem?: string;
}
export interface RunbookState {
  id: number;
  name: string;
  status: string;
  step: number;
  steps: { position: number; title: string; status: string; problem?: string; options?: string[] }[];
}

export function RunbookPicker({ deviceId, onStart, onClose }: {
  deviceId?: string;
  onStart: (id: number, inputs: Record<string, string>) => Promise<void>;
  onClose: () => void;
}) {
  const list = useQuery({
    queryKey: ['runbooks', deviceId],
    queryFn: () => get<{ runbooks: Runbook[] }>(`/v1/chat/runbooks${deviceId ? `?device_id=${encodeURIComponent(deviceId)}` : ''}`),
  });
  const [chosen, setChosen] = useState<Runbook>();
  const [values, setValues] = useState<Record<string, string>>({});
  const [problems, setProblems] = useState<Problems>();
  if (!chosen) {
    return (
      <div className="panel" role="dialog" aria-label="Runbooks">
        <button className="icon close" aria-label="Close" onClick={onClose}><Icon name="close" /></button>
        <h2>Run a runbook</h2>
        {list.data?.runbooks.length === 0 && <p className="hint">No runbook is ready for you here.</p>}
        <ul className="plain">
          {list.data?.runbooks.map((r) => (
            <li key={r.id}>
              <button disabled={!!r.problem} onClick={() => setChosen(r)}>{r.name}</button>
              {r.about && <span className="hint"> {r.about}</span>}
              {r.problem && <span className="problem"> {r.problem}</span>}
            </li>
          ))}
        </ul>
      </div>
    );
  }
  const start = async (e: React.FormEvent) => {
    e.preventDefault();
    try {
      await onStart(chosen.id, values);
    } catch (err) {
      setProblems(problemsOf(err, chosen.inputs.map((i) => i.key)));
    }
  };
  return (
    <form className="panel" onSubmit={start} aria-label={chosen.name}>
      <button type="button" className="icon close" aria-label="Close" onClick={onClose}><Icon name="close" /></button>
      <h2>{chosen.name}</h2>
      {chosen.inputs.map((i) => (
        <Field key={i.key} label={i.label} name={i.key} problems={problems} hint={i.help}>
          {i.type === 'choice' ? (
            <select value={values[i.key] ?? ''} onChange={(e) => setValues({ ...values, [i.key]: e.target.value })}>
              <option value="" />
              {i.choices?.map((c) => <option key={c}>{c}</option>)}
            </select>
          ) : i.type === 'paragraph' ? (
            <textarea value={values[i.key] ?? ''} onChange={(e) => setValues({ ...values, [i.key]: e.target.value })} />
          ) : (
            <input type={i.type === 'number' ? 'number' : i.type === 'date' ? 'date' : 'text'} value={values[i.key] ?? ''}
              onChange={(e) => setValues({ ...values, [i.key]: e.target.value })} />
          )}
        </Field>
      ))}
      {!!chosen.asks_first?.length && (
        <p className="hint">Starting it allows, without asking again: {chosen.asks_first.join(', ')}.</p>
      )}
      <FormProblem problems={problems} />
      <button type="submit" className="primary">Start</button>
    </form>
  );
}

export function WaitingRunbook({ run, onAnswer, onStop }: {
  run: RunbookState;
  onAnswer: (answer: string) => Promise<void>;
  onStop: () => Promise<void>;
}) {
  const step = run.steps.find((s) => s.position === run.step) ?? run.steps.find((s) => s.status === 'waiting');
  const [text, setText] = useState('');
  const [problem, setProblem] = useState<string>();
  const answer = async (a: string) => {
    if (!a.trim()) return setProblem('Choose an answer or write one.');
    try {
      await onAnswer(a);
    } catch (err) {
      setProblem(err instanceof Error ? err.message : String(err));
    }
  };
  return (
    <div className="panel runbook-wait" role="group" aria-label={`${run.name} is waiting`}>
      <strong>{run.name}</strong> is waiting{step ? ` at “${step.title}”` : ''}.
      {step?.problem && <p>{step.problem}</p>}
      {step?.options?.map((o) => <button key={o} onClick={() => void answer(o)}>{o}</button>)}
      <form onSubmit={(e) => { e.preventDefault(); void answer(text); }}>
        <input maxLength={1000} value={text} onChange={(e) => setText(e.target.value)} aria-label="Your answer" />
      </form>
      {problem && <p className="problem">{problem}</p>}
      <button onClick={() => void onStop()}>Stop the runbook</button>
    </div>
  );
}
