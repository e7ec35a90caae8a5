// MCP both ways: the outside servers this workspace connects to (their
// sign-in, sync and the tools each brought, with what changed since), and
// this server's own endpoint with the tools and brains it offers.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { api, get, post, put } from '../../shared/api';
import { desktop } from '../../shared/desktop';
import { Actions, DeleteButton, Screen, SelectInput, StatusInput, Table, TextInput, useCan, useConsole, useForm, when } from './ui';

interface Connection {
  id: number;
  name: string;
  url: string;
  auth_type: string;
  has_api_key: boolean;
  oauth_client_id?: string;
  has_oauth_client_secret: boolean;
  connected: boolean;
  status: string;
  tool_prefix: string;
  last_synced_at: string | null;
  last_error?: string;
}
interface Synced {
  offered: number;
  added: number;
  changed: number;
  missing: number;
  skipped: number;
}
interface McpTool {
  id: number;
  name: string;
  friendly_name: string;
  description: string;
  status: string;
  remote_name?: string;
  remote_missing?: boolean;
  definition_changed_at?: string;
}

const authTypes = [
  { value: 'none', label: 'None' },
  { value: 'api_key', label: 'API key' },
  { value: 'oauth', label: 'OAuth sign-in' },
];
const authWords = (t: string) => authTypes.find((a) => a.value === t)?.label ?? t;

export function McpScreen() {
  const may = useCan();
  return (
    <Screen title="MCP servers">
      {may('mcp-servers:view') && <Connections />}
      {may('mcp-server:view') && <OurEndpoint />}
    </Screen>
  );
}

