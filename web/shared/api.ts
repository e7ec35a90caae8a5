// The API client both front ends share: the access token lives in this
// module's memory only (the refresh token is an HttpOnly cookie the page
// never sees), every request is JSON on the server's own origin, and a
// refusal comes back as an ApiError whose `fields` hold one sentence per
// request key, for the page to show beside its input.

export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    readonly description: string,
    readonly fields: Record<string, string> = {},
  ) {
    super(description || code || `the server answered ${status}`);
  }
  // A failure at the network level: the server is starting or unreachable.
  get offline() {
    return this.status === 0;
  }
}

export interface User {
  id: number;
  email: string;
  name: string;
}
export interface Workspace {
  id: number;
  slug: string;
  name: string;
}
export interface Me {
  user: User;
  permissions: string[];
  workspace: Workspace | null;
  workspaces: Workspace[];
  apps: boolean;
}
export interface Meta {
  single_user: boolean;
  local_sign_in: boolean;
  single_machine: boolean;
  dev: boolean;
}
// How far the workspace is set up (GET /v1/setup).
export interface Setup {
  ready: boolean;
  has_name: boolean;
  owner_id?: number;
  has_vendor: boolean;
  has_model: boolean;
  gateway_model?: string;
}
interface Tokens {
  access_token: string;
  expires_in: number;
}

let accessToken = '';
let refreshTimer: ReturnType<typeof setTimeout> | undefined;
let localSignIn = false;
const tokenListeners = new Set<(token: string) => void>();

export function currentToken() {
  return accessToken;
}
// Told of every new access token (the hub and the desktop's remote
// access need a live one).
export function onToken(listener: (token: string) => void) {
  tokenListeners.add(listener);
  return () => tokenListeners.delete(listener);
}

function keep(tokens: Tokens) {
  accessToken = tokens.access_token;
  clearTimeout(refreshTimer);
  // Refresh a minute before expiry; an open stream survives expiry, so
  // this only keeps the next request from failing.
  const lead = Math.max(10, tokens.expires_in - 60) * 1000;
  refreshTimer = setTimeout(() => void refresh().catch(() => undefined), lead);
  for (const l of tokenListeners) l(accessToken);
}

async function errorOf(res: Response): Promise<ApiError> {
  let body: { error?: string; error_description?: string; fields?: Record<string, string> } = {};
  try {
    body = await res.json();
  } catch {
    // not a JSON error body
  }
  return new ApiError(res.status, body.error ?? '', body.error_description ?? res.statusText, body.fields ?? {});
}

async function send(path: string, init: RequestInit): Promise<Response> {
  try {
    return await fetch(path, { credentials: 'same-origin', ...init });
  } catch {
    throw new ApiError(0, 'unreachable', 'The server cannot be reached right now.');
  }
}

async function signedIn(res: Response) {
  if (!res.ok) throw await errorOf(res);
  const tokens = (await res.json()) as Tokens;
  keep(tokens);
  return tokens;
}

export async function fetchMeta(): Promise<Meta> {
  const res = await send('/v1/meta', {});
  if (!res.ok) throw await errorOf(res);
  return res.json();
}

// The personal edition signs its owner in by itself; "not_ready" means
// it is still setting itself up, so it is asked again after a pause.
export async function signInLocally() {
  localSignIn = true;
  for (let attempt = 0; ; attempt++) {
    try {
      return await signedIn(await send('/v1/auth/local', { method: 'POST' }));
    } catch (err) {
      if (!(err instanceof ApiError) || (err.code !== 'not_ready' && !err.offline) || attempt >= 60) throw err;
      await new Promise((r) => setTimeout(r, 1000));
    }
  }
}

export async function signIn(email: string, password: string) {
  return signedIn(
    await send('/v1/auth/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email, password }),
    }),
  );
}

let refreshing: Promise<boolean> | undefined;

// One refresh at a time across the tabs of this browser: the others wait
// for it and then refresh with the cookie it left.
export function refresh(): Promise<boolean> {
  refreshing ??= (async () => {
    const once = async () => {
      const res = await send('/v1/auth/refresh', { method: 'POST' });
      if (res.ok) {
        keep(await res.json());
        return true;
      }
      if (localSignIn && res.status === 401) {
        await signInLocally();
        return true;
      }
      return false;
    };
    try {
      const locks = (navigator as Navigator & { locks?: LockManager }).locks;
      return locks ? await locks.request('kuv-refresh', once) : await once();
    } finally {
      refreshing = undefined;
    }
  })();
  return refreshing;
}

export async function signOut() {
  await send('/v1/auth/logout', { method: 'POST' }).catch(() => undefined);
  accessToken = '';
  clearTimeout(refreshTimer);
}

// Moves the session to another of the person's workspaces: the answer
// holds new tokens and the old session is revoked at once, so whatever
// used the old token (streams, the hub, the desktop's link) is redone by
// the caller, most simply by loading the page again.
export async function switchWorkspace(workspaceId: number) {
  keep(await api<Tokens>('POST', '/v1/auth/workspace', { workspace_id: workspaceId }));
}

let signedOutHandler: () => void = () => undefined;
export function onSignedOut(handler: () => void) {
  signedOutHandler = handler;
}

// A request with the bearer token; an expired token is refreshed once
// and the request repeated. Returns the raw response when it is not an
// error (streams and downloads read it themselves).
export async function raw(path: string, init: RequestInit = {}): Promise<Response> {
  const go = () =>
    send(path, { ...init, headers: { ...(init.headers ?? {}), Authorization: `Bearer ${accessToken}` } });
  let res = await go();
  if (res.status === 401) {
    const err = await errorOf(res);
    if (err.description === 'this session is no longer valid') {
      signedOutHandler();
      throw err;
    }
    if (await refresh()) res = await go();
    else {
      signedOutHandler();
      throw err;
    }
  }
  if (!res.ok) throw await errorOf(res);
  return res;
}

export async function api<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers = { 'Content-Type': 'application/json' };
  }
  const res = await raw(path, init);
  if (res.status === 204) return undefined as T;
  const text = await res.text();
  return (text ? JSON.parse(text) : undefined) as T;
}

export const get = <T>(path: string) => api<T>('GET', path);
export const post = <T>(path: string, body?: unknown) => api<T>('POST', path, body ?? {});
export const put = <T>(path: string, body: unknown) => api<T>('PUT', path, body);

// Whether the permission keys hold `key` ("*" holds every key).
export function can(me: Me | undefined, key: string) {
  return !!me && (me.permissions.includes('*') || me.permissions.includes(key));
}
