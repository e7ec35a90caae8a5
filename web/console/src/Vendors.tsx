// Vendors with their kinds and the models under each: a vendor's key is
// sealed by the server and never shown again (a blank key keeps it), the
// connection is tried before saving, and a model is picked from what the
// vendor offers when it lists its models.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { api, get, post, put } from '../../shared/api';
import type { Problems } from '../../shared/fields';
import type { Model, SettingSpec, Vendor, VendorKind } from './types';
import { Actions, DeleteButton, Screen, SelectInput, StatusInput, Table, TextInput, pick, useCan, useConsole, useForm } from './ui';

export const vendorKeys = ['vendor_key', 'name', 'base_url', 'credentials', 'status'] as const;
export const modelKeys = [
  'vendor_id',
  'model_key',
  'type',
  'context_window',
  'description',
  'input_price_per_1m',
  'output_price_per_1m',
  'status',
  'settings',
] as const;

export function useVendors() {
  return useQuery({ queryKey: ['vendors'], queryFn: () => get<{ vendors: Vendor[]; kinds: VendorKind[] }>('/v1/vendors') });
}

export function VendorsScreen() {
  const may = useCan();
  const vendors = useVendors();
  const [editing, setEditing] = useState<Vendor | 'new' | null>(null);
  const queries = useQueryClient();
  const { say } = useConsole();
  const kinds = vendors.data?.kinds ?? [];
  return (
    <Screen
      title="Vendors"
      tools={may('vendors:create') && !editing && <button className="primary" onClick={() => setEditing('new')}>Add a vendor</button>}
    >
      {editing && (
        <VendorForm
          kinds={kinds}
          vendor={editing === 'new' ? undefined : editing}
          onDone={() => setEditing(null)}
        />
      )}
      {may('vendors:view') && (
        <Table
          label="Vendors"
          rows={vendors.data?.vendors}
          rowKey={(v) => v.id}
          columns={[
            { label: 'Name', value: (v) => v.name },
            { label: 'Kind', value: (v) => kinds.find((k) => k.key === v.vendor_key)?.name ?? v.vendor_key },
            { label: 'Endpoint', value: (v) => v.base_url ?? 'the kind’s own' },
            { label: 'Key', value: (v) => (v.has_credentials ? 'stored' : 'none') },
            { label: 'Status', value: (v) => v.status },
          ]}
          empty={<p>No vendor yet. Add the vendor whose models the agents should use, with its key.</p>}
          actions={(v) => (
            <>
              {may('vendors:edit') && <button className="link" onClick={() => setEditing(v)}>Edit</button>}
              {may('vendors:delete') && (
                <DeleteButton
                  what={v.name}
                  onDelete={async () => {
                    await api('DELETE', `/v1/vendors/${v.id}`);
                    say(`The vendor ${v.name} was deleted.`);
                    await queries.invalidateQueries({ queryKey: ['vendors'] });
                  }}
                />
              )}
            </>
          )}
        />
      )}
      {may('models:view') && <ModelsPart />}
      {may('machines:view') && may('models:create') && <MachineModels />}
    </Screen>
  );
}

interface MachineModelRow {
  machine: string;
  machineId: number;
  uid: string;
  handle: string;
  kind: string;
  here: boolean;
}

// The models of the installation's inference machines, each given to this
// workspace in one step.
function MachineModels() {
  const { say } = useConsole();
  const queries = useQueryClient();
  const list = useQuery({
    queryKey: ['machine-models'],
    queryFn: () =>
      get<{ machines: { id: number; name: string; reachable: boolean; problem?: string; models: { uid: string; handle: string; kind: string; here: boolean }[] }[] }>('/v1/models/machines'),
  });
  const [problem, setProblem] = useState('');
  const machines = list.data?.machines ?? [];
  if (machines.length === 0) return null;
  const rows: MachineModelRow[] = machines.flatMap((m) => m.models.map((mm) => ({ machine: m.name, machineId: m.id, ...mm })));
  const use = async (r: MachineModelRow) => {
    setProblem('');
    try {
      await post('/v1/models/local', { machine_id: r.machineId, uid: r.uid });
      say(`${r.handle} was given to this workspace.`);
      await queries.invalidateQueries({ queryKey: ['machine-models'] });
      await queries.invalidateQueries({ queryKey: ['models'] });
    } catch (err) {
      setProblem(err instanceof Error ? err.message : String(err));
    }
  };
  return (
    <section aria-label="Models on inference machines">
      <h2>Models on inference machines</h2>
      {machines.filter((m) => !m.reachable).map((m) => (
        <p key={m.id} className="hint">
          {m.name}: {m.problem || 'does not answer'}
        </p>
      ))}
      {problem && (
        <p className="problem" role="alert">
          {problem}
        </p>
      )}
      <Table
        label="Models on inference machines"
        rows={rows}
        rowKey={(r) => `${r.machineId}/${r.uid}`}
        columns={[
          { label: 'Model', value: (r) => r.handle },
          { label: 'Kind', value: (r) => r.kind },
          { label: 'Machine', value: (r) => r.machine },
          { label: 'Here', value: (r) => (r.here ? 'used here' : '') },
        ]}
        empty={<p>The machines hold no models yet. Download one from a machine’s library under Machines.</p>}
        actions={(r) =>
          !r.here && (
            <button className="link" onClick={() => void use(r)}>
              Use here
            </button>
          )
        }
      />
    </section>
  );
}

