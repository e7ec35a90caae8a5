// What the console's browser scripts share: the administrator's calls
// through the API, a signed-in page of the console, and the screenshots.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { call } from './client.mjs';
import { signIn } from './chatclient.mjs';

export const base = process.env.KUV_URL;
const artefacts = process.env.KUV_ARTEFACTS;
export const shot = (p, name) => p.screenshot({ path: join(artefacts, `${name}.png`), fullPage: true });

export async function api(method, path, body) {
  const res = await call(method, path, { token: await signIn(process.env.KUV_EMAIL, process.env.KUV_PASSWORD), body });
  assert.ok(res.status < 300, `${method} ${path}: ${res.status} ${res.text}`);
  return res.json;
}

// Chromium with one page of the console's size, and that page's helpers.
export async function consolePage() {
  const browser = await chromium.launch({ executablePath: process.env.KUV_CHROMIUM, args: ['--no-sandbox'] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  // Beside a whole test run the sanitizer-built server can take tens of
  // seconds over a page and its requests; a wait that is wrong still fails.
  context.setDefaultTimeout(90000);
  context.setDefaultNavigationTimeout(90000);
  const page = await context.newPage();
  return { browser, page, area: areaOf(page), row: rowOf(page) };
}

export async function signInOn(p, path, email, password, heading) {
  await p.goto(base + path);
  await p.getByRole('heading', { name: heading }).waitFor();
  await p.getByLabel('E-mail', { exact: true }).fill(email);
  await p.getByLabel('Password', { exact: true }).fill(password);
  await p.getByRole('button', { name: 'Sign in' }).click();
}

export const signInAsAdmin = (p) =>
  signInOn(p, '/', process.env.KUV_EMAIL, process.env.KUV_PASSWORD, 'Sign in to the console');

// The message shown after a change, and the console's own navigation and
// tables on page `p`.
export const flash = (p, text) => p.getByRole('status').filter({ hasText: text }).waitFor();
export const areaOf = (p) => (name) =>
  p.getByRole('navigation', { name: 'Console' }).getByRole('link', { name, exact: true }).click();
export const rowOf = (p) => (table, text) =>
  p.getByRole('table', { name: table, exact: true }).getByRole('row').filter({ hasText: text });
