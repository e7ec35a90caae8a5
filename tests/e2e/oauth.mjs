// The authorization server as an outside OAuth client sees it: discovery,
// dynamic registration, the authorization-code flow with PKCE whose
// sign-in and consent pages a headless Chromium fills in, the code
// exchange, refresh rotation, revocation and introspection, all through
// oauth4webapi; and the refusals the RFCs prescribe.
//
// KUV_URL is the server (its base address is the issuer); KUV_EMAIL and
// KUV_PASSWORD name an account with a workspace; KUV_CHROMIUM the browser.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import * as oauth from 'oauth4webapi';
import { chromium } from 'playwright-core';
import { callbackListener } from './client.mjs';

const base = process.env.KUV_URL;
const email = process.env.KUV_EMAIL;
const password = process.env.KUV_PASSWORD;
const executablePath = process.env.KUV_CHROMIUM || '/usr/lib/chromium/chromium-headless-shell';

// The client's own callback: a loopback listener that records where the
// server sent the browser.
let redirectURI;
let listener;
const insecure = { [oauth.allowInsecureRequests]: true };
const markup = '<img src=x onerror="window.owned=1">Agent<script>window.owned=1</script>';

let as;
let client;
let browser;
let page;

// Where the server sent the browser after the consent (or a refusal).
async function catchRedirect(action) {
  const caught = new Promise((resolve) => {
    listener.onRequest = resolve;
  });
  await action();
  return caught;
}

function authorizeURL(challenge, state, redirect = redirectURI, of = client) {
  const url = new URL(as.authorization_endpoint);
  url.searchParams.set('client_id', of.client_id);
  url.searchParams.set('redirect_uri', redirect);
  url.searchParams.set('response_type', 'code');
  url.searchParams.set('scope', 'mcp');
  url.searchParams.set('state', state);
  url.searchParams.set('code_challenge', challenge);
  url.searchParams.set('code_challenge_method', 'S256');
  return url.href;
}

// One pass through the browser flow: the callback parameters, validated.
async function authorize(verifier, { signIn, of = client }) {
  const state = oauth.generateRandomState();
  const challenge = await oauth.calculatePKCECodeChallenge(verifier);
  const callback = await catchRedirect(async () => {
    await page.goto(authorizeURL(challenge, state, redirectURI, of));
    if (signIn) {
      assert.equal(await page.title(), 'Sign in | KUV');
      await page.fill('input[name=email]', email);
      await page.fill('input[name=password]', password);
      await page.click('button[type=submit]');
      await page.waitForSelector('text=Allow');
    }
    assert.equal(await page.title(), 'Authorize | KUV');
    // The client's name is shown as text; none of its markup ran.
    assert.equal(await page.locator('strong').textContent(), markup);
    assert.equal(await page.evaluate(() => window.owned), undefined);
    await page.click('button[value=approve]');
  });
  return oauth.validateAuthResponse(as, of, callback, state);
}

async function exchange(params, verifier, of = client, auth = oauth.None()) {
  const res = await oauth.authorizationCodeGrantRequest(as, of, auth, params, redirectURI, verifier, insecure);
  return oauth.processAuthorizationCodeResponse(as, of, res);
}

async function refusal(promise) {
  try {
    await promise;
  } catch (err) {
    return err;
  }
  assert.fail('the server accepted what it should have refused');
}

before(async () => {
  listener = await callbackListener();
  redirectURI = listener.uri;
  const issuer = new URL(base);
  as = await oauth.processDiscoveryResponse(issuer, await oauth.discoveryRequest(issuer, { algorithm: 'oauth2', ...insecure }));
  const registered = await oauth.dynamicClientRegistrationRequest(
    as, { client_name: markup, redirect_uris: [redirectURI], token_endpoint_auth_method: 'none' }, insecure);
  client = await oauth.processDynamicClientRegistrationResponse(registered);
  browser = await chromium.launch({ executablePath, args: ['--no-sandbox'] });
  page = await browser.newPage();
});

after(async () => {
  await browser?.close();
  listener?.close();
});

test('discovery documents name this server', async () => {
  assert.equal(as.issuer, new URL(base).href.replace(/\/$/, ''));
  assert.deepEqual(as.code_challenge_methods_supported, ['S256']);
  assert.deepEqual(as.scopes_supported, ['mcp']);
  const resource = await (await fetch(`${base}/.well-known/oauth-protected-resource`)).json();
  assert.equal(resource.resource, `${as.issuer}/mcp`);
  assert.deepEqual(resource.authorization_servers, [as.issuer]);
  assert.equal(client.client_secret, undefined);
});

