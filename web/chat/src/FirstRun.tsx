// The first-run steps, shown while the workspace is not ready: the
// owner's name (personal edition), then a vendor with its key, one of its
// models, and that model given to the Gateway.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { can, get, post, put, type Me, type Meta, type Setup } from '../../shared/api';
import { Field, FormProblem, problemsOf, type Problems } from '../../shared/fields';
import { Account } from './Account';

export type { Setup };

export function FirstRun({ me, meta, setup }: { me: Me; meta: Meta; setup: Setup }) {
  const step = meta.single_user && !setup.has_name ? 'name' : 'model';
  return (
    <main className="centre">
      <div className="card-form">
        <p className="steps" aria-label="First steps">
          {meta.single_user && <span className={step === 'name' ? 'now' : 'done'}>1. Your name</span>}
          <span className={step === 'model' ? 'now' : ''}>{meta.single_user ? '2' : '1'}. The assistant's model</span>
        </p>
        {step === 'name' ? <NameStep ownerId={setup.owner_id ?? me.user.id} /> : <ModelStep me={me} />}
        {(!meta.local_sign_in || me.workspaces.length > 1) && <Account me={me} meta={meta} />}
      </div>
    </main>
  );
}

function NameStep({ ownerId }: { ownerId: number }) {
  const queries = useQueryClient();
  const [name, setName] = useState('');
  const [problems, setProblems] = useState<Problems>();
  const [busy, setBusy] = useState(false);
  const save = async (e: React.FormEvent) => {
    e.preventDefault();
    setBusy(true);
    try {
      const owner = await get<{ email: string; status: string }>(`/v1/users/${ownerId}`);
      await put(`/v1/users/${ownerId}`, { email: owner.email, name, status: owner.status });
      await queries.invalidateQueries({ queryKey: ['setup'] });
      await queries.invalidateQueries({ queryKey: ['me'] });
    } catch (err) {
      setProblems(problemsOf(err, ['name']));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form onSubmit={save} aria-label="First step: your name">
      <h1>What should I call you?</h1>
      <Field label="Your name" name="name" problems={problems}>
        <input value={name} onChange={(e) => setName(e.target.value)} autoFocus required />
      </Field>
      <FormProblem problems={problems} />
      <button type="submit" className="primary" disabled={busy || !name.trim()}>
        Continue
      </button>
    </form>
  );
}

interface Kind {
  key: string;
  name: string;
  requires_base_url?: boolean;
}
// What a vendor offers; when it could not say, why.
interface Catalog {
  listed: boolean;
  models: { id: string; name?: string }[];
  reason?: string;
}

interface Agent {
  id: number;
  key: string;
  [k: string]: unknown;
}

function ModelStep({ me }: { me: Me }) {
  const queries = useQueryClient();
  const allowed = can(me, 'vendors:create') && can(me, 'models:create') && can(me, 'agents:edit');
  const kinds = useQuery({ queryKey: ['vendor-kinds'], queryFn: () => get<Kind[]>('/v1/vendor-kinds'), enabled: allowed });
  const [kind, setKind] = useState('anthropic');
  const [address, setAddress] = useState('');
  const [key, setKey] = useState('');
  const [vendor, setVendor] = useState<number>();
  const [catalog, setCatalog] = useState<Catalog>();
  const [model, setModel] = useState('');
  const [problems, setProblems] = useState<Problems>();
  const [busy, setBusy] = useState(false);

  if (!allowed) return <p>Ask an administrator to set up the main agent.</p>;
  const chosen = kinds.data?.find((k) => k.key === kind);

  const addVendor = async (e: React.FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setProblems(undefined);
    try {
      const made = await post<{ id: number }>('/v1/vendors', {
        vendor_key: kind,
        name: chosen?.name ?? kind,
        ...(address ? { base_url: address } : {}),
        credentials: key,
      });
      // The model step shows once what the vendor offers is known.
      const offered = await get<Catalog>(`/v1/vendors/${made.id}/catalog`);
      setCatalog(offered);
      setModel(offered.models[0]?.id ?? '');
      setVendor(made.id);
    } catch (err) {
      setProblems(problemsOf(err, ['vendor_key', 'base_url', 'credentials', 'name']));
    } finally {
      setBusy(false);
    }
  };

  const useModel = async (e: React.FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setProblems(undefined);
    try {
      const made = await post<{ id: number }>('/v1/models', { vendor_id: vendor, model_key: model, type: 'chat' });
      const agents = await get<Agent[]>('/v1/agents');
      const gateway = agents.find((a) => a.key === 'default');
      if (!gateway) throw new Error('This workspace has no main agent yet. Ask an administrator to set it up.');
      // An agent is saved whole: the record as read, with its model.
      await put(`/v1/agents/${gateway.id}`, { ...gateway, model_id: made.id });
      await queries.invalidateQueries({ queryKey: ['setup'] });
    } catch (err) {
      setProblems(problemsOf(err, ['model_key']));
    } finally {
      setBusy(false);
    }
  };

  if (vendor === undefined) {
    return (
      <form onSubmit={addVendor} aria-label="First step: the vendor">
        <h1>Connect a model vendor</h1>
        <Field label="Vendor" name="vendor_key" problems={problems}>
          <select value={kind} onChange={(e) => setKind(e.target.value)}>
            {(kinds.data ?? [{ key: 'anthropic', name: 'Anthropic' }]).map((k) => (
              <option key={k.key} value={k.key}>
                {k.name}
              </option>
            ))}
          </select>
        </Field>
        <Field label="Address" name="base_url" problems={problems} hint={chosen?.requires_base_url ? 'Required for this vendor.' : 'Leave empty for the vendor’s own.'}>
          <input value={address} onChange={(e) => setAddress(e.target.value)} placeholder="https://…" />
        </Field>
        <Field label="Key" name="credentials" problems={problems}>
          <input type="password" autoComplete="off" value={key} onChange={(e) => setKey(e.target.value)} required />
        </Field>
        <FormProblem problems={problems} />
        <button type="submit" className="primary" disabled={busy}>
          Continue
        </button>
      </form>
    );
  }
  return (
    <form onSubmit={useModel} aria-label="First step: the model">
      <h1>Choose the assistant's model</h1>
      <Field label="Model" name="model_key" problems={problems}>
        {catalog?.listed ? (
          <select value={model} onChange={(e) => setModel(e.target.value)}>
            {catalog.models.map((m) => (
              <option key={m.id} value={m.id}>
                {m.name ? `${m.name} (${m.id})` : m.id}
              </option>
            ))}
          </select>
        ) : (
          <input value={model} onChange={(e) => setModel(e.target.value)} required />
        )}
      </Field>
      {catalog && !catalog.listed && catalog.reason ? <p role="note">{catalog.reason}</p> : null}
      <FormProblem problems={problems} />
      <button type="submit" className="primary" disabled={busy || !model}>
        Start chatting
      </button>
    </form>
  );
}