interface TestAnswer {
  ok: boolean;
  message: string;
}

// Add (kind, name, endpoint, key) or change (name, endpoint, status, a new
// key or none) a vendor; only the request's own keys are sent.
export function VendorForm({ kinds, vendor, onDone }: { kinds: VendorKind[]; vendor?: Vendor; onDone: (v: Vendor) => void }) {
  const queries = useQueryClient();
  const { say } = useConsole();
  const may = useCan();
  const f = useForm({
    vendor_key: vendor?.vendor_key ?? kinds[0]?.key ?? 'anthropic',
    name: vendor?.name ?? '',
    base_url: vendor?.base_url ?? '',
    credentials: '',
    status: vendor?.status ?? 'active',
  });
  const [tested, setTested] = useState<TestAnswer>();
  const kind = kinds.find((k) => k.key === f.v.vendor_key);
  const body = () => {
    const all = pick(f.v, vendorKeys);
    if (!vendor) delete all.status;
    return all;
  };
  const test = () =>
    f.run([...vendorKeys], async () => {
      setTested(undefined);
      setTested(await post<TestAnswer>('/v1/vendors/test', { ...pick(f.v, ['vendor_key', 'base_url', 'credentials']), vendor_id: vendor?.id ?? 0 }));
    });
  const save = (e: React.FormEvent) => {
    e.preventDefault();
    void f.run([...vendorKeys], async () => {
      const saved = vendor ? await put<Vendor>(`/v1/vendors/${vendor.id}`, body()) : await post<Vendor>('/v1/vendors', body());
      say(vendor ? `The vendor ${saved.name} was saved.` : `The vendor ${saved.name} was added.`);
      await queries.invalidateQueries({ queryKey: ['vendors'] });
      await queries.invalidateQueries({ queryKey: ['setup'] });
      onDone(saved);
    });
  };
  return (
    <form noValidate className="panel" onSubmit={save} aria-label={vendor ? `Edit ${vendor.name}` : 'Add a vendor'}>
      <h2>{vendor ? `Edit ${vendor.name}` : 'Add a vendor'}</h2>
      {vendor ? (
        <p className="hint">Kind: {kind?.name ?? vendor.vendor_key} (the kind cannot change)</p>
      ) : (
        <SelectInput
          label="Kind"
          name="vendor_key"
          value={f.v.vendor_key}
          onChange={f.set('vendor_key')}
          options={kinds.map((k) => ({ value: k.key, label: k.name }))}
          problems={f.problems}
        />
      )}
      <TextInput label="Name" name="name" value={f.v.name} onChange={f.set('name')} problems={f.problems} required />
      <TextInput
        label="Endpoint"
        name="base_url"
        value={f.v.base_url}
        onChange={f.set('base_url')}
        problems={f.problems}
        hint={kind?.requires_base_url ? 'This kind needs its address.' : 'Leave empty for the vendor’s own address.'}
      />
      <TextInput
        label="Key"
        name="credentials"
        type="password"
        value={f.v.credentials}
        onChange={f.set('credentials')}
        problems={f.problems}
        hint={vendor?.has_credentials ? 'A key is stored; leave empty to keep it.' : 'Sealed as soon as it arrives; never shown again.'}
      />
      {vendor && (
        <StatusInput value={f.v.status} onChange={f.set('status')} problems={f.problems} />
      )}
      {tested && (
        <p className={tested.ok ? 'ok' : 'problem'} role="status">
          {tested.message}
        </p>
      )}
      <p className="form-actions">
        <button type="button" onClick={() => void test()} disabled={f.busy}>
          Test the connection
        </button>
        {vendor?.has_credentials && may('vendors:edit') && (
          <button
            type="button"
            onClick={() =>
              void f.run([], async () => {
                await api('DELETE', `/v1/vendors/${vendor.id}/credentials`);
                say(`The key of ${vendor.name} was forgotten.`);
                await queries.invalidateQueries({ queryKey: ['vendors'] });
              })
            }
          >
            Forget the key
          </button>
        )}
      </p>
      <Actions busy={f.busy} label={vendor ? 'Save' : 'Add the vendor'} problems={f.problems} onCancel={vendor ? () => onDone(vendor) : undefined} />
    </form>
  );
}

