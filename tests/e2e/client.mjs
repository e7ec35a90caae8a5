// What the sign-in scripts share: the server's address from the environment,
// JSON requests through Node's own fetch, and the refresh cookie read from
// Set-Cookie the way a browser would keep it.
import assert from 'node:assert/strict';
import http, { createServer } from 'node:http';

export const base = process.env.KUV_URL;
assert.ok(base, 'KUV_URL names the server under test');

export async function call(method, path, { body, token, cookie, headers = {}, at = base } = {}) {
  const h = { ...headers };
  if (body !== undefined && !h['Content-Type']) h['Content-Type'] = 'application/json';
  if (token) h.Authorization = `Bearer ${token}`;
  if (cookie !== undefined) h.Cookie = `kuv_refresh=${cookie}`;
  const res = await fetch(at + path, {
    method,
    headers: h,
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await res.text();
  let json;
  try {
    json = text ? JSON.parse(text) : undefined;
  } catch {
    json = undefined;
  }
  return { status: res.status, headers: res.headers, text, json, cookies: res.headers.getSetCookie() };
}

// The request as a program that writes its own headers sends it: fetch
// never lets a caller choose the Host header.
export function rawPost(path, headers) {
  const url = new URL(base + path);
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: url.hostname, port: url.port, path, method: 'POST', headers: { 'Content-Length': 0, ...headers } },
      (res) => {
        let text = '';
        res.on('data', (d) => (text += d));
        res.on('end', () => resolve({ status: res.statusCode, json: text ? JSON.parse(text) : undefined }));
      },
    );
    req.on('error', reject);
    req.end();
  });
}

// The refresh cookie of an answer, its attributes by lower-case name.
export function refreshCookie(res) {
  const line = res.cookies.find((c) => c.startsWith('kuv_refresh='));
  if (!line) return undefined;
  const [pair, ...attrs] = line.split(';').map((s) => s.trim());
  const cookie = { value: pair.slice('kuv_refresh='.length), attrs: {} };
  for (const a of attrs) {
    const eq = a.indexOf('=');
    cookie.attrs[(eq < 0 ? a : a.slice(0, eq)).toLowerCase()] = eq < 0 ? true : a.slice(eq + 1);
  }
  return cookie;
}

export function assertError(res, status, error, description) {
  assert.equal(res.status, status, res.text);
  assert.deepEqual(res.json, { error, error_description: description });
}

// A sign-in answer: the token, the cookie a browser keeps, and the body.
export function assertTokens(res) {
  assert.equal(res.status, 200, res.text);
  assert.equal(res.headers.get('cache-control'), 'no-store');
  assert.equal(res.json.token_type, 'Bearer');
  assert.ok([899, 900].includes(res.json.expires_in), `expires_in ${res.json.expires_in}`);
  assert.ok(res.json.access_token.length > 20);
  assert.deepEqual(res.json.user.workspaces, []);
  const c = refreshCookie(res);
  assert.ok(c && c.value.length > 20, 'a refresh cookie');
  assert.equal(c.attrs.path, '/v1/auth');
  assert.equal(c.attrs.httponly, true);
  assert.equal(c.attrs.samesite, 'Lax');
  assert.equal(c.attrs.secure, undefined, 'no Secure over plain HTTP');
  assert.ok(Number(c.attrs['max-age']) > 29 * 24 * 3600, `max-age ${c.attrs['max-age']}`);
  return { token: res.json.access_token, cookie: c.value, body: res.json };
}

export function assertCleared(res) {
  const c = refreshCookie(res);
  assert.ok(c, 'a clearing cookie');
  assert.equal(c.value, '');
  assert.equal(c.attrs['max-age'], '0');
  assert.equal(c.attrs.path, '/v1/auth');
}

// A loopback listener in the place of an OAuth client's callback: `uri` is
// its address, and every request that reaches it goes to `onRequest` with
// its URL.
export async function callbackListener() {
  const listener = { uri: '', onRequest: () => {} };
  const server = createServer((req, res) => {
    listener.onRequest(new URL(req.url, listener.uri));
    res.end('done');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  listener.uri = `http://127.0.0.1:${server.address().port}/callback`;
  listener.close = () => server.close();
  return listener;
}