test('code flow with PKCE, refresh rotation, revocation and introspection', async () => {
  const verifier = oauth.generateRandomCodeVerifier();
  const params = await authorize(verifier, { signIn: true });
  const tokens = await exchange(params, verifier);
  assert.match(tokens.access_token, /^kuv_at_[A-Za-z0-9_-]{43}$/);
  assert.match(tokens.refresh_token, /^kuv_rt_[A-Za-z0-9_-]{43}$/);
  assert.equal(tokens.scope, 'mcp');
  assert.equal(tokens.expires_in, 3600);

  const rotated = await oauth.processRefreshTokenResponse(as, client,
    await oauth.refreshTokenGrantRequest(as, client, oauth.None(), tokens.refresh_token, insecure));
  assert.notEqual(rotated.refresh_token, tokens.refresh_token);
  const replayed = await refusal(oauth.processRefreshTokenResponse(as, client,
    await oauth.refreshTokenGrantRequest(as, client, oauth.None(), tokens.refresh_token, insecure)));
  assert.equal(replayed.error, 'invalid_grant');

  // The code is spent: presented again, it is refused (and ends the
  // tokens it gave, so this comes after the rotation).
  const reused = await refusal(exchange(params, verifier));
  assert.equal(reused.error, 'invalid_grant');

  // A confidential client introspects its own tokens, and learns nothing
  // of another client's.
  const confidential = await oauth.processDynamicClientRegistrationResponse(
    await oauth.dynamicClientRegistrationRequest(as,
      { client_name: markup, redirect_uris: [redirectURI], token_endpoint_auth_method: 'client_secret_basic' },
      insecure));
  const auth = oauth.ClientSecretBasic(confidential.client_secret);
  const introspect = async (token) => oauth.processIntrospectionResponse(as, confidential,
    await oauth.introspectionRequest(as, confidential, auth, token, insecure));
  const otherVerifier = oauth.generateRandomCodeVerifier();
  const other = await exchange(await authorize(otherVerifier, { signIn: false }), otherVerifier);
  assert.equal((await introspect(other.access_token)).active, false, "another client's live token");

  // Consent was not remembered, so the page shows again; revoking the
  // access token ends it alone.
  const verifier2 = oauth.generateRandomCodeVerifier();
  const fresh = await exchange(await authorize(verifier2, { signIn: false, of: confidential }), verifier2,
    confidential, auth);
  const live = await introspect(fresh.access_token);
  assert.equal(live.active, true);
  assert.equal(live.aud, 'mcp');
  assert.equal(live.scope, 'mcp');
  await oauth.processRevocationResponse(
    await oauth.revocationRequest(as, confidential, auth, fresh.access_token, insecure));
  assert.equal((await introspect(fresh.access_token)).active, false);
  const refreshed = await oauth.processRefreshTokenResponse(as, confidential,
    await oauth.refreshTokenGrantRequest(as, confidential, auth, fresh.refresh_token, insecure));
  assert.equal((await introspect(refreshed.access_token)).active, true);
});

test('a wrong code_verifier is refused and leaves the code to the right one', async () => {
  const verifier = oauth.generateRandomCodeVerifier();
  const params = await authorize(verifier, { signIn: false });
  const wrong = await refusal(exchange(params, oauth.generateRandomCodeVerifier()));
  assert.equal(wrong.error, 'invalid_grant');
  assert.equal(wrong.error_description, 'invalid or expired code');
  const tokens = await exchange(params, verifier);
  assert.match(tokens.access_token, /^kuv_at_/);
  const again = await refusal(exchange(params, verifier));
  assert.equal(again.error, 'invalid_grant');
});

test('a redirect address not registered is refused on the server page', async () => {
  let left = false;
  listener.onRequest = () => {
    left = true;
  };
  const challenge = await oauth.calculatePKCECodeChallenge(oauth.generateRandomCodeVerifier());
  const elsewhere = redirectURI.replace('/callback', '/elsewhere');
  const res = await page.goto(authorizeURL(challenge, 'st', elsewhere));
  assert.equal(res.status(), 400);
  assert.equal(await page.title(), 'Error | KUV');
  assert.match(await page.textContent('body'), /redirect_uri mismatch/);
  assert.equal(left, false);
});
