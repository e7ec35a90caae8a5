// The workspace's dashboard: what happened over the chosen period (kept as
// the person's setting "dashboard.period"), counted in their time zone,
// against the period before; and the live figures the hub sends on its
// "dashboard" topic. Also the open-source components of every part.
import { useQuery } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { get, put } from '../../shared/api';
import { Screen, Table, useConsole, when } from './ui';

interface Totals {
  conversations: number;
  turns: number;
  failed_turns: number;
  tool_calls: number;
  failed_tool_calls: number;
  refused_tool_calls: number;
  input_tokens: number;
  output_tokens: number;
}
interface Board {
  period: string;
  since: string;
  as_of: string;
  activity: { day: string; conversations: number; turns: number; tool_calls: number; tokens: number }[];
  totals: Totals;
  previous?: Totals;
  agents: { key: string; name: string; runs: number; failed: number; cancelled: number; avg_seconds: number }[];
  runbooks: { name: string; runs: number; completed: number; failed: number; open: number; avg_seconds: number; last_run: string }[];
  skills: { name: string; title: string; loads: number; runs: number }[];
  brains: { reads: number; writes: number; brains: { name: string; documents: number }[] };
  tools: { used: { name: string; label: string; kind: string; calls: number; failed: number; refused: number; avg_ms: number }[] };
  models: { label: string; calls: number; input_tokens: number; output_tokens: number }[];
  conversations: { uid: string; title: string; input_tokens: number; output_tokens: number }[];
  people: { name: string; turns: number }[];
}
interface Live {
  connected: number;
  sessions: number;
  running: number;
  waiting_approval: number;
}

const periods = [
  { value: '7d', label: 'Last 7 days' },
  { value: '30d', label: 'Last 30 days' },
  { value: 'all', label: 'Since the start' },
];
const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
const n = (v: number) => v.toLocaleString();

