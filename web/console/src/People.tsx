// People, groups, roles with the permission catalogue, and workspaces.
// People and workspaces belong to the whole installation; groups and roles
// to the workspace signed in to, so what another workspace holds is never
// offered.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { api, get, post, put } from '../../shared/api';
import { Actions, DeleteButton, Screen, SelectInput, StatusInput, Table, TextInput, TickList, pick, useCan, useConsole, useForm, when } from './ui';

interface Person {
  id: number;
  email: string;
  name: string;
  status: string;
  workspaces: number[];
  created_at: string;
}
interface Group {
  id: number;
  name: string;
}
interface Role {
  id: number;
  name: string;
  permissions: string[];
}
interface Permission {
  key: string;
  area: string;
  label: string;
}
interface WorkspaceRecord {
  id: number;
  slug: string;
  name: string;
  description: string;
  status: string;
  created_at: string;
}

function useWorkspaces(enabled: boolean) {
  return useQuery({ queryKey: ['workspaces'], queryFn: () => get<WorkspaceRecord[]>('/v1/workspaces'), enabled });
}

export function UsersScreen() {
  const may = useCan();
  const { say, me } = useConsole();
  const queries = useQueryClient();
  const people = useQuery({ queryKey: ['users'], queryFn: () => get<Person[]>('/v1/users') });
  const spaces = useWorkspaces(may('workspaces:view'));
  const [editing, setEditing] = useState<Person | 'new' | null>(null);
  const spaceNames = (p: Person) =>
    p.workspaces.map((id) => spaces.data?.find((w) => w.id === id)?.name ?? (id === me.workspace?.id ? me.workspace.name : `#${id}`)).join(', ');
  return (
    <Screen title="Users" tools={may('users:create') && !editing && <button className="primary" onClick={() => setEditing('new')}>Add a person</button>}>
      {editing && <PersonForm person={editing === 'new' ? undefined : editing} onDone={() => setEditing(null)} />}
      <Table
        label="Users"
        rows={people.data}
        rowKey={(p) => p.id}
        columns={[
          { label: 'Name', value: (p) => p.name },
          { label: 'E-mail', value: (p) => p.email },
          { label: 'Status', value: (p) => p.status },
          { label: 'Workspaces', value: spaceNames },
          { label: 'Added', value: (p) => p.created_at, render: (p) => when(p.created_at) },
        ]}
        empty={<p>Nobody here yet.</p>}
        actions={(p) => (
          <>
            {may('users:edit') && <button className="link" onClick={() => setEditing(p)}>Edit</button>}
            {may('users:delete') && p.id !== me.user.id && (
              <DeleteButton
                what={p.name || p.email}
                onDelete={async () => {
                  await api('DELETE', `/v1/users/${p.id}`);
                  say(`${p.name || p.email} was deleted.`);
                  await queries.invalidateQueries({ queryKey: ['users'] });
                }}
              />
            )}
          </>
        )}
      />
    </Screen>
  );
}

