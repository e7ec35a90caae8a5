// Start and sign-in: the personal edition signs in by itself, a team
// server asks for e-mail and password; then the first-run steps while the
// workspace is not set up, then the chat.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { ApiError, fetchMeta, get, onSignedOut, refresh, signIn, signInLocally, type Me, type Meta } from '../../shared/api';
import { Field, FormProblem, problemsOf, type Problems } from '../../shared/fields';
import { FirstRun, type Setup } from './FirstRun';
import { Shell } from './Shell';

type Phase = { at: 'starting' } | { at: 'signin'; meta: Meta } | { at: 'in'; meta: Meta } | { at: 'failed'; why: string };

export function App() {
  const [phase, setPhase] = useState<Phase>({ at: 'starting' });
  const queries = useQueryClient();

  useEffect(() => {
    let gone = false;
    const start = async () => {
      for (;;) {
        try {
          const meta = await fetchMeta();
          if (meta.local_sign_in) {
            await signInLocally();
            return setPhase({ at: 'in', meta });
          }
          if (await refresh().catch(() => false)) return setPhase({ at: 'in', meta });
          return setPhase({ at: 'signin', meta });
        } catch (err) {
          if (gone) return;
          if (err instanceof ApiError && !err.offline) return setPhase({ at: 'failed', why: err.message });
          setPhase({ at: 'failed', why: 'The server is starting or cannot be reached; trying again…' });
          await new Promise((r) => setTimeout(r, 2000));
        }
      }
    };
    void start();
    return () => {
      gone = true;
    };
  }, []);

  useEffect(() => {
    onSignedOut(() => {
      queries.clear();
      setPhase((p) => (p.at === 'in' ? { at: 'signin', meta: p.meta } : p));
    });
  }, [queries]);

  if (phase.at === 'starting') return <div className="boot">Starting…</div>;
  if (phase.at === 'failed') return <div className="boot">{phase.why}</div>;
  if (phase.at === 'signin') return <SignIn onIn={() => setPhase({ at: 'in', meta: phase.meta })} />;
  return <SignedIn meta={phase.meta} />;
}

function SignIn({ onIn }: { onIn: () => void }) {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [problems, setProblems] = useState<Problems>();
  const [busy, setBusy] = useState(false);
  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    setBusy(true);
    try {
      await signIn(email, password);
      onIn();
    } catch (err) {
      setProblems(problemsOf(err, ['email', 'password']));
    } finally {
      setBusy(false);
    }
  };
  return (
    <main className="centre">
      <form className="card-form" onSubmit={submit} aria-label="Sign in">
        <h1>Sign in</h1>
        <Field label="E-mail" name="email" problems={problems}>
          <input type="email" autoComplete="username" value={email} onChange={(e) => setEmail(e.target.value)} autoFocus required />
        </Field>
        <Field label="Password" name="password" problems={problems}>
          <input type="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} required />
        </Field>
        <FormProblem problems={problems} />
        <button type="submit" className="primary" disabled={busy}>
          Sign in
        </button>
      </form>
    </main>
  );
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