function Connections() {
  const may = useCan();
  const { say, hub } = useConsole();
  const queries = useQueryClient();
  const list = useQuery({ queryKey: ['mcp-servers'], queryFn: () => get<{ servers: Connection[]; callback_url: string }>('/v1/mcp-servers') });
  const [editing, setEditing] = useState<Connection | 'new' | null>(null);
  const [open, setOpen] = useState<number | null>(null);
  const [heard, setHeard] = useState<{ ok: boolean; text: string } | null>(null);
  const [problem, setProblem] = useState('');
  const reread = () => queries.invalidateQueries({ queryKey: ['mcp-servers'] });
  // How a sign-in ended reaches the person who began it through the hub;
  // the sign-in's own window says so too but tells this page nothing.
  useEffect(
    () =>
      hub.on('mcp_connection', (p) => {
        const name = String(p.name ?? 'the service');
        setHeard({ ok: !!p.connected, text: p.connected ? `Connected to ${name}. ${String(p.detail ?? '')}` : `Not connected to ${name}: ${String(p.detail ?? '')}` });
        void reread();
        void queries.invalidateQueries({ queryKey: ['mcp-tools'] });
        void queries.invalidateQueries({ queryKey: ['mcp-server'] });
      }),
    [hub],
  );
  // The hub never replays: after a reconnect, or when the person comes
  // back from a sign-in elsewhere (the desktop opens it in the browser),
  // the list is read again.
  useEffect(() => {
    const off = hub.onReconnect(() => void reread());
    return () => void off();
  }, [hub]);
  useEffect(() => {
    const back = () => void reread();
    window.addEventListener('focus', back);
    return () => window.removeEventListener('focus', back);
  }, []);

  const connect = async (c: Connection) => {
    setProblem('');
    setHeard(null);
    // The window opens before the request so the browser sees it come from
    // the click; the address follows once the server answers.
    const win = desktop ? null : window.open('', 'kuv-mcp-sign-in', 'width=560,height=720');
    try {
      const { authorize_url } = await post<{ authorize_url: string }>(`/v1/mcp-servers/${c.id}/connect`);
      if (win) win.location.href = authorize_url;
      else window.open(authorize_url, '_blank');
      say(`The sign-in to ${c.name} is open in another window.`);
    } catch (err) {
      win?.close();
      setProblem(err instanceof Error ? err.message : String(err));
    }
  };
  const sync = async (c: Connection) => {
    setProblem('');
    try {
      const r = await post<Synced>(`/v1/mcp-servers/${c.id}/sync`);
      say(`${c.name} offers ${r.offered} tools: ${r.added} added, ${r.changed} changed, ${r.missing} missing, ${r.skipped} skipped.`);
    } catch (err) {
      setProblem(err instanceof Error ? err.message : String(err));
    }
    await reread();
    await queries.invalidateQueries({ queryKey: ['mcp-tools', c.id] });
    await queries.invalidateQueries({ queryKey: ['tools'] });
    await queries.invalidateQueries({ queryKey: ['mcp-server'] });
  };
  const shown = list.data?.servers.find((s) => s.id === open);
  return (
    <section aria-label="Outside MCP servers">
      <header className="screen-head">
        <h2>Outside MCP servers</h2>
        {may('mcp-servers:create') && !editing && (
          <button className="primary" onClick={() => setEditing('new')}>
            Connect a server
          </button>
        )}
      </header>
      {list.data?.callback_url && (
        <p className="hint">
          Services that ask for a redirect address take <code>{list.data.callback_url}</code>.
        </p>
      )}
      {heard && (
        <p className={heard.ok ? 'ok' : 'problem'} role="note" aria-label="Sign-in result">
          {heard.text}
        </p>
      )}
      {problem && (
        <p className="problem" role="alert">
          {problem}
        </p>
      )}
      {editing && <ConnectionForm connection={editing === 'new' ? undefined : editing} onDone={() => setEditing(null)} />}
      <Table
        label="Outside MCP servers"
        rows={list.data?.servers}
        rowKey={(s) => s.id}
        columns={[
          { label: 'Name', value: (s) => s.name },
          { label: 'Address', value: (s) => s.url },
          { label: 'Sign-in', value: (s) => authWords(s.auth_type) + (s.has_api_key ? ' (key kept)' : '') + (s.auth_type === 'oauth' ? (s.connected ? ', connected' : ', not connected') : '') },
          { label: 'Status', value: (s) => s.status },
          { label: 'Tool prefix', value: (s) => s.tool_prefix },
          { label: 'Last sync', value: (s) => s.last_synced_at ?? '', render: (s) => (s.last_error ? <span className="problem">{s.last_error}</span> : when(s.last_synced_at ?? undefined) || 'never') },
        ]}
        empty={<p>No outside MCP server yet. Connect one and its tools can be granted like any other tool.</p>}
        actions={(s) => (
          <>
            <button className="link" onClick={() => setOpen(open === s.id ? null : s.id)}>
              Tools
            </button>
            {may('mcp-servers:edit') && s.auth_type === 'oauth' && (
              <button className="link" onClick={() => void connect(s)}>
                {s.connected ? 'Sign in again' : 'Connect'}
              </button>
            )}
            {may('mcp-servers:edit') && (
              <button className="link" onClick={() => void sync(s)}>
                Sync
              </button>
            )}
            {may('mcp-servers:edit') && (
              <button className="link" onClick={() => setEditing(s)}>
                Edit
              </button>
            )}
            {may('mcp-servers:delete') && (
              <DeleteButton
                what={s.name}
                warning="Its tools go with it."
                onDelete={async () => {
                  await api('DELETE', `/v1/mcp-servers/${s.id}`);
                  say(`The connection ${s.name} was deleted.`);
                  if (open === s.id) setOpen(null);
                  await reread();
                }}
              />
            )}
          </>
        )}
      />
      {shown && <ConnectionTools key={shown.id} connection={shown} />}
    </section>
  );
}

