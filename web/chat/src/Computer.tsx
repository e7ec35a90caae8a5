// The desktop program's own pages, inside the chat page when it runs in the
// program's window: this computer's link and the folder the assistant may
// work in, the desktop's notices, phones that continue the conversation
// through the relay, and updates of the program.
import { useEffect, useState } from 'react';
import { desktop, invoke } from '../../shared/desktop';

interface RemoteOverview {
  registered: boolean;
  phones: number;
}
interface PairingOffer {
  code: string;
  svg: string;
  seconds: number;
}
interface Phone {
  identity: string;
  name: string;
  platform: string;
  paired_at: number;
  last_seen: number | null;
  connected: boolean;
}
interface RemoteEvent {
  kind: 'registered' | 'needs_token' | 'waiting' | 'paired' | 'failed' | 'phones';
  up?: boolean;
  phone?: string;
  reason?: string;
}

const sentence = (err: unknown) => (typeof err === 'string' ? err : err instanceof Error ? err.message : String(err));
const when = (seconds: number) => new Date(seconds * 1000).toLocaleString();

// Follows a desktop event while the component is shown.
function useDesktopEvent<T>(event: string, handle: (payload: T) => void) {
  useEffect(() => {
    if (!desktop) return;
    return desktop.listen(event, (e) => handle(e.payload as T));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [event]);
}

function Folder({ workspace }: { workspace: number }) {
  const [folder, setFolder] = useState<string | null>();
  const [problem, setProblem] = useState<string>();
  useEffect(() => {
    void invoke<string | null>('chosen_folder', { workspace }).then(setFolder, (e) => setProblem(sentence(e)));
  }, [workspace]);
  const run = async (f: () => Promise<void>) => {
    try {
      setProblem(undefined);
      await f();
    } catch (e) {
      setProblem(sentence(e));
    }
  };
  const choose = () =>
    run(async () => {
      const chosen = await invoke<string | null>('choose_folder', { workspace });
      if (chosen !== null) setFolder(chosen);
    });
  const forget = () =>
    run(async () => {
      await invoke('forget_folder', { workspace });
      setFolder(null);
    });
  return (
    <section aria-labelledby="folder-h">
      <h2 id="folder-h">The folder the assistant may work in</h2>
      <p>{folder === undefined ? '…' : folder ?? 'No folder is chosen yet: the assistant cannot read or write files here.'}</p>
      <div className="row">
        <button onClick={() => void choose()}>{folder ? 'Choose another folder' : 'Choose folder'}</button>
        {folder && <button className="link" onClick={() => void forget()}>Forget</button>}
      </div>
      {problem && <p className="problem">{problem}</p>}
    </section>
  );
}

function Notices() {
  const [state, setState] = useState<string>();
  useEffect(() => void invoke<string>('notices_allowed').then(setState, () => setState('unavailable')), []);
  const words: Record<string, string> = {
    allowed: 'This computer shows a notice when an answer is done while the window is in the background.',
    refused: 'Notices are turned off for this program in the system settings.',
    not_asked: 'Notices have not been allowed yet.',
    unavailable: 'This desktop has no notification service.',
  };
  return (
    <section aria-labelledby="notices-h">
      <h2 id="notices-h">Notices</h2>
      <p>{state ? words[state] ?? state : '…'}</p>
      {state === 'not_asked' && (
        <button onClick={() => void invoke<string>('ask_for_notices').then(setState, () => undefined)}>Allow notices</button>
      )}
    </section>
  );
}

// One pairing, from the code on screen to the phone's answer. A wrong code
// or a failure ends it (the service forgets the code): the page then
// offers to start again with a fresh code instead of a form that can no
// longer succeed.
function Pairing({ onDone, onAgain }: { onDone: () => void; onAgain: () => void }) {
  const [offer, setOffer] = useState<PairingOffer>();
  const [left, setLeft] = useState(0);
  const [phone, setPhone] = useState<string>();
  const [pin, setPin] = useState('');
  const [problem, setProblem] = useState<string>();
  const [ended, setEnded] = useState(false);
  const [paired, setPaired] = useState<string>();
  useEffect(() => {
    invoke<PairingOffer>('remote_pair_start').then(
      (o) => {
        setOffer(o);
        setLeft(o.seconds);
      },
      (e) => setProblem(sentence(e)),
    );
    return () => void invoke('remote_pair_cancel').catch(() => undefined);
  }, []);
  useEffect(() => {
    if (!offer || paired || ended) return;
    const tick = setInterval(() => setLeft((s) => Math.max(0, s - 1)), 1000);
    return () => clearInterval(tick);
  }, [offer, paired, ended]);
  useDesktopEvent<RemoteEvent>('remote', (e) => {
    if (e.kind === 'waiting') setPhone(e.phone);
    if (e.kind === 'paired') setPaired(e.phone ?? 'The phone');
    if (e.kind === 'failed') {
      setProblem((now) => now ?? e.reason ?? 'Pairing failed.');
      setEnded(true);
    }
  });
  const confirm = async (e: React.FormEvent) => {
    e.preventDefault();
    try {
      setProblem(undefined);
      await invoke('remote_pair_pin', { pin: pin.trim() });
    } catch (err) {
      setProblem(sentence(err));
      setEnded(true);
    }
  };
  if (paired) {
    return (
      <div className="pairing">
        <p className="ok">{paired} is paired with this computer.</p>
        <button onClick={onDone}>Done</button>
      </div>
    );
  }
  return (
    <div className="pairing">
      {offer && !phone && !ended && left > 0 && (
        <>
          <img alt="The code to scan with the phone" src={`data:image/svg+xml;charset=utf-8,${encodeURIComponent(offer.svg)}`} width={200} height={200} />
          <p className="hint">Scan this with the phone's app. The code works for {left} more seconds.</p>
        </>
      )}
      {offer && !phone && !ended && left === 0 && <p className="hint">The code has run out. Start again for a new one.</p>}
      {phone && !ended && (
        <form onSubmit={confirm} className="row">
          <label>
            The code {phone} shows
            <input value={pin} onChange={(e) => setPin(e.target.value)} inputMode="numeric" autoFocus aria-label="The code the phone shows" />
          </label>
          <button type="submit" className="primary" disabled={!pin.trim()}>Confirm</button>
        </form>
      )}
      {problem && <p className="problem" role="alert">{problem}</p>}
      {(ended || (offer && left === 0)) && <button onClick={onAgain}>Start again</button>}
      <button className="link" onClick={onDone}>Cancel</button>
    </div>
  );
}

function Phones() {
  const [overview, setOverview] = useState<RemoteOverview>();
  const [phones, setPhones] = useState<Phone[]>([]);
  const [pairing, setPairing] = useState(false);
  const [attempt, setAttempt] = useState(0); // a new pairing each time it starts again
  const [problem, setProblem] = useState<string>();
  const reread = () => {
    void invoke<RemoteOverview>('remote_status').then(setOverview, (e) => setProblem(sentence(e)));
    void invoke<Phone[]>('remote_phones').then(setPhones, () => undefined);
  };
  useEffect(reread, []);
  useDesktopEvent<RemoteEvent>('remote', (e) => {
    if (e.kind === 'registered' || e.kind === 'phones' || e.kind === 'paired') reread();
  });
  const remove = async (p: Phone) => {
    if (!window.confirm(`Remove ${p.name}? It can no longer reach this computer.`)) return;
    try {
      await invoke('remote_phone_remove', { identity: p.identity });
      reread();
    } catch (e) {
      setProblem(sentence(e));
    }
  };
  return (
    <section aria-labelledby="phones-h">
      <h2 id="phones-h">Continue on your phone</h2>
      <p>
        {overview === undefined
          ? '…'
          : overview.registered
            ? 'Paired phones reach this computer through the relay.'
            : 'This computer is not connected to the relay right now, so phones cannot reach it.'}
      </p>
      {phones.length > 0 && (
        <ul className="phones">
          {phones.map((p) => (
            <li key={p.identity}>
              <strong>{p.name}</strong> · {p.platform} · paired {when(p.paired_at)} · {p.connected ? 'connected' : p.last_seen ? `last seen ${when(p.last_seen)}` : 'never seen'}
              <button className="link" onClick={() => void remove(p)}>Remove</button>
            </li>
          ))}
        </ul>
      )}
      {pairing ? (
        <Pairing key={attempt} onDone={() => { setPairing(false); reread(); }} onAgain={() => setAttempt((n) => n + 1)} />
      ) : (
        <button onClick={() => setPairing(true)} disabled={!overview?.registered}>Pair a phone</button>
      )}
      {problem && <p className="problem">{problem}</p>}
    </section>
  );
}

function Updates() {
  const [version, setVersion] = useState<string>();
  const [ready, setReady] = useState<string>();
  const [checking, setChecking] = useState(false);
  const [said, setSaid] = useState<string>();
  useEffect(() => void invoke<string>('plugin:app|version').then(setVersion, () => undefined), []);
  useDesktopEvent<{ version: string }>('kuv://update-ready', (p) => setReady(p.version));
  const check = async () => {
    setChecking(true);
    try {
      const installed = await invoke<string | null>('check_for_update');
      if (installed) setReady(installed);
      setSaid(installed ? undefined : 'This is the latest version.');
    } catch (e) {
      setSaid(sentence(e));
    } finally {
      setChecking(false);
    }
  };
  return (
    <section aria-labelledby="updates-h">
      <h2 id="updates-h">Updates</h2>
      <p>{version ? `KUV Personal ${version}` : ''}</p>
      {ready && <p className="ok">Version {ready} is ready and starts on the next launch.</p>}
      <button onClick={() => void check()} disabled={checking}>{checking ? 'Checking…' : 'Check for updates'}</button>
      {said && <p className="hint">{said}</p>}
    </section>
  );
}

// The panel itself; `workspace` is the signed-in workspace's number.
export function Computer({ workspace, linked, onClose }: { workspace?: number; linked?: boolean; onClose: () => void }) {
  useEffect(() => {
    const close = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', close);
    return () => window.removeEventListener('keydown', close);
  }, [onClose]);
  return (
    <div className="computer" role="dialog" aria-label="This computer">
      <div className="computer-head">
        <h1>This computer</h1>
        <button className="link" onClick={onClose}>Close</button>
      </div>
      <p className={`link-state ${linked ? 'up' : 'down'}`}>
        {linked ? 'Linked: the assistant can use this computer’s tools.' : 'Not linked yet: the assistant cannot reach this computer.'}
      </p>
      {workspace !== undefined && <Folder workspace={workspace} />}
      <Notices />
      <Phones />
      <Updates />
    </div>
  );
}
