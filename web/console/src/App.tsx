// The console: sign-in, then the areas the person holds keys for, with
// the first-run steps on the start screen while the workspace is not set
// up. Someone with no console key is sent to the chat page instead.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { Link, NavLink, Navigate, Route, Routes } from 'react-router-dom';
import { can, get, post, signOut, type Me, type Meta } from '../../shared/api';
import { areasFor } from '../../shared/areas';
import { Hub } from '../../shared/hub';
import { SignIn, useStart } from '../../shared/signin';
import { AgentForm, AgentsScreen, useGateway } from './Agents';
import { GroupsScreen, RolesScreen, UsersScreen, WorkspacesScreen } from './People';
import { MachinesScreen } from './Machines';
import { McpScreen } from './Mcp';
import { AppsScreen } from './Apps';
import { BrainsScreen } from './Brains';
import { SkillsScreen } from './Skills';
import { DashboardScreen, LicencesScreen } from './Dashboard';
import { OAuthClientsScreen } from './OAuthClients';
import { RunbooksScreen } from './Runbooks';
import { TransfersScreen } from './Transfers';
import { ToolsScreen } from './Tools';
import { WorkflowsScreen } from './Workflows';
import type { Setup } from './types';
import { ConsoleContext, Screen } from './ui';
import { ModelForm, VendorForm, VendorsScreen, useVendors } from './Vendors';

export function App() {
  const { phase, signedIn } = useStart();
  if (phase.at === 'starting') return <div className="boot">Starting…</div>;
  if (phase.at === 'failed') return <div className="boot">{phase.why}</div>;
  if (phase.at === 'signin') return <SignIn onIn={signedIn} title="Sign in to the console" />;
  return <SignedIn meta={phase.meta} />;
}

const screens: Record<string, () => JSX.Element> = {
  workspaces: WorkspacesScreen,
  users: UsersScreen,
  groups: GroupsScreen,
  roles: RolesScreen,
  machines: MachinesScreen,
  vendors: VendorsScreen,
  agents: AgentsScreen,
  tools: ToolsScreen,
  workflows: WorkflowsScreen,
  'mcp-servers': McpScreen,
  transfers: TransfersScreen,
  runbooks: RunbooksScreen,
  applications: AppsScreen,
  'oauth-clients': OAuthClientsScreen,
  brains: BrainsScreen,
  skills: SkillsScreen,
};

// The keys the first-run steps need: whoever sets vendors, models or agents.
const setupKeys = ['vendors:create', 'models:create', 'agents:create'];

function SignedIn({ meta }: { meta: Meta }) {
  const me = useQuery({ queryKey: ['me'], queryFn: () => get<Me>('/v1/auth/me') });
  const [message, setMessage] = useState('');
  const say = useCallback((text: string) => setMessage(text), []);
  useEffect(() => {
    if (!message) return;
    const t = setTimeout(() => setMessage(''), 6000);
    return () => clearTimeout(t);
  }, [message]);
  // The live channel, as "console": its notifications are re-read here.
  const hub = useMemo(() => new Hub('console'), []);
  useEffect(() => {
    if (!me.data) return;
    hub.start();
    return () => hub.stop();
  }, [hub, me.data]);
  if (me.error) return <div className="boot">{String(me.error.message)}</div>;
  if (!me.data) return <div className="boot">Loading…</div>;
  const areas = areasFor(me.data, meta);
  const setsUp = setupKeys.some((k) => can(me.data, k));
  if (areas.length === 0) return <NothingHere me={me.data} />;
  return (
    <ConsoleContext.Provider value={{ me: me.data, meta, say, hub }}>
      <div className="console">
        <nav className="nav" aria-label="Console">
          <Link to="/" className="brand">
            KUV console
          </Link>
          <NavLink to="/dashboard">Dashboard</NavLink>
          {areas.map((a) => (
            <NavLink key={a.path} to={`/${a.path}`}>
              {a.label}
            </NavLink>
          ))}
          <NavLink to="/licences">Open-source components</NavLink>
          <span className="nav-foot">
            <WorkspaceSwitcher me={me.data} />
            <a href="/chat/">Chat</a>
            <button className="link" onClick={() => void signOut().then(() => location.assign('/'))}>
              Sign out {me.data.user.name || me.data.user.email}
            </button>
          </span>
        </nav>
        <main className="content">
          <p className="flash" role="status" aria-live="polite">
            {message}
          </p>
          <Routes>
            <Route path="/" element={setsUp ? <GettingStarted /> : <Navigate to={`/${areas[0].path}`} replace />} />
            <Route path="/dashboard" element={<DashboardScreen />} />
            <Route path="/licences" element={<LicencesScreen />} />
            {areas.map((a) => {
              const S = screens[a.path];
              return <Route key={a.path} path={`/${a.path}/*`} element={<S />} />;
            })}
            <Route path="*" element={<Screen title="Not here">{<p>This page does not exist, or it is not yours to see.</p>}</Screen>} />
          </Routes>
        </main>
      </div>
    </ConsoleContext.Provider>
  );
}

