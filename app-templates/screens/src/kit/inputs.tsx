type Props<T> = { value: T; onChange: (v: T) => void; required?: boolean };

export function TextInput({ value, onChange, required }: Props<string>) {
  return <input className="input" value={value} required={required} onChange={(e) => onChange(e.target.value)} />;
}

export function EmailInput({ value, onChange, required }: Props<string>) {
  return <input className="input" type="email" value={value} required={required} onChange={(e) => onChange(e.target.value)} />;
}

export function TextArea({ value, onChange, required }: Props<string>) {
  return <textarea className="input" rows={5} value={value} required={required} onChange={(e) => onChange(e.target.value)} />;
}

export function NumberInput({ value, onChange, required }: Props<number>) {
  return <input className="input" type="number" value={value} required={required} onChange={(e) => onChange(Number(e.target.value))} />;
}

export function MoneyInput({ value, onChange, required, currency }: Props<number> & { currency: string }) {
  return (
    <span className="money-input">
      <input className="input" type="number" step="0.01" value={value} required={required} onChange={(e) => onChange(Number(e.target.value))} />
      <span>{currency}</span>
    </span>
  );
}

export function DateInput({ value, onChange, required }: Props<string>) {
  return <input className="input" type="date" value={value} required={required} onChange={(e) => onChange(e.target.value)} />;
}

export function Select({ value, onChange, required, options }: Props<string> & { options: readonly string[] }) {
  return (
    <select className="input" value={value} required={required} onChange={(e) => onChange(e.target.value)}>
      <option value="" />
      {options.map((o) => <option key={o} value={o}>{o}</option>)}
    </select>
  );
}

export function Toggle({ value, onChange }: Props<boolean>) {
  return <input type="checkbox" checked={value} onChange={(e) => onChange(e.target.checked)} />;
}

export function RefPicker({ value, onChange, required, choices }: Props<number | null> & { choices: { id: number; label: string }[] }) {
  return (
    <select className="input" value={value ?? ""} required={required} onChange={(e) => onChange(e.target.value === "" ? null : Number(e.target.value))}>
      <option value="" />
      {choices.map((c) => <option key={c.id} value={c.id}>{c.label}</option>)}
    </select>
  );
}
