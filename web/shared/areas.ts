// The console's areas and the keys that open each: an area is shown to a
// person holding any of its keys, and the chat page offers the console only
// to people who would see at least one area there.
import { can, type Me, type Meta } from './api';

export interface Area {
  path: string;
  label: string;
  keys: string[];
  // Areas of people and access fold away where one person uses the server.
  team?: boolean;
  // Shown only where the server runs apps.
  apps?: boolean;
}

// Paths the server keeps for itself (/mcp, /apps, /connect, /oauth2 and
// the like) answer before the console, so no area may take one.
export const consoleAreas: Area[] = [
  { path: 'workspaces', label: 'Workspaces', keys: ['workspaces:view'] },
  { path: 'users', label: 'Users', keys: ['users:view'], team: true },
  { path: 'groups', label: 'Groups', keys: ['groups:view'], team: true },
  { path: 'roles', label: 'Roles', keys: ['roles:view'], team: true },
  { path: 'machines', label: 'Machines', keys: ['machines:view'] },
  { path: 'vendors', label: 'Vendors', keys: ['vendors:view', 'models:view'] },
  { path: 'agents', label: 'Agents', keys: ['agents:view'] },
  { path: 'tools', label: 'Tools', keys: ['tools:view'] },
  { path: 'mcp-servers', label: 'MCP servers', keys: ['mcp-servers:view', 'mcp-server:view'] },
  { path: 'oauth-clients', label: 'OAuth clients', keys: ['oauth-clients:view'] },
  { path: 'runbooks', label: 'Runbooks', keys: ['runbooks:view'] },
  { path: 'brains', label: 'Brains', keys: ['brains:view'] },
  { path: 'skills', label: 'Skills', keys: ['skills:view'] },
  { path: 'workflows', label: 'Workflows', keys: ['workflows:view'] },
  { path: 'applications', label: 'Apps', keys: ['apps:manage'], apps: true },
  {
    path: 'transfers',
    label: 'Transfers',
    keys: ['vendors:view', 'models:view', 'mcp-servers:view', 'agents:view', 'brains:view', 'skills:view', 'tools:view', 'runbooks:view', 'apps:manage'],
  },
];

export function areasFor(me: Me | undefined, meta?: Meta) {
  return consoleAreas
    .filter((a) => !(a.team && meta?.single_user) && !(a.apps && !me?.apps) && a.keys.some((k) => can(me, k)))
    .map((a) => (a.path === 'machines' && meta?.single_machine ? { ...a, label: 'This computer' } : a));
}