function ConnectionForm({ connection, onDone }: { connection?: Connection; onDone: () => void }) {
  const { say } = useConsole();
  const queries = useQueryClient();
  const f = useForm({
    name: connection?.name ?? '',
    url: connection?.url ?? '',
    auth_type: connection?.auth_type ?? 'none',
    api_key: '',
    oauth_client_id: connection?.oauth_client_id ?? '',
    oauth_client_secret: '',
    status: connection?.status ?? 'active',
  });
  const keys = ['name', 'url', 'auth_type', 'api_key', 'oauth_client_id', 'oauth_client_secret', 'status'];
  const save = (e: React.FormEvent) => {
    e.preventDefault();
    void f.run(keys, async () => {
      const body: Record<string, unknown> = { ...f.v };
      if (!connection) delete body.status;
      const saved = connection ? await put<Connection>(`/v1/mcp-servers/${connection.id}`, body) : await post<Connection>('/v1/mcp-servers', body);
      say(connection ? `The connection ${saved.name} was saved.` : `The connection ${saved.name} was added.${saved.auth_type === 'oauth' ? ' Connect it to sign in.' : ' Sync it to bring its tools.'}`);
      await queries.invalidateQueries({ queryKey: ['mcp-servers'] });
      onDone();
    });
  };
  return (
    <form noValidate className="panel" onSubmit={save} aria-label={connection ? `Edit ${connection.name}` : 'Connect a server'}>
      <TextInput
        label="Name"
        name="name"
        value={f.v.name}
        onChange={f.set('name')}
        problems={f.problems}
        required
        hint={connection ? `Its tools keep the prefix ${connection.tool_prefix} whatever the name.` : 'Its tools are named after it; a rename later keeps their names.'}
      />
      <TextInput label="Address" name="url" value={f.v.url} onChange={f.set('url')} problems={f.problems} required placeholder="https://example.com/mcp" />
      <SelectInput label="Sign-in" name="auth_type" value={f.v.auth_type} onChange={f.set('auth_type')} options={authTypes} problems={f.problems} />
      {f.v.auth_type === 'api_key' && (
        <TextInput label="API key" name="api_key" type="password" value={f.v.api_key} onChange={f.set('api_key')} problems={f.problems} hint={connection?.has_api_key ? 'A key is kept; leave this empty to keep it.' : undefined} />
      )}
      {f.v.auth_type === 'oauth' && (
        <>
          <TextInput label="OAuth client id" name="oauth_client_id" value={f.v.oauth_client_id} onChange={f.set('oauth_client_id')} problems={f.problems} hint="Only for services that register no clients themselves." />
          <TextInput
            label="OAuth client secret"
            name="oauth_client_secret"
            type="password"
            value={f.v.oauth_client_secret}
            onChange={f.set('oauth_client_secret')}
            problems={f.problems}
            hint={connection?.has_oauth_client_secret ? 'A secret is kept; leave this empty to keep it.' : undefined}
          />
        </>
      )}
      {connection && <StatusInput value={f.v.status} onChange={f.set('status')} problems={f.problems} />}
      <Actions busy={f.busy} label={connection ? 'Save' : 'Add the connection'} problems={f.problems} onCancel={onDone} />
      {connection && (connection.has_api_key || connection.has_oauth_client_secret || connection.connected) && (
        <p className="form-actions">
          <DeleteButton
            verb="Forget"
            what={`the kept key and sign-in of ${connection.name}`}
            warning="Its tools stop working until a new key is given or someone connects it again."
            onDelete={async () => {
              await api('DELETE', `/v1/mcp-servers/${connection.id}/credentials`);
              say(`The kept key and sign-in of ${connection.name} were forgotten.`);
              await queries.invalidateQueries({ queryKey: ['mcp-servers'] });
              onDone();
            }}
          />
        </p>
      )}
    </form>
  );
}

// The tools a connection brought, with those it no longer offers and those
// whose definition changed since they were granted.
function ConnectionTools({ connection }: { connection: Connection }) {
  const tools = useQuery({ queryKey: ['mcp-tools', connection.id], queryFn: () => get<McpTool[]>(`/v1/mcp-servers/${connection.id}/tools`) });
  return (
    <section className="panel" aria-label={`Tools of ${connection.name}`}>
      <h3>Tools of {connection.name}</h3>
      <Table
        label={`Tools of ${connection.name}`}
        rows={tools.data}
        rowKey={(t) => t.id}
        columns={[
          { label: 'Tool', value: (t) => t.name },
          { label: 'Name there', value: (t) => t.remote_name ?? '' },
          { label: 'About', value: (t) => t.description },
          { label: 'Status', value: (t) => t.status },
          {
            label: 'Changes',
            value: (t) => (t.remote_missing ? 'no longer offered' : t.definition_changed_at ? `changed ${when(t.definition_changed_at)}` : ''),
          },
        ]}
        empty={<p>{connection.auth_type === 'oauth' && !connection.connected ? 'Connect it first, then its tools come.' : 'No tools yet: use Sync.'}</p>}
      />
      <p className="hint">Grant these tools to groups under Tools, and give them to agents under Agents.</p>
    </section>
  );
}