function PersonForm({ person, onDone }: { person?: Person; onDone: () => void }) {
  const may = useCan();
  const { say, me } = useConsole();
  const queries = useQueryClient();
  const form = useQuery({
    queryKey: ['user-form', person?.id ?? 'new'],
    queryFn: () => get<{ groups: { id: number; name: string; member: boolean }[] }>(person ? `/v1/users/${person.id}/form` : '/v1/users/form'),
    gcTime: 0,
  });
  const spaces = useWorkspaces(may('workspaces:view'));
  // Groups the person has in other workspaces are shown, never offered:
  // they are changed from inside those workspaces.
  const elsewhere = useQuery({
    queryKey: ['user-groups', person?.id],
    queryFn: () => get<{ id: number; workspace_id: number; name: string }[]>(`/v1/users/${person!.id}/groups`),
    enabled: !!person,
    gcTime: 0,
    select: (all) => all.filter((g) => g.workspace_id !== me.workspace?.id),
  });
  const spaceName = (id: number) => spaces.data?.find((w) => w.id === id)?.name ?? `workspace ${id}`;
  const f = useForm({
    email: person?.email ?? '',
    name: person?.name ?? '',
    password: '',
    status: person?.status ?? 'active',
    workspaces: person?.workspaces ?? (me.workspace ? [me.workspace.id] : []),
    groups: null as number[] | null,
  });
  const groups = f.v.groups ?? form.data?.groups.filter((g) => g.member).map((g) => g.id) ?? [];
  const keys = person ? ['email', 'name', 'status', 'workspaces'] : ['email', 'name', 'password', 'workspaces'];
  const save = (e: React.FormEvent) => {
    e.preventDefault();
    void f.run([...keys, 'groups', 'password'], async () => {
      // A change reads the person again and sends every field back.
      const body = pick(f.v, keys);
      const saved = person ? await put<Person>(`/v1/users/${person.id}`, body) : await post<Person>('/v1/users', body);
      if (person && f.v.password) await put(`/v1/users/${person.id}/password`, { password: f.v.password });
      if (may('groups:edit') && (f.v.groups !== null || (!person && groups.length))) await put(`/v1/users/${saved.id}/groups`, { groups });
      say(person ? `${saved.name} was saved.` : `${saved.name} was added.`);
      await queries.invalidateQueries({ queryKey: ['users'] });
      onDone();
    });
  };
  return (
    <form noValidate className="panel" onSubmit={save} aria-label={person ? `Edit ${person.name}` : 'Add a person'}>
      <h2>{person ? `Edit ${person.name}` : 'Add a person'}</h2>
      <TextInput label="E-mail" name="email" type="email" value={f.v.email} onChange={f.set('email')} problems={f.problems} required />
      <TextInput label="Name" name="name" value={f.v.name} onChange={f.set('name')} problems={f.problems} required />
      <TextInput
        label={person ? 'New password' : 'Password'}
        name="password"
        type="password"
        maxLength={72}
        value={f.v.password}
        onChange={f.set('password')}
        problems={f.problems}
        hint={person ? 'Leave empty to keep it. A new one ends every session of this person.' : 'At least 10 characters; hand it over yourself.'}
      />
      {person && (
        <StatusInput value={f.v.status} onChange={f.set('status')} problems={f.problems} hint="Disabling ends every session of this person at once." />
      )}
      {spaces.data && spaces.data.length > 1 && (
        <TickList
          label="Workspaces"
          name="workspaces"
          value={f.v.workspaces}
          onChange={f.set('workspaces')}
          options={spaces.data.map((w) => ({ value: w.id, label: w.name }))}
          problems={f.problems}
        />
      )}
      {may('groups:edit') && form.data && (
        <TickList
          label="Groups in this workspace"
          name="groups"
          value={groups}
          onChange={f.set('groups')}
          options={form.data.groups.map((g) => ({ value: g.id, label: g.name }))}
          problems={f.problems}
        />
      )}
      {elsewhere.data && elsewhere.data.length > 0 && (
        <section className="elsewhere" aria-label="Groups in other workspaces">
          <h3>Groups in other workspaces</h3>
          <ul>
            {elsewhere.data.map((g) => (
              <li key={g.id}>
                {g.name} <span className="hint">in {spaceName(g.workspace_id)}</span>
              </li>
            ))}
          </ul>
          <p className="hint">Change these from inside their own workspace.</p>
        </section>
      )}
      <Actions busy={f.busy} label={person ? 'Save' : 'Add'} problems={f.problems} onCancel={onDone} />
    </form>
  );
}

export function GroupsScreen() {
  const may = useCan();
  const { say } = useConsole();
  const queries = useQueryClient();
  const groups = useQuery({ queryKey: ['groups'], queryFn: () => get<Group[]>('/v1/groups') });
  const [editing, setEditing] = useState<Group | 'new' | null>(null);
  const [open, setOpen] = useState<Group | null>(null);
  return (
    <Screen title="Groups" tools={may('groups:create') && !editing && <button className="primary" onClick={() => setEditing('new')}>Add a group</button>}>
      {editing && <GroupForm group={editing === 'new' ? undefined : editing} onDone={() => setEditing(null)} />}
      <Table
        label="Groups"
        rows={groups.data}
        rowKey={(g) => g.id}
        columns={[{ label: 'Name', value: (g) => g.name }]}
        empty={<p>No group yet. Groups gather people to give them roles and tools.</p>}
        actions={(g) => (
          <>
            <button className="link" onClick={() => setOpen(open?.id === g.id ? null : g)}>
              Members and roles
            </button>
            {may('groups:edit') && <button className="link" onClick={() => setEditing(g)}>Rename</button>}
            {may('groups:delete') && (
              <DeleteButton
                what={g.name}
                warning="Its memberships, roles and tool grants go with it."
                onDelete={async () => {
                  await api('DELETE', `/v1/groups/${g.id}`);
                  say(`The group ${g.name} was deleted.`);
                  if (open?.id === g.id) setOpen(null);
                  await queries.invalidateQueries({ queryKey: ['groups'] });
                }}
              />
            )}
          </>
        )}
      />
      {open && <GroupDetail key={open.id} group={open} />}
    </Screen>
  );
}