function ModelsPart() {
  const may = useCan();
  const models = useQuery({ queryKey: ['models'], queryFn: () => get<{ models: Model[]; vendors: Vendor[] }>('/v1/models') });
  const [editing, setEditing] = useState<Model | 'new' | null>(null);
  const queries = useQueryClient();
  const { say } = useConsole();
  const vendors = models.data?.vendors ?? [];
  const vendorName = (m: Model) => m.machine ?? vendors.find((v) => v.id === m.vendor_id)?.name ?? '';
  return (
    <section aria-label="Models">
      <header className="screen-head">
        <h2>Models</h2>
        {may('models:create') && !editing && vendors.length > 0 && (
          <button className="primary" onClick={() => setEditing('new')}>
            Add a model
          </button>
        )}
      </header>
      {editing && <ModelForm vendors={vendors} model={editing === 'new' ? undefined : editing} onDone={() => setEditing(null)} />}
      <Table
        label="Models"
        rows={models.data?.models}
        rowKey={(m) => m.id}
        columns={[
          { label: 'Model', value: (m) => m.model_key },
          { label: 'Vendor', value: vendorName },
          { label: 'Type', value: (m) => m.type },
          { label: 'Context', value: (m) => m.context_window },
          { label: 'Status', value: (m) => m.status },
        ]}
        empty={<p>{vendors.length ? 'No model yet. Add one of the vendor’s models.' : 'Add a vendor first; its models come next.'}</p>}
        actions={(m) => (
          <>
            {may('models:edit') && !m.machine && <button className="link" onClick={() => setEditing(m)}>Edit</button>}
            {may('models:delete') && (
              <DeleteButton
                what={m.model_key}
                onDelete={async () => {
                  await api('DELETE', `/v1/models/${m.id}`);
                  say(`The model ${m.model_key} was deleted.`);
                  await queries.invalidateQueries({ queryKey: ['models'] });
                }}
              />
            )}
          </>
        )}
      />
    </section>
  );
}

const modelTypes = ['chat', 'embedding', 'rerank', 'stt', 'tts'].map((t) => ({ value: t, label: t }));

