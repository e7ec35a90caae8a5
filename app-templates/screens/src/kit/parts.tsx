import type { ReactNode } from "react";

export function Page({ title, actions, children }: { title: string; actions?: ReactNode; children?: ReactNode }) {
  return (
    <section className="page">
      <header className="page-head">
        <h1>{title}</h1>
        <div className="page-actions">{actions}</div>
      </header>
      <div className="page-body">{children}</div>
    </section>
  );
}

export function Button(props: { children: ReactNode; onClick?: () => void; kind?: "main" | "plain" | "danger"; type?: "button" | "submit"; disabled?: boolean }) {
  return (
    <button type={props.type ?? "button"} className={`button ${props.kind ?? "plain"}`} onClick={props.onClick} disabled={props.disabled}>
      {props.children}
    </button>
  );
}

export function Field({ label, problem, children }: { label: string; problem?: string; children: ReactNode }) {
  return (
    <label className="field">
      <span className="field-label">{label}</span>
      {children}
      {problem ? <span className="field-problem">{problem}</span> : null}
    </label>
  );
}

export function Notice({ children }: { children: ReactNode }) {
  return <p className="notice">{children}</p>;
}

// One column of a grid or list: its heading and how a row shows it.
export type Column<T> = { key: string; label: string; show: (row: T) => ReactNode };

export function DataGrid<T extends { id: number }>({ rows, columns, onOpen }: { rows: T[]; columns: Column<T>[]; onOpen?: (row: T) => void }) {
  return (
    <table className="grid">
      <thead>
        <tr>{columns.map((c) => <th key={c.key}>{c.label}</th>)}</tr>
      </thead>
      <tbody>
        {rows.map((row) => (
          <tr key={row.id} onClick={onOpen ? () => onOpen(row) : undefined}>
            {columns.map((c) => <td key={c.key}>{c.show(row)}</td>)}
          </tr>
        ))}
      </tbody>
    </table>
  );
}