function GroupForm({ group, onDone }: { group?: Group; onDone: () => void }) {
  const { say } = useConsole();
  const queries = useQueryClient();
  const f = useForm({ name: group?.name ?? '' });
  const save = (e: React.FormEvent) => {
    e.preventDefault();
    void f.run(['name'], async () => {
      const saved = group ? await put<Group>(`/v1/groups/${group.id}`, f.v) : await post<Group>('/v1/groups', f.v);
      say(group ? `The group was renamed ${saved.name}.` : `The group ${saved.name} was added.`);
      await queries.invalidateQueries({ queryKey: ['groups'] });
      onDone();
    });
  };
  return (
    <form noValidate className="panel" onSubmit={save} aria-label={group ? `Rename ${group.name}` : 'Add a group'}>
      <TextInput label="Group name" name="name" value={f.v.name} onChange={f.set('name')} problems={f.problems} required />
      <Actions busy={f.busy} label={group ? 'Rename' : 'Add the group'} problems={f.problems} onCancel={onDone} />
    </form>
  );
}

// Members (people of this workspace only) and roles of one group.
function GroupDetail({ group }: { group: Group }) {
  const may = useCan();
  const { say } = useConsole();
  const queries = useQueryClient();
  const members = useQuery({ queryKey: ['members', group.id], queryFn: () => get<Person[]>(`/v1/groups/${group.id}/members`) });
  const roles = useQuery({ queryKey: ['group-roles', group.id], queryFn: () => get<Role[]>(`/v1/groups/${group.id}/roles`) });
  const people = useQuery({ queryKey: ['users'], queryFn: () => get<Person[]>('/v1/users'), enabled: may('users:view') });
  const allRoles = useQuery({ queryKey: ['roles'], queryFn: () => get<{ roles: Role[] }>('/v1/roles'), enabled: may('roles:view') });
  const [person, setPerson] = useState<number | null>(null);
  const [role, setRole] = useState<number | null>(null);
  const [problem, setProblem] = useState('');
  const change = async (method: string, path: string, done: string, key: string) => {
    setProblem('');
    try {
      await api(method, path);
      say(done);
      await queries.invalidateQueries({ queryKey: [key, group.id] });
    } catch (err) {
      setProblem(err instanceof Error ? err.message : String(err));
    }
  };
  const memberIds = members.data?.map((m) => m.id) ?? [];
  const roleIds = roles.data?.map((r) => r.id) ?? [];
  return (
    <section className="panel" aria-label={`The group ${group.name}`}>
      <h2>{group.name}</h2>
      <h3>Members</h3>
      <Table
        label={`Members of ${group.name}`}
        rows={members.data}
        rowKey={(m) => m.id}
        columns={[
          { label: 'Name', value: (m) => m.name },
          { label: 'E-mail', value: (m) => m.email },
        ]}
        empty={<p>Nobody in this group yet.</p>}
        actions={(m) =>
          may('groups:edit') && (
            <button className="link" onClick={() => void change('DELETE', `/v1/groups/${group.id}/members/${m.id}`, `${m.name} left ${group.name}.`, 'members')}>
              Remove
            </button>
          )
        }
      />
      {may('groups:edit') && people.data && (
        <p className="inline-add">
          <select aria-label="Person to add" value={person ?? ''} onChange={(e) => setPerson(e.target.value ? Number(e.target.value) : null)}>
            <option value="">Choose a person</option>
            {people.data
              .filter((p) => !memberIds.includes(p.id))
              .map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name} ({p.email})
                </option>
              ))}
          </select>
          <button disabled={!person} onClick={() => void change('PUT', `/v1/groups/${group.id}/members/${person}`, `Added to ${group.name}.`, 'members').then(() => setPerson(null))}>
            Add to the group
          </button>
        </p>
      )}
      <h3>Roles</h3>
      <Table
        label={`Roles of ${group.name}`}
        rows={roles.data}
        rowKey={(r) => r.id}
        columns={[{ label: 'Role', value: (r) => r.name }]}
        empty={<p>No role given to this group yet.</p>}
        actions={(r) =>
          may('groups:edit') && (
            <button className="link" onClick={() => void change('DELETE', `/v1/groups/${group.id}/roles/${r.id}`, `${group.name} no longer has ${r.name}.`, 'group-roles')}>
              Unassign
            </button>
          )
        }
      />
      {may('groups:edit') && allRoles.data && (
        <p className="inline-add">
          <select aria-label="Role to assign" value={role ?? ''} onChange={(e) => setRole(e.target.value ? Number(e.target.value) : null)}>
            <option value="">Choose a role</option>
            {allRoles.data.roles
              .filter((r) => !roleIds.includes(r.id))
              .map((r) => (
                <option key={r.id} value={r.id}>
                  {r.name}
                </option>
              ))}
          </select>
          <button disabled={!role} onClick={() => void change('PUT', `/v1/groups/${group.id}/roles/${role}`, `${group.name} was given the role.`, 'group-roles').then(() => setRole(null))}>
            Assign the role
          </button>
        </p>
      )}
      {problem && (
        <p className="problem" role="alert">
          {problem}
        </p>
      )}
    </section>
  );
}

