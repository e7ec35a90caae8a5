// Who is signed in and where: the switch between the person's workspaces
// and signing out, in the conversation list and on the first-run steps (a
// member of a workspace nobody has set up yet can still go elsewhere).
import { useState } from 'react';
import { signOut, switchWorkspace, type Me, type Meta } from '../../shared/api';
import { desktop, invoke } from '../../shared/desktop';

// Switching workspace revokes the session the page holds, so the page is
// loaded afresh in the new one: the list, the hub, the desktop's link, its
// remote access and the folder are all the new workspace's.
export async function moveTo(workspaceId: number, path = '/chat/') {
  await switchWorkspace(workspaceId);
  location.assign(path);
}

// Who is signed in, in which workspace, with the switch between the
// person's workspaces and the way out. The personal edition signs its
// owner in by itself, so it offers no sign-out.
export function Account({ me, meta }: { me: Me; meta: Meta }) {
  const [problem, setProblem] = useState<string>();
  const [busy, setBusy] = useState(false);
  const run = async (f: () => Promise<void>) => {
    setBusy(true);
    setProblem(undefined);
    try {
      await f();
    } catch (err) {
      setProblem(err instanceof Error ? err.message : String(err));
      setBusy(false);
    }
  };
  const leave = () =>
    run(async () => {
      if (desktop) {
        await invoke('link_stop').catch(() => undefined);
        await invoke('remote_signed_out').catch(() => undefined);
      }
      await signOut();
      location.assign('/chat/');
    });
  return (
    <div className="account">
      <span className="who" title={me.user.email}>{me.user.name || me.user.email}</span>
      {me.workspaces.length > 1 ? (
        <select aria-label="Workspace" value={me.workspace?.id ?? ''} disabled={busy}
          onChange={(e) => void run(() => moveTo(Number(e.target.value)))}>
          {me.workspace === null && <option value="">No workspace</option>}
          {me.workspaces.map((w) => (
            <option key={w.id} value={w.id}>{w.name}</option>
          ))}
        </select>
      ) : (
        me.workspace && <span className="hint workspace">{me.workspace.name}</span>
      )}
      {!meta.local_sign_in && (
        <button className="link" onClick={() => void leave()} disabled={busy}>Sign out</button>
      )}
      {problem && <p className="problem" role="alert">{problem}</p>}
    </div>
  );
}
