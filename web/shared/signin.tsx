// Start and sign-in for both front ends: the personal edition signs in by
// itself, a team server asks for e-mail and password; a refresh cookie
// left by an earlier visit signs in again without the form.
import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { ApiError, fetchMeta, onSignedOut, refresh, signIn, signInLocally, type Meta } from './api';
import { Field, FormProblem, problemsOf, type Problems } from './fields';

export type Phase = { at: 'starting' } | { at: 'signin'; meta: Meta } | { at: 'in'; meta: Meta } | { at: 'failed'; why: string };

export function useStart() {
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

  const signedIn = () => setPhase((p) => (p.at === 'signin' ? { at: 'in', meta: p.meta } : p));
  return { phase, signedIn };
}

export function SignIn({ onIn, title = 'Sign in' }: { onIn: () => void; title?: string }) {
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
        <h1>{title}</h1>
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