export function RolesScreen() {
  const may = useCan();
  const { say } = useConsole();
  const queries = useQueryClient();
  const roles = useQuery({ queryKey: ['roles'], queryFn: () => get<{ roles: Role[]; permissions: Permission[] }>('/v1/roles') });
  const [editing, setEditing] = useState<Role | 'new' | null>(null);
  // Which groups hold each role: no route answers it, so every group's
  // roles are read (a workspace has few groups).
  const holders = useQuery({
    queryKey: ['role-holders'],
    enabled: may('groups:view'),
    queryFn: async () => {
      const groups = await get<Group[]>('/v1/groups');
      const held = await Promise.all(groups.map(async (g) => ({ group: g.name, roles: await get<Role[]>(`/v1/groups/${g.id}/roles`) })));
      const out: Record<number, string[]> = {};
      for (const h of held) for (const r of h.roles) (out[r.id] ??= []).push(h.group);
      return out;
    },
  });
  const heldBy = (r: Role) => (holders.data?.[r.id] ?? []).sort().join(', ');
  return (
    <Screen title="Roles" tools={may('roles:create') && !editing && <button className="primary" onClick={() => setEditing('new')}>Add a role</button>}>
      {editing && roles.data && <RoleForm role={editing === 'new' ? undefined : editing} catalogue={roles.data.permissions} onDone={() => setEditing(null)} />}
      <Table
        label="Roles"
        rows={roles.data?.roles}
        rowKey={(r) => r.id}
        columns={[
          { label: 'Name', value: (r) => r.name },
          { label: 'Permissions', value: (r) => (r.permissions.includes('*') ? 'Everything' : `${r.permissions.length}`) },
          ...(may('groups:view') ? [{ label: 'Held by', value: (r: Role) => heldBy(r) || 'no group' }] : []),
        ]}
        empty={<p>No role yet. A role is a set of permissions given to groups.</p>}
        actions={(r) => (
          <>
            {may('roles:edit') && <button className="link" onClick={() => setEditing(r)}>Edit</button>}
            {may('roles:delete') && (
              <DeleteButton
                what={r.name}
                onDelete={async () => {
                  await api('DELETE', `/v1/roles/${r.id}`);
                  say(`The role ${r.name} was deleted.`);
                  await queries.invalidateQueries({ queryKey: ['roles'] });
                }}
              />
            )}
          </>
        )}
      />
    </Screen>
  );
}

// The role form: the catalogue grouped by its areas, in its own order.
function RoleForm({ role, catalogue, onDone }: { role?: Role; catalogue: Permission[]; onDone: () => void }) {
  const { say } = useConsole();
  const queries = useQueryClient();
  const f = useForm({ name: role?.name ?? '', permissions: role?.permissions ?? ([] as string[]) });
  const areas: [string, Permission[]][] = [];
  for (const p of catalogue) {
    const last = areas[areas.length - 1];
    if (last && last[0] === p.area) last[1].push(p);
    else areas.push([p.area, [p]]);
  }
  const save = (e: React.FormEvent) => {
    e.preventDefault();
    void f.run(['name', 'permissions'], async () => {
      const saved = role ? await put<Role>(`/v1/roles/${role.id}`, f.v) : await post<Role>('/v1/roles', f.v);
      say(role ? `The role ${saved.name} was saved.` : `The role ${saved.name} was added.`);
      await queries.invalidateQueries({ queryKey: ['roles'] });
      onDone();
    });
  };
  return (
    <form noValidate className="panel" onSubmit={save} aria-label={role ? `Edit ${role.name}` : 'Add a role'}>
      <TextInput label="Role name" name="name" value={f.v.name} onChange={f.set('name')} problems={f.problems} required />
      <div className="areas">
        {areas.map(([area, keys]) => (
          <TickList
            key={area}
            label={area}
            name={area === areas[0][0] ? 'permissions' : `area.${area}`}
            value={f.v.permissions}
            onChange={f.set('permissions')}
            options={keys.map((k) => ({ value: k.key, label: k.label }))}
            problems={f.problems}
          />
        ))}
      </div>
      <Actions busy={f.busy} label={role ? 'Save' : 'Add the role'} problems={f.problems} onCancel={onDone} />
    </form>
  );
}

