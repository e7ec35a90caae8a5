export const TextCell = ({ value }: { value: string }) => <span>{value}</span>;
export const NumberCell = ({ value }: { value: number }) => <span className="number">{value}</span>;
export const MoneyCell = ({ value, currency }: { value: number; currency: string }) => (
  <span className="number">{value.toFixed(2)} {currency}</span>
);
export const DateCell = ({ value }: { value: string }) => <span>{value}</span>;
export const Check = ({ value }: { value: boolean }) => <span>{value ? "✓" : ""}</span>;
export const Badge = ({ value }: { value: string }) => (value ? <span className="badge">{value}</span> : null);
export const RefCell = ({ label }: { label?: string | null }) => <span>{label ?? ""}</span>;
export const TextLine = ({ value }: { value: string }) => <p>{value}</p>;
export const Paragraphs = ({ value }: { value: string }) => (
  <>{value.split(/\n\s*\n/).map((p, i) => <p key={i}>{p}</p>)}</>
);