function NothingHere({ me }: { me: Me }) {
  return (
    <main className="centre">
      <div className="card-form">
        <h1>Nothing to manage here</h1>
        <p>{me.user.name || me.user.email}, the console is for administrators, and your account holds none of its permissions.</p>
        <p>
          <a href="/chat/">Go to the chat</a>
        </p>
      </div>
    </main>
  );
}

// Shown with more than one active workspace; switching gives new tokens,
// so everything is read again.
function WorkspaceSwitcher({ me }: { me: Me }) {
  const queries = useQueryClient();
  if (me.workspaces.length < 2) return <span className="hint">{me.workspace?.name}</span>;
  return (
    <select
      aria-label="Workspace"
      value={me.workspace?.id ?? ''}
      onChange={(e) =>
        void post('/v1/auth/workspace', { workspace_id: Number(e.target.value) })
          .then(() => location.assign('/'))
          .catch(() => queries.invalidateQueries())
      }
    >
      {me.workspaces.map((w) => (
        <option key={w.id} value={w.id}>
          {w.name}
        </option>
      ))}
    </select>
  );
}

// The first-run checklist from /v1/setup: a vendor, a model, and the main
// agent with its model, each done in place.
function GettingStarted() {
  const setup = useQuery({ queryKey: ['setup'], queryFn: () => get<Setup>('/v1/setup') });
  const gateway = useGateway();
  const vendors = useVendors();
  const models = useQuery({ queryKey: ['models'], queryFn: () => get<{ vendors: never[] }>('/v1/models') });
  const s = setup.data;
  if (!s || !gateway.data) return <p className="hint">Loading…</p>;
  const steps = [
    { done: s.has_vendor, label: 'Add a vendor with its key', to: '/vendors' },
    { done: s.has_model, label: 'Add one of its models', to: '/vendors' },
    { done: !!gateway.data.gateway && s.ready, label: gateway.data.gateway ? 'Give the main agent a model' : 'Create the main agent', to: '/agents' },
  ];
  const next = steps.findIndex((x) => !x.done);
  return (
    <Screen title={s.ready ? 'Set up' : 'Getting started'}>
      <ol className="checklist" aria-label="First steps">
        {steps.map((x, i) => (
          <li key={x.label} className={x.done ? 'done' : i === next ? 'now' : ''}>
            <Link to={x.to}>{x.label}</Link> {x.done ? '✓' : ''}
          </li>
        ))}
      </ol>
      {s.ready && (
        <p>
          Everything is in place: the main agent answers with {s.gateway_model}. <a href="/chat/">Open the chat</a>.
        </p>
      )}
      {next === 0 && vendors.data && <VendorForm kinds={vendors.data.kinds} onDone={() => void setup.refetch()} />}
      {next === 1 && models.data && <ModelForm vendors={vendors.data?.vendors ?? []} onDone={() => void setup.refetch()} />}
      {next === 2 && (
        <AgentForm
          id={gateway.data.gateway?.id}
          preset={gateway.data.gateway ? undefined : { key: 'default', name: 'Gateway' }}
          onDone={() => void gateway.refetch().then(() => setup.refetch())}
        />
      )}
    </Screen>
  );
}
