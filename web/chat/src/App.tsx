// Start and sign-in come from the shared module; then the first-run steps
// while the workspace is not set up, then the chat.
import { useQuery } from '@tanstack/react-query';
import { get, type Me, type Meta } from '../../shared/api';
import { SignIn, useStart } from '../../shared/signin';
import { FirstRun, type Setup } from './FirstRun';
import { Shell } from './Shell';

export function App() {
  const { phase, signedIn } = useStart();
  if (phase.at === 'starting') return <div className="boot">Starting…</div>;
  if (phase.at === 'failed') return <div className="boot">{phase.why}</div>;
  if (phase.at === 'signin') return <SignIn onIn={signedIn} />;
  return <SignedIn meta={phase.meta} />;
}

function SignedIn({ meta }: { meta: Meta }) {
  const me = useQuery({ queryKey: ['me'], queryFn: () => get<Me>('/v1/auth/me') });
  const setup = useQuery({ queryKey: ['setup'], queryFn: () => get<Setup>('/v1/setup') });
  if (me.error || setup.error) return <div className="boot">{String((me.error ?? setup.error)?.message)}</div>;
  if (!me.data || !setup.data) return <div className="boot">Loading…</div>;
  const needsName = meta.single_user && !setup.data.has_name;
  if (needsName || !setup.data.ready) return <FirstRun me={me.data} meta={meta} setup={setup.data} />;
  return <Shell me={me.data} meta={meta} setup={setup.data} />;
}
