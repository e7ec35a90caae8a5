// OAuth clients: the programs that may act for people of this workspace
// (and those that registered themselves, shared by every workspace), the
// secret or service token shown once when minted, their state, and the
// addresses a client needs to sign people in.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { api, get, post, put } from '../../shared/api';
import { Actions, DeleteButton, Screen, SelectInput, StatusInput, Table, TextInput, useCan, useConsole, useForm, when } from './ui';

interface Client {
  id: number;
  client_id: string;
  name: string;
  client_type: string;
  redirect_uris: string[];
  is_dcr: boolean;
  status: string;
  created_at: string;
  used_in?: number;
  client_secret?: string;
  service_token?: string;
}

const types = [
  { value: 'public', label: 'Public (runs where people are: a browser or desktop program)' },
  { value: 'confidential', label: 'Confidential (a server that keeps a secret)' },
  { value: 'service', label: 'Service (an outside agent acting as you)' },
];

export function OAuthClientsScreen() {
  const may = useCan();
  const { say } = useConsole();
  const queries = useQueryClient();
  const list = useQuery({ queryKey: ['oauth-clients'], queryFn: () => get<Client[]>('/v1/oauth-clients') });
  const [editing, setEditing] = useState<Client | 'new' | null>(null);
  const [minted, setMinted] = useState<Client | null>(null);
  const issuer = location.origin;
  return (
    <Screen title="OAuth clients" tools={may('oauth-clients:create') && !editing && <button className="primary" onClick={() => setEditing('new')}>Add a client</button>}>
      <p className="hint">
        Clients find how to sign people in at <code>{`${issuer}/.well-known/oauth-authorization-server`}</code> (issuer <code>{issuer}</code>).
      </p>
      {minted && <Minted client={minted} onClose={() => setMinted(null)} />}
      {editing && (
        <ClientForm
          client={editing === 'new' ? undefined : editing}
          onDone={(saved) => {
            setEditing(null);
            if (saved?.client_secret || saved?.service_token) setMinted(saved);
          }}
        />
      )}
      <Table
        label="OAuth clients"
        rows={list.data}
        rowKey={(c) => c.id}
        columns={[
          { label: 'Name', value: (c) => c.name },
          { label: 'Client id', value: (c) => c.client_id, render: (c) => <code>{c.client_id}</code> },
          { label: 'Type', value: (c) => c.client_type },
          { label: 'Redirect addresses', value: (c) => c.redirect_uris.join(' ') },
          { label: 'Registered', value: (c) => (c.is_dcr ? 'by itself, for every workspace' : 'here') },
          { label: 'In use', value: (c) => c.used_in ?? 0, render: (c) => (c.used_in ? `in ${c.used_in} workspace${c.used_in === 1 ? '' : 's'}` : 'by nobody now') },
          { label: 'Status', value: (c) => c.status },
          { label: 'Added', value: (c) => c.created_at, render: (c) => when(c.created_at) },
        ]}
        empty={<p>No client yet. Add one for a program that signs people in with this server, or let clients register themselves.</p>}
        actions={(c) => (
          <>
            {may('oauth-clients:edit') && (
              <button className="link" onClick={() => setEditing(c)}>
                Edit
              </button>
            )}
            {may('oauth-clients:delete') && (
              <DeleteButton
                what={c.name}
                warning={c.client_type === 'service' ? 'Its token stops working.' : 'People signed in with it are signed out of it.'}
                onDelete={async () => {
                  await api('DELETE', `/v1/oauth-clients/${c.id}`);
                  say(`The client ${c.name} was deleted.`);
                  await queries.invalidateQueries({ queryKey: ['oauth-clients'] });
                }}
              />
            )}
          </>
        )}
      />
    </Screen>
  );
}

// A secret the server keeps only as a hash: shown this once.
function Minted({ client, onClose }: { client: Client; onClose: () => void }) {
  const value = client.client_secret ?? client.service_token ?? '';
  const what = client.client_secret ? 'client secret' : 'service token';
  const [copied, setCopied] = useState(false);
  return (
    <div className="callout" role="alertdialog" aria-label={`The ${what} of ${client.name}`}>
      <p>
        The {what} of {client.name}. Copy it now: it cannot be shown again.
      </p>
      <p>
        <code className="secret">{value}</code>
      </p>
      <p className="form-actions">
        <button onClick={() => void navigator.clipboard?.writeText(value).then(() => setCopied(true))}>{copied ? 'Copied' : 'Copy'}</button>
        <button onClick={onClose}>I have kept it</button>
      </p>
    </div>
  );
}

function ClientForm({ client, onDone }: { client?: Client; onDone: (saved?: Client) => void }) {
  const { say } = useConsole();
  const queries = useQueryClient();
  const f = useForm({
    name: client?.name ?? '',
    client_type: client?.client_type ?? 'public',
    redirect_uris: (client?.redirect_uris ?? []).join('\n'),
    status: client?.status ?? 'active',
  });
  const shared = !!client?.is_dcr;
  const save = (e: React.FormEvent) => {
    e.preventDefault();
    void f.run(['name', 'client_type', 'redirect_uris', 'status'], async () => {
      const body: Record<string, unknown> = {
        name: f.v.name,
        client_type: f.v.client_type,
        redirect_uris: f.v.redirect_uris.split('\n').map((s) => s.trim()).filter(Boolean),
      };
      if (client) body.status = f.v.status;
      const saved = client ? await put<Client>(`/v1/oauth-clients/${client.id}`, body) : await post<Client>('/v1/oauth-clients', body);
      say(client ? `The client ${saved.name} was saved.` : `The client ${saved.name} was added.`);
      await queries.invalidateQueries({ queryKey: ['oauth-clients'] });
      onDone(saved);
    });
  };
  return (
    <form noValidate className="panel" onSubmit={save} aria-label={client ? `Edit ${client.name}` : 'Add a client'}>
      {shared && <p className="hint">This client registered itself and serves every workspace: only its status can change.</p>}
      <fieldset className="plain" disabled={shared}>
        <TextInput label="Name" name="name" value={f.v.name} onChange={f.set('name')} problems={f.problems} required hint="People see it when they allow the client." />
        <SelectInput
          label="Type"
          name="client_type"
          value={f.v.client_type}
          onChange={f.set('client_type')}
          options={types}
          problems={f.problems}
          hint={client && client.client_type !== 'confidential' && f.v.client_type === 'confidential' ? 'Turning it confidential mints a secret, shown once.' : undefined}
        />
        {f.v.client_type !== 'service' && (
          <TextInput label="Redirect addresses, one a line" name="redirect_uris" multiline value={f.v.redirect_uris} onChange={f.set('redirect_uris')} problems={f.problems} />
        )}
      </fieldset>
      {client && <StatusInput value={f.v.status} onChange={f.set('status')} problems={f.problems} />}
      <Actions busy={f.busy} label={client ? 'Save' : 'Add the client'} problems={f.problems} onCancel={() => onDone()} />
    </form>
  );
}