interface Endpoint {
  configured: boolean;
  tools: { id: number; name: string; friendly_name: string; kind: string; source: string; short_name: string; exposed: boolean }[];
  brains: { id: number; name: string; chosen: boolean }[];
}

// This server's own MCP endpoint: which tools and brains outside agents
// reach through it. Until the first save every active tool is offered.
function OurEndpoint() {
  const may = useCan();
  const { say } = useConsole();
  const queries = useQueryClient();
  const endpoint = useQuery({ queryKey: ['mcp-server'], queryFn: () => get<Endpoint>('/v1/mcp-server') });
  const [tools, setTools] = useState<Record<string, boolean>>({});
  const [brains, setBrains] = useState<number[]>([]);
  const [problem, setProblem] = useState('');
  useEffect(() => {
    if (!endpoint.data) return;
    setTools(Object.fromEntries(endpoint.data.tools.map((t) => [t.name, t.exposed])));
    setBrains(endpoint.data.brains.filter((b) => b.chosen).map((b) => b.id));
  }, [endpoint.data]);
  const save = async (e: React.FormEvent) => {
    e.preventDefault();
    setProblem('');
    try {
      const tool_config = Object.fromEntries(Object.entries(tools).map(([name, enabled]) => [name, { enabled }]));
      await put('/v1/mcp-server', { tool_config, brain_config: brains });
      say('What the MCP endpoint offers was saved.');
      await queries.invalidateQueries({ queryKey: ['mcp-server'] });
    } catch (err) {
      setProblem(err instanceof Error ? err.message : String(err));
    }
  };
  const address = `${location.origin}/mcp`;
  const d = endpoint.data;
  const editable = may('mcp-server:edit');
  return (
    <form className="panel wide" aria-label="Our MCP server" onSubmit={(e) => void save(e)}>
      <h2>Our MCP server</h2>
      <p>
        Outside agents connect to <code>{address}</code>; a client finds how to sign in at <code>{`${address}/.well-known/mcp`}</code>.
      </p>
      {d && !d.configured && <p className="hint">Nothing is chosen yet, so every active tool is offered. Once saved, only the ticked tools are.</p>}
      {d && d.configured && <p className="hint">Only the ticked tools are offered; tools added later stay off until ticked here.</p>}
      <fieldset className="ticks" disabled={!editable}>
        <legend>Tools offered</legend>
        {d?.tools.length === 0 && <p className="hint">The workspace has no tools.</p>}
        {d?.tools.map((t) => (
          <label key={t.id} className="tick">
            <input type="checkbox" checked={!!tools[t.name]} onChange={(e) => setTools({ ...tools, [t.name]: e.target.checked })} />
            <span>{t.friendly_name || t.name}</span>
            <span className="hint">
              {t.source} · {t.name}
            </span>
          </label>
        ))}
      </fieldset>
      <fieldset className="ticks" disabled={!editable}>
        <legend>Brains offered</legend>
        {d?.brains.length === 0 && <p className="hint">The workspace has no brains.</p>}
        {d?.brains.map((b) => (
          <label key={b.id} className="tick">
            <input type="checkbox" checked={brains.includes(b.id)} onChange={(e) => setBrains(e.target.checked ? [...brains, b.id] : brains.filter((x) => x !== b.id))} />
            <span>{b.name}</span>
          </label>
        ))}
      </fieldset>
      {problem && (
        <p className="problem" role="alert">
          {problem}
        </p>
      )}
      {editable && (
        <p className="form-actions">
          <button type="submit" className="primary">
            Save what it offers
          </button>
        </p>
      )}
    </form>
  );
}