// A model of a vendor: picked from the vendor's list when it gives one,
// typed otherwise; the settings are the ones the vendor's kind allows.
export function ModelForm({ vendors, model, onDone }: { vendors: Vendor[]; model?: Model; onDone: (m: Model) => void }) {
  const queries = useQueryClient();
  const { say } = useConsole();
  const f = useForm({
    vendor_id: model?.vendor_id ?? vendors[0]?.id ?? 0,
    model_key: model?.model_key ?? '',
    type: model?.type ?? 'chat',
    context_window: model?.context_window ?? 0,
    description: model?.description ?? '',
    input_price_per_1m: model?.input_price_per_1m ?? 0,
    output_price_per_1m: model?.output_price_per_1m ?? 0,
    status: model?.status ?? 'active',
    settings: model?.settings ?? ({} as Record<string, string>),
  });
  const catalog = useQuery({
    queryKey: ['catalog', f.v.vendor_id],
    queryFn: () => get<{ listed: boolean; models: { id: string; name?: string }[] }>(`/v1/vendors/${f.v.vendor_id}/catalog`),
    enabled: f.v.vendor_id > 0,
  });
  const vendor = vendors.find((v) => v.id === f.v.vendor_id);
  const save = (e: React.FormEvent) => {
    e.preventDefault();
    const keys = [...modelKeys, ...Object.keys(f.v.settings).map((k) => `settings.${k}`)];
    void f.run(keys, async () => {
      const body = pick(f.v, modelKeys);
      if (!model) delete body.status;
      const saved = model ? await put<Model>(`/v1/models/${model.id}`, body) : await post<Model>('/v1/models', body);
      say(model ? `The model ${saved.model_key} was saved.` : `The model ${saved.model_key} was added.`);
      await queries.invalidateQueries({ queryKey: ['models'] });
      await queries.invalidateQueries({ queryKey: ['setup'] });
      onDone(saved);
    });
  };
  const listed = catalog.data?.listed;
  return (
    <form noValidate className="panel" onSubmit={save} aria-label={model ? `Edit ${model.model_key}` : 'Add a model'}>
      <h2>{model ? `Edit ${model.model_key}` : 'Add a model'}</h2>
      <SelectInput
        label="Vendor"
        name="vendor_id"
        numeric
        value={f.v.vendor_id}
        onChange={f.set('vendor_id')}
        options={vendors.map((v) => ({ value: v.id, label: v.name }))}
        problems={f.problems}
      />
      {listed || (f.v.vendor_id > 0 && !catalog.data && !catalog.error) ? (
        <SelectInput
          label="Model"
          name="model_key"
          value={f.v.model_key}
          onChange={f.set('model_key')}
          blank={listed ? 'Choose one of the vendor’s models' : 'Reading the vendor’s models…'}
          options={(catalog.data?.models ?? []).map((m) => ({ value: m.id, label: m.name ? `${m.name} (${m.id})` : m.id }))}
          problems={f.problems}
        />
      ) : (
        <TextInput
          label="Model"
          name="model_key"
          value={f.v.model_key}
          onChange={f.set('model_key')}
          problems={f.problems}
          required
          hint={catalog.data ? 'This vendor did not list its models: type the model’s name as the vendor writes it.' : undefined}
        />
      )}
      <SelectInput label="Type" name="type" value={f.v.type} onChange={f.set('type')} options={modelTypes} problems={f.problems} />
      <details>
        <summary>More</summary>
        <TextInput label="Context window" name="context_window" type="number" value={f.v.context_window} onChange={f.set('context_window')} problems={f.problems} hint="In tokens; 0 uses the model’s own." />
        <TextInput label="Description" name="description" value={f.v.description} onChange={f.set('description')} problems={f.problems} />
        <TextInput label="Input price per million tokens" name="input_price_per_1m" type="number" value={f.v.input_price_per_1m} onChange={f.set('input_price_per_1m')} problems={f.problems} />
        <TextInput label="Output price per million tokens" name="output_price_per_1m" type="number" value={f.v.output_price_per_1m} onChange={f.set('output_price_per_1m')} problems={f.problems} />
        {model && <StatusInput value={f.v.status} onChange={f.set('status')} problems={f.problems} />}
        <SettingInputs
          specs={vendor?.settings ?? []}
          values={f.v.settings}
          onChange={(s) => f.set('settings')(s)}
          problems={f.problems}
          prefix="settings."
        />
      </details>
      <Actions busy={f.busy} label={model ? 'Save' : 'Add the model'} problems={f.problems} onCancel={model ? () => onDone(model) : undefined} />
    </form>
  );
}

// Setting descriptions as selects (or text); one that needs reasoning is
// enabled only while reasoning is on.
export function SettingInputs(props: {
  specs: SettingSpec[];
  values: Record<string, string>;
  onChange: (values: Record<string, string>) => void;
  problems?: Problems;
  prefix: string;
  reasoning?: boolean;
}) {
  return (
    <>
      {props.specs.map((s) => {
        const set = (value: unknown) => {
          const next = { ...props.values };
          if (value === null || value === '') delete next[s.key];
          else next[s.key] = String(value);
          props.onChange(next);
        };
        const off = s.requires_reasoning && props.reasoning === false;
        return s.choices?.length ? (
          <fieldset key={s.key} disabled={off} className="plain">
            <SelectInput
              label={s.label}
              name={props.prefix + s.key}
              value={props.values[s.key] ?? ''}
              onChange={set}
              blank={s.default ? `Default (${s.default})` : 'Default'}
              options={s.choices.map((c) => ({ value: c.value, label: c.label }))}
              problems={props.problems}
              hint={off ? 'Turn reasoning on to choose this.' : s.help}
            />
          </fieldset>
        ) : (
          <TextInput key={s.key} label={s.label} name={props.prefix + s.key} value={props.values[s.key] ?? ''} onChange={set} problems={props.problems} hint={s.help} />
        );
      })}
    </>
  );
}