export function WorkspacesScreen() {
  const may = useCan();
  const { say, me } = useConsole();
  const queries = useQueryClient();
  const spaces = useWorkspaces(true);
  const [editing, setEditing] = useState<WorkspaceRecord | 'new' | null>(null);
  return (
    <Screen title="Workspaces" tools={may('workspaces:create') && !editing && <button className="primary" onClick={() => setEditing('new')}>Add a workspace</button>}>
      {editing && <WorkspaceForm space={editing === 'new' ? undefined : editing} onDone={() => setEditing(null)} />}
      <Table
        label="Workspaces"
        rows={spaces.data}
        rowKey={(w) => w.id}
        columns={[
          { label: 'Name', value: (w) => w.name },
          { label: 'Slug', value: (w) => w.slug },
          { label: 'Status', value: (w) => w.status },
          { label: 'Description', value: (w) => w.description },
          { label: 'Added', value: (w) => w.created_at, render: (w) => when(w.created_at) },
        ]}
        empty={<p>No workspace.</p>}
        actions={(w) => (
          <>
            {may('workspaces:edit') && <button className="link" onClick={() => setEditing(w)}>Edit</button>}
            {may('workspaces:delete') && w.id !== me.workspace?.id && (
              <DeleteButton
                what={w.name}
                warning="Everything of this workspace goes with it: its people’s memberships, agents, tools, conversations."
                onDelete={async () => {
                  await api('DELETE', `/v1/workspaces/${w.id}`);
                  say(`The workspace ${w.name} was deleted.`);
                  await queries.invalidateQueries({ queryKey: ['workspaces'] });
                }}
              />
            )}
          </>
        )}
      />
    </Screen>
  );
}

const workspaceKeys = ['slug', 'name', 'description', 'status'];

function WorkspaceForm({ space, onDone }: { space?: WorkspaceRecord; onDone: () => void }) {
  const { say } = useConsole();
  const queries = useQueryClient();
  const f = useForm({ slug: space?.slug ?? '', name: space?.name ?? '', description: space?.description ?? '', status: space?.status ?? 'active' });
  const save = (e: React.FormEvent) => {
    e.preventDefault();
    void f.run(workspaceKeys, async () => {
      const body = pick(f.v, space ? workspaceKeys : ['slug', 'name', 'description']);
      const saved = space ? await put<WorkspaceRecord>(`/v1/workspaces/${space.id}`, body) : await post<WorkspaceRecord>('/v1/workspaces', body);
      say(space ? `The workspace ${saved.name} was saved.` : `The workspace ${saved.name} was added.`);
      await queries.invalidateQueries({ queryKey: ['workspaces'] });
      onDone();
    });
  };
  return (
    <form noValidate className="panel" onSubmit={save} aria-label={space ? `Edit ${space.name}` : 'Add a workspace'}>
      <TextInput label="Name" name="name" value={f.v.name} onChange={f.set('name')} problems={f.problems} required />
      <TextInput label="Slug" name="slug" value={f.v.slug} onChange={f.set('slug')} problems={f.problems} maxLength={64} hint={space ? 'Changing it changes the workspace’s address; empty makes it again from the name.' : 'Made from the name when empty: lower-case letters, digits and single dashes.'} />
      <TextInput label="Description" name="description" multiline maxLength={1024} value={f.v.description} onChange={f.set('description')} problems={f.problems} />
      {space && (
        <SelectInput
          label="Status"
          name="status"
          value={f.v.status}
          onChange={f.set('status')}
          options={[
            { value: 'active', label: 'Active' },
            { value: 'suspended', label: 'Suspended (stops everyone working in it)' },
          ]}
          problems={f.problems}
        />
      )}
      <Actions busy={f.busy} label={space ? 'Save' : 'Add the workspace'} problems={f.problems} onCancel={onDone} />
    </form>
  );
}
