// What a tool call did, as the server chose to show it to this person:
// where it acted, what was sent and what came back, each field drawn by
// the word the tool gives it (statements and commands in colour, rows as a
// table, bodies by their content type). Nothing here decides who may see
// a call: the page draws what the server sends.
import { Code } from '../../shared/code';

export interface ShownField {
  name: string; // "" is the whole input or answer
  value: unknown;
  as?: string;
}
export interface ToolCallDetail {
  name?: string;
  friendly_name?: string;
  status?: string;
  duration_ms?: number;
  where?: ShownField[];
  sent?: ShownField[];
  answered?: ShownField[];
  error?: string;
}

const acronyms: Record<string, string> = { sql: 'SQL', url: 'URL', id: 'ID', html: 'HTML', json: 'JSON' };
const label = (name: string) =>
  name
    .split('_')
    .map((w, i) => acronyms[w.toLowerCase()] ?? (i === 0 ? w.replace(/^./, (c) => c.toUpperCase()) : w))
    .join(' ');
const json = (value: unknown) => JSON.stringify(value, null, 2);

export function ToolDetail({ detail }: { detail: ToolCallDetail }) {
  const { where, sent, answered, error } = detail;
  return (
    <div className="detail" role="region" aria-label={`What ${detail.friendly_name || detail.name || 'the tool'} did`}>
      {where?.length ? (
        <dl className="where">
          {where.map((f) => (
            <div key={f.name}>
              <dt>{label(f.name)}</dt>
              <dd>{typeof f.value === 'string' ? f.value : JSON.stringify(f.value)}</dd>
            </div>
          ))}
        </dl>
      ) : null}
      {sent?.length ? <Part title="Sent" fields={sent} /> : null}
      {answered?.length ? <Part title="Answered" fields={answered} /> : null}
      {error && <p className="problem">{error}</p>}
      {!where?.length && !sent?.length && !answered?.length && !error && <p className="hint">Nothing to show of this call.</p>}
    </div>
  );
}

function Part({ title, fields }: { title: string; fields: ShownField[] }) {
  return (
    <section className="detail-part">
      <h4>{title}</h4>
      {fields.map((f, i) => (
        <div key={`${f.name}-${i}`} className="shown" data-as={f.as ?? 'json'} data-field={f.name}>
          {f.name && <span className="field-name">{label(f.name)}</span>}
          <Drawn field={f} />
        </div>
      ))}
    </section>
  );
}

// A field's value apart from its companion (a body's content type, a
// table's columns), which the server sends beside it under the field's own
// name.
function split(field: ShownField, partner: string): [unknown, unknown] {
  const v = field.value;
  if (v && typeof v === 'object' && !Array.isArray(v) && partner in v) {
    const o = v as Record<string, unknown>;
    return [field.name in o ? o[field.name] : o[''], o[partner]];
  }
  return [v, undefined];
}

function Drawn({ field }: { field: ShownField }) {
  const v = field.value;
  switch (field.as) {
    case 'text':
      return typeof v === 'string' ? <pre className="text">{v}</pre> : <Code text={json(v)} language="json" />;
    case 'command':
      return <Code text={typeof v === 'string' ? v : json(v)} language="bash" className="command" />;
    case 'sql':
      return <Code text={typeof v === 'string' ? v : json(v)} language="sql" />;
    case 'yaml':
      return <Code text={typeof v === 'string' ? v : json(v)} language="yaml" />;
    case 'javascript':
      return <Code text={typeof v === 'string' ? v : json(v)} language="javascript" />;
    case 'body': {
      const [content, type] = split(field, 'content_type');
      return <Body content={content} type={typeof type === 'string' ? type : ''} />;
    }
    case 'table': {
      const [rows, columns] = split(field, 'columns');
      return <Table rows={rows} columns={Array.isArray(columns) ? columns.map(String) : undefined} />;
    }
    case 'records':
      return <Table rows={v} />;
    case 'value':
      return v !== null && typeof v === 'object' ? <Code text={json(v)} language="json" /> : <span className="value">{String(v)}</span>;
    default:
      // Plain JSON; a lone word or number reads better as itself.
      return v !== null && typeof v === 'object' ? <Code text={json(v)} language="json" /> : <span className="value">{String(v)}</span>;
  }
}

// A body by its content type: JSON laid out, markup as its source (never
// live), anything else as text.
function Body({ content, type }: { content: unknown; type: string }) {
  if (typeof content !== 'string') return <Code text={json(content)} language="json" />;
  if (/json/i.test(type)) {
    try {
      return <Code text={json(JSON.parse(content))} language="json" />;
    } catch {
      // not JSON after all: shown as it came
    }
  }
  if (/html|xml/i.test(type)) return <Code text={content} language="xml" />;
  if (/yaml/i.test(type)) return <Code text={content} language="yaml" />;
  if (/javascript/i.test(type)) return <Code text={content} language="javascript" />;
  return <pre className="text">{content}</pre>;
}

const kMaxRows = 200;

function cell(v: unknown) {
  if (v === null || v === undefined) return <span className="null">null</span>;
  return typeof v === 'object' ? JSON.stringify(v) : String(v);
}

// Rows as a table: lists under the named columns, or objects under their
// keys. What is not a list of rows is shown as JSON.
function Table({ rows, columns }: { rows: unknown; columns?: string[] }) {
  if (!Array.isArray(rows)) return <Code text={json(rows)} language="json" />;
  if (rows.length === 0) return <p className="hint">No rows.</p>;
  const objects = rows.every((r) => r && typeof r === 'object' && !Array.isArray(r));
  let heads: string[];
  let cells: unknown[][];
  if (objects) {
    heads = columns ?? [...new Set(rows.flatMap((r) => Object.keys(r as object)))];
    cells = rows.map((r) => heads.map((h) => (r as Record<string, unknown>)[h]));
  } else if (rows.every(Array.isArray)) {
    const width = Math.max(...rows.map((r) => (r as unknown[]).length));
    heads = columns ?? Array.from({ length: width }, (_, i) => String(i + 1));
    cells = rows as unknown[][];
  } else {
    heads = columns?.slice(0, 1) ?? ['value'];
    cells = rows.map((r) => [r]);
  }
  const shown = cells.slice(0, kMaxRows);
  return (
    <div className="table-box">
      <table className="rows">
        <thead>
          <tr>{heads.map((h, i) => <th key={i} scope="col">{h}</th>)}</tr>
        </thead>
        <tbody>
          {shown.map((r, i) => (
            <tr key={i}>{heads.map((_, j) => <td key={j}>{cell(r[j])}</td>)}</tr>
          ))}
        </tbody>
      </table>
      <p className="hint">
        {rows.length} {rows.length === 1 ? 'row' : 'rows'}
        {rows.length > kMaxRows ? `, the first ${kMaxRows} shown` : ''}
      </p>
    </div>
  );
}
