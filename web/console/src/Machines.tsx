// Inference machines of the whole installation: each probed as listed,
// and a join token to add one, shown once (the server keeps only a digest
// of it, and a new token replaces the earlier one).
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { api, get, post } from '../../shared/api';
import { DeleteButton, Screen, Table, useCan, useConsole, when } from './ui';

interface Machine {
  id: number;
  node_id: string;
  name: string;
  base_url: string;
  version: string;
  reachable: boolean;
  problem?: string;
  cert_expires_at?: string;
}

export function MachinesScreen() {
  const may = useCan();
  const { say, meta } = useConsole();
  const queries = useQueryClient();
  const machines = useQuery({ queryKey: ['nodes'], queryFn: () => get<{ nodes: Machine[] }>('/v1/nodes') });
  const [token, setToken] = useState('');
  const [problem, setProblem] = useState('');
  const mint = async () => {
    setProblem('');
    try {
      setToken((await post<{ token: string }>('/v1/nodes/join-token')).token);
    } catch (err) {
      setProblem(err instanceof Error ? err.message : String(err));
    }
  };
  return (
    <Screen
      title={meta.single_machine ? 'This computer' : 'Machines'}
      tools={may('machines:create') && !token && <button className="primary" onClick={() => void mint()}>Add a machine</button>}
    >
      {token && (
        <div className="panel" role="region" aria-label="Join token">
          <h2>Join token</h2>
          <p>
            Give this token to the inference installer on the new machine (<code>{`${location.origin}/inference/download/v1/install.sh`}</code>); the
            machine then appears here by itself. The token works for one hour.
          </p>
          <p>
            <input readOnly aria-label="The join token" value={token} onFocus={(e) => e.target.select()} />
          </p>
          <p className="callout">It is shown only this once: copy it now. A new token replaces this one.</p>
          <p className="form-actions">
            <button onClick={() => void navigator.clipboard?.writeText(token).then(() => say('The token was copied.'))}>Copy</button>
            <button onClick={() => setToken('')}>Done</button>
          </p>
        </div>
      )}
      {problem && (
        <p className="problem" role="alert">
          {problem}
        </p>
      )}
      <Table
        label="Machines"
        rows={machines.data?.nodes}
        rowKey={(m) => m.id}
        columns={[
          { label: 'Name', value: (m) => m.name },
          { label: 'Address', value: (m) => m.base_url },
          { label: 'State', value: (m) => (m.reachable ? 'answers' : m.problem || 'does not answer') },
          { label: 'Version', value: (m) => m.version },
          { label: 'Certificate until', value: (m) => m.cert_expires_at ?? '', render: (m) => when(m.cert_expires_at) },
        ]}
        empty={<p>No inference machine yet. “Add a machine” gives the token its installer asks for.</p>}
        actions={(m) =>
          may('machines:delete') && (
            <DeleteButton
              what={m.name}
              warning="Workspaces lose the models they use on it; the machine keeps its models."
              onDelete={async () => {
                await api('DELETE', `/v1/nodes/${m.id}`);
                say(`The machine ${m.name} was forgotten.`);
                await queries.invalidateQueries({ queryKey: ['nodes'] });
              }}
            />
          )
        }
      />
    </Screen>
  );
}