export function DashboardScreen() {
  const { hub } = useConsole();
  const settings = useQuery({ queryKey: ['my-settings'], queryFn: () => get<Record<string, string>>('/v1/me/settings') });
  const stored = settings.data?.['dashboard.period'];
  const [chosen, setChosen] = useState<string>();
  const period = chosen ?? (periods.some((p) => p.value === stored) ? stored! : '7d');
  const [fresh, setFresh] = useState(0);
  const board = useQuery({
    queryKey: ['dashboard', period, fresh],
    queryFn: () => get<Board>(`/v1/dashboard?period=${period}&zone=${encodeURIComponent(zone)}${fresh ? '&fresh=1' : ''}`),
    enabled: !!settings.data || !!settings.error,
  });
  const [live, setLive] = useState<Live>();
  useEffect(() => hub.subscribe('dashboard', (p) => setLive(p as unknown as Live)), [hub]);
  const choose = (value: string) => {
    setChosen(value);
    void put('/v1/me/settings/dashboard.period', { value }).catch(() => undefined);
  };
  const b = board.data;
  const compare = (key: keyof Totals, label: string) => {
    const now = b?.totals[key] ?? 0;
    const before = b?.previous?.[key];
    return (
      <div className="figure" key={key}>
        <strong>{n(now)}</strong>
        <span>{label}</span>
        {before !== undefined && <span className="hint">{before === 0 ? (now ? 'new' : 'as before') : `${now >= before ? '+' : ''}${Math.round(((now - before) / before) * 100)}% on the period before`}</span>}
      </div>
    );
  };
  return (
    <Screen
      title="Dashboard"
      tools={
        <span className="form-actions head-tools">
          <select aria-label="Period" value={period} onChange={(e) => choose(e.target.value)}>
            {periods.map((p) => (
              <option key={p.value} value={p.value}>
                {p.label}
              </option>
            ))}
          </select>
          <button onClick={() => setFresh((x) => x + 1)}>Count again</button>
        </span>
      }
    >
      <section aria-label="Now" className="figures">
        <div className="figure">
          <strong>{live ? n(live.connected) : '…'}</strong>
          <span>people on the chat page</span>
        </div>
        <div className="figure">
          <strong>{live ? n(live.sessions) : '…'}</strong>
          <span>sessions</span>
        </div>
        <div className="figure">
          <strong>{live ? n(live.running) : '…'}</strong>
          <span>answers being written</span>
        </div>
        <div className="figure">
          <strong>{live ? n(live.waiting_approval) : '…'}</strong>
          <span>waiting for an approval</span>
        </div>
      </section>
      {!b && <p className="hint">Loading…</p>}
      {b && (
        <>
          <p className="hint">
            Since {when(b.since)}, counted {when(b.as_of)} in {zone}.
          </p>
          <section aria-label="Totals" className="figures">
            {compare('conversations', 'conversations')}
            {compare('turns', 'turns')}
            {compare('failed_turns', 'failed turns')}
            {compare('tool_calls', 'tool calls')}
            {compare('refused_tool_calls', 'refused tool calls')}
            {compare('input_tokens', 'tokens read')}
            {compare('output_tokens', 'tokens written')}
          </section>
          <h2>Day by day</h2>
          <Table label="Day by day" rows={b.activity} rowKey={(d) => d.day} pageSize={31} columns={[
            { label: 'Day', value: (d) => d.day },
            { label: 'Conversations', value: (d) => d.conversations },
            { label: 'Turns', value: (d) => d.turns },
            { label: 'Tool calls', value: (d) => d.tool_calls },
            { label: 'Tokens', value: (d) => d.tokens },
          ]} empty={<p>Nothing happened in this period.</p>} />
          <div className="boards">
            <section aria-label="Agents">
              <h2>Agents</h2>
              <Table label="Agents" rows={b.agents} rowKey={(a) => a.key} columns={[
                { label: 'Agent', value: (a) => a.name || a.key },
                { label: 'Runs', value: (a) => a.runs },
                { label: 'Failed', value: (a) => a.failed },
                { label: 'Seconds', value: (a) => Math.round(a.avg_seconds) },
              ]} empty={<p>No agent ran.</p>} />
            </section>
            <section aria-label="Models">
              <h2>Models</h2>
              <Table label="Models" rows={b.models} rowKey={(m) => m.label} columns={[
                { label: 'Model', value: (m) => m.label },
                { label: 'Calls', value: (m) => m.calls },
                { label: 'Tokens', value: (m) => m.input_tokens + m.output_tokens },
              ]} empty={<p>No model was asked.</p>} />
            </section>
            <section aria-label="Tools used">
              <h2>Tools</h2>
              <Table label="Tools used" rows={b.tools.used} rowKey={(t) => t.name} columns={[
                { label: 'Tool', value: (t) => t.label || t.name },
                { label: 'Calls', value: (t) => t.calls },
                { label: 'Failed', value: (t) => t.failed },
                { label: 'Refused', value: (t) => t.refused },
              ]} empty={<p>No tool was called.</p>} />
            </section>
            <section aria-label="Runbooks run">
              <h2>Runbooks</h2>
              <Table label="Runbooks run" rows={b.runbooks} rowKey={(r) => r.name} columns={[
                { label: 'Runbook', value: (r) => r.name },
                { label: 'Runs', value: (r) => r.runs },
                { label: 'Completed', value: (r) => r.completed },
                { label: 'Open', value: (r) => r.open },
              ]} empty={<p>No runbook ran.</p>} />
            </section>
            <section aria-label="Skills used">
              <h2>Skills</h2>
              <Table label="Skills used" rows={b.skills} rowKey={(s) => s.name} columns={[
                { label: 'Skill', value: (s) => s.title || s.name },
                { label: 'Loaded', value: (s) => s.loads },
              ]} empty={<p>No skill was loaded.</p>} />
            </section>
            <section aria-label="Brains">
              <h2>Brains</h2>
              <p className="hint">
                {n(b.brains.reads)} reads, {n(b.brains.writes)} writes.
              </p>
              <Table label="Brains" rows={b.brains.brains} rowKey={(x) => x.name} columns={[
                { label: 'Brain', value: (x) => x.name },
                { label: 'Documents', value: (x) => x.documents },
              ]} empty={<p>No brain yet.</p>} />
            </section>
            <section aria-label="People">
              <h2>People</h2>
              <Table label="People" rows={b.people} rowKey={(p) => p.name} columns={[
                { label: 'Person', value: (p) => p.name },
                { label: 'Turns', value: (p) => p.turns },
              ]} empty={<p>Nobody chatted.</p>} />
            </section>
            <section aria-label="Largest conversations">
              <h2>Largest conversations</h2>
              <Table label="Largest conversations" rows={b.conversations} rowKey={(c) => c.uid} columns={[
                { label: 'Conversation', value: (c) => c.title || 'Untitled' },
                { label: 'Tokens', value: (c) => c.input_tokens + c.output_tokens },
              ]} empty={<p>No conversation yet.</p>} />
            </section>
          </div>
        </>
      )}
    </Screen>
  );
}

interface Component {
  name: string;
  version?: string;
  part: string;
  licence?: string;
  text?: string;
  url?: string;
  note?: string;
}

export function LicencesScreen() {
  const list = useQuery({ queryKey: ['licences'], queryFn: () => get<{ components: Component[] }>('/v1/licences') });
  const parts = ['Console', 'Chat', 'Desktop', 'Server'];
  const byPart = (part: string) => (list.data?.components ?? []).filter((c) => c.part === part);
  return (
    <Screen title="Open-source components">
      {!list.data && <p className="hint">Loading…</p>}
      {list.data &&
        parts.map(
          (part) =>
            byPart(part).length > 0 && (
              <section key={part} aria-label={part}>
                <h2>{part}</h2>
                <Table
                  label={`Components of the ${part.toLowerCase()}`}
                  rows={byPart(part)}
                  rowKey={(c) => `${c.name}@${c.version ?? ''}`}
                  pageSize={50}
                  columns={[
                    { label: 'Component', value: (c) => c.name, render: (c) => (c.url ? <a href={c.url} target="_blank" rel="noreferrer">{c.name}</a> : c.name) },
                    { label: 'Version', value: (c) => c.version ?? '' },
                    { label: 'Licence', value: (c) => c.licence ?? '' },
                    {
                      label: 'Text',
                      value: (c) => c.note ?? '',
                      render: (c) =>
                        c.text ? (
                          <details>
                            <summary>Read</summary>
                            <pre className="licence">{c.text}</pre>
                          </details>
                        ) : (
                          c.note ?? ''
                        ),
                    },
                  ]}
                  empty={<p>None.</p>}
                />
              </section>
            ),
        )}
    </Screen>
  );
}
