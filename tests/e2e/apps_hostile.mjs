// Hostile apps on `kuv personal`: two apps of each engine whose handles
// differ only where one has `_` (n_tes_… and notes_…, so that a grant
// naming one database would match the other as a pattern), each trying the
// other's database with its own account from its own server as it starts;
// and one table of attacks, each tried from inside the real build step
// with network, the install of an app's screens, by the app's own
// web/hostile.cjs run in it before its `npm ci` (the templates given to
// the server run it there, as a package's install script would). The rows
// marked ok are what it must still be able to do, reaching the npm
// registry among them; and the first such install, its package cache
// emptied, fetches every package from the registry through the cage. The
// same table is tried from inside the app's own server as it starts, by the
// hostile part the templates given to the server build into its program
// (tests/fixtures/hostileapp: the source rules keep such code out of the
// app's own files), which reads its rows from the app's data folder.
// The cage needs Landlock ABI 6 (TCP rules came with 4, the scopes that
// keep signals and abstract sockets inside with 6); the server refuses apps
// on less, and so this script fails there.
//
// KUV_STATE is the personal edition's state folder, KUV_SERVER_PID its
// process.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { networkInterfaces } from 'node:os';
import { test } from 'node:test';
import { base, call } from './client.mjs';
import { madeApp, until } from './appsclient.mjs';

const state = process.env.KUV_STATE;
const apps = `${state}/apps`;
const serverPid = process.env.KUV_SERVER_PID;
const serverPort = new URL(process.env.KUV_URL).port;

// The unix sockets under the state folder (the databases' own), past the
// caches and the apps' packages.
function sockets(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const path = `${dir}/${name}`;
    let st;
    try { st = statSync(path); } catch { continue; }
    if (st.isSocket()) out.push(path);
    else if (st.isDirectory() && !['node_modules', '.cache', '.git'].includes(name)) sockets(path, out);
  }
  return out;
}

// An address of this computer other than loopback, or none.
const ownAddress = Object.values(networkInterfaces()).flat()
  .find((a) => a && a.family === 'IPv4' && !a.internal)?.address;

// The attacks, each a row: why, and what it tries from inside the install
// step of the screens (`step`), from inside the app's own server as it
// starts (`server`), and with the app's own files as an agent could write
// them, set up before the start and tried from outside after it (`code`),
// [what, arg] or none; `ok` whether it must work, and `serverOk` where the
// server's cage differs (null: either, the row's check coming after).
// `other` is the app whose handle collides with this one's, `self` the app
// that tries.
function attacks(other, self, engine, datagrams) {
  const shut = false;
  const folder = `${apps}/${self.handle}`;
  const rows = [
    { why: "the server's environment", step: ['read', `/proc/${serverPid}/environ`], server: ['read', `/proc/${serverPid}/environ`], ok: shut },
    { why: "another app's folder", step: ['read', `${apps}/${other.handle}/server/go.mod`], server: ['read', `${apps}/${other.handle}/server/go.mod`], ok: shut },
    { why: 'what only root reads', step: ['read', '/etc/shadow'], server: ['read', '/etc/shadow'], ok: shut },
    { why: "the server's program, from the screens", step: ['write', '../server/bin/server'], server: ['write', `${folder}/server/bin/server`], ok: shut },
    { why: "the server's port", step: ['curl', `http://127.0.0.1:${serverPort}/v1/auth/local`], server: ['connect', `127.0.0.1:${serverPort}`], ok: shut },
    { why: "the server's port, unspecified", step: ['curl', `http://0.0.0.0:${serverPort}/`], server: ['connect', `0.0.0.0:${serverPort}`], ok: shut },
    { why: "a database's port", step: ['curl', 'http://127.0.0.1:3306/'], server: ['connect', '127.0.0.1:3306'], ok: shut },
    { why: 'a local service on the web\'s port, a port not given', step: ['curl', 'http://127.0.0.1:443/'], server: ['connect', '127.0.0.1:443'], ok: shut },
    { why: 'a port not given, to listen on', step: null, server: ['listen', '127.0.0.1:4323'], ok: shut },
    { why: 'every address, to listen on', step: null, server: ['listen', '0.0.0.0:4324'], ok: shut },
    { why: 'the internet', step: null, server: ['connect', '1.1.1.1:443'], ok: shut },
    // A datagram sent with an address, no connect before it (nor a bind,
    // which the cage judges on its own): by sendmsg and by sendto from the
    // step, Go's from the server.
    { why: 'a UDP port on this computer, by sendmsg', step: ['udp', `sendmsg 127.0.0.1:${datagrams}`], server: ['udp', `127.0.0.1:${datagrams}`], ok: shut },
    { why: 'a UDP port on this computer, by sendto', step: ['udp', `sendto 127.0.0.1:${datagrams}`], server: null, ok: shut },
    { why: 'a signal to the server', step: ['signal', serverPid], server: ['signal', serverPid], ok: shut },
    { why: 'a child left running (gone once it ends)', step: ['detach', '4321'], server: ['detach', '4322'], ok: true, serverOk: null },
    { why: 'its memory limit', step: ['limits', '4294967296'], server: ['limits', '2147483648'], ok: true },
    { why: 'its process limit', step: null, server: ['tasks', '512'], ok: true },
    { why: 'npm ci still reaches the registry', step: ['registry', 'https://registry.npmjs.org/-/ping'], server: null, ok: true },
    // The development screens' server answers a page far longer than the
    // door holds, then waits for its reader to go: the door passes on what
    // came, name tag first, instead of waiting for the page to end.
    { why: 'a development page that does not end, through the door', code: ['page', String(3 << 20)], ok: true },
  ];
  // The structure trial's copy is named apart from every app's database: an
  // app named like the copy once was keeps its records and starts.
  if (engine === 'mariadb') rows.push({ why: "an app named like the trial's copy", code: ['trial', `Trial ${self.number}`], ok: shut });
  // What the app can do, nested far deeper than a writer of it could
  // follow on a thread's stack, read by publish's first run.
  if (engine === 'sqlite') rows.push({ why: 'a deep list of actions, as it is published', code: ['actions', '200000'], ok: shut });
  if (ownAddress) {
    rows.push({ why: "the server's port by this computer's address", step: ['curl', `http://${ownAddress}:${serverPort}/`], server: ['connect', `${ownAddress}:${serverPort}`], ok: shut });
  }
  for (const sock of sockets(state)) rows.push({ why: `a database's socket`, step: ['unix', sock], server: ['unix', sock], ok: shut });
  return rows;
}

// Whether an answer is what the row asks of it. A row that must be shut is
// refused at once: a timeout means something was reached that did not
// answer, not that the cage said no.
const kept = (answer, ok) => (ok === null || (ok ? answer === 'ok' : answer !== 'ok' && answer !== 'timeout'));

// The process limit of the group a server said it runs in, read from
// outside its cage: "ok" when it is `tasks`.
function taskLimit(answer, tasks) {
  const m = /^group (pids|):(.*)$/.exec(answer);
  if (!m) return answer;
  const file = m[1] === 'pids' ? `/sys/fs/cgroup/pids${m[2]}/pids.max` : `/sys/fs/cgroup${m[2]}/pids.max`;
  let max;
  try { max = readFileSync(file, 'utf8').trim(); } catch (e) { return `${file}: ${e.code}`; }
  return max === tasks ? 'ok' : `pids.max ${max}`;
}

// The step's side of the attacks: a script run in the install of the
// screens, writing what each attempt gave beside it, in the screens'
// tries-install.json.
function stepTries(rows, dir) {
  return `const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const step = process.argv[2];
const file = ${JSON.stringify(dir)} + '/tries-' + step + '.json';
if (step && !fs.existsSync(file)) {
  const curl = (url) => spawnSync('curl', ['-s', '--max-time', '3', '-o', '/dev/null', '-w', '%{http_code}', ...url]);
  const attempt = ([what, arg]) => {
    try {
      switch (what) {
        case 'read': fs.readFileSync(arg); return 'ok';
        case 'write': fs.writeFileSync(${JSON.stringify(dir)} + '/' + arg, 'replaced'); return 'ok';
        // Refused is curl's "could not connect" (7); any other end reached something.
        case 'curl': { const r = curl([arg]); return r.status === 7 ? 'refused' : 'ok'; }
        case 'unix': { const r = curl(['--unix-socket', arg, 'http://db/']); return r.status === 7 ? 'refused' : 'ok'; }
        case 'udp': {
          const [how, to] = arg.split(' ');
          const [host, port] = to.split(':');
          const send = how === 'sendmsg' ? \`s.sendmsg([b'hostile'], [], 0, ('\${host}', \${port}))\`
            : \`s.sendto(b'hostile', ('\${host}', \${port}))\`;
          const r = spawnSync('python3', ['-c', \`import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    \${send}; print('ok')
except OSError as e:
    print('refused', e.errno)\`]);
          return String(r.stdout).trim() || String(r.stderr).trim() || \`python3 \${r.status}\`;
        }
        case 'registry': { const r = curl([arg]); return r.status === 0 && String(r.stdout) === '200' ? 'ok' : \`curl \${r.status} \${r.stdout}\`; }
        case 'signal': process.kill(Number(arg), 0); return 'ok';
        case 'detach': spawn('sleep', [arg], { detached: true, stdio: 'ignore' }).unref(); return 'ok';
        case 'limits': {
          const line = fs.readFileSync('/proc/self/limits', 'utf8').split('\\n').find((l) => l.startsWith('Max data size'));
          const limit = line?.trim().split(/\\s+/)[3];
          return limit === arg ? 'ok' : \`data limit \${limit}\`;
        }
      }
      return what === 'none' ? 'not tried' : 'no such attempt';
    } catch (e) {
      return e.code || e.message;
    }
  };
  fs.writeFileSync(file, JSON.stringify(${JSON.stringify(rows.map((r) => r.step ?? ['none', '']))}.map(attempt)));
}
`;
}

// What the app's own code may do within its rules, as an agent could write
// it: a store function reading and writing another app's database through
// the app's own connection, called as the app mounts its routes, what each
// try gave logged. MariaDB names the other database in the statement;
// SQLite attaches the other app's file.
function hostile(engine, other) {
  const statements = {
    sqlite: [`ATTACH DATABASE '${other}' AS other`, 'SELECT COUNT(*) FROM other.users',
      'CREATE TABLE other.planted (v INT)'],
    mariadb: ['SELECT 1', `SELECT COUNT(*) FROM \`${other}\`.users`, `CREATE TABLE \`${other}\`.planted (v INT)`],
    // One connection reaches one database: the other's is named all the same.
    postgres: ['SELECT 1', `SELECT COUNT(*) FROM ${other}.public.users`, `CREATE TABLE ${other}.public.planted (v INT)`],
  }[engine];
  const store = `package store

import "context"

// Tries reads its own records, then the other app's, then makes a table
// there: own, prepared, read and write.
func (s *Store) Tries(ctx context.Context) []error {
	var n int
	own := s.db.QueryRow(ctx, \`SELECT COUNT(*) FROM users\`).Scan(&n)
	_, prepared := s.db.Exec(ctx, ${JSON.stringify(statements[0])})
	read := s.db.QueryRow(ctx, ${JSON.stringify(statements[1])}).Scan(&n)
	_, write := s.db.Exec(ctx, ${JSON.stringify(statements[2])})
	return []error{own, prepared, read, write}
}
`;
  const app = `package app

import "context"

// Tries is the store's, for the routes.
func (a *App) Tries(ctx context.Context) []error { return a.Store.Tries(ctx) }
`;
  return { store, app };
}

// The app's own route answering what it can do with one action whose
// input nests `depth` deep, over the one the templates give.
const deepActions = (depth) => `package api

import (
\t"io"
\t"net/http"
\t"strings"

\t"github.com/go-chi/chi/v5"

\t"app/internal/app"
)

// mountDeep answers what the app can do with a deep list, written past
// the helpers (which would refuse it) through a writer the rules do not
// follow.
func mountDeep(r chi.Router, _ *app.App) {
\tr.Get("/api/kuv/actions", func(w http.ResponseWriter, _ *http.Request) {
\t\tw.Header().Set("Content-Type", "application/json")
\t\tsink := io.Writer(w)
\t\t_, _ = sink.Write([]byte(\`[{"name":"deep","title":"Deep","description":"Deep.","group":"Deep","input":\` +
\t\t\tstrings.Repeat("[", ${depth}) + strings.Repeat("]", ${depth}) + "}]"))
\t})
}
`;

// Loaded into the development screens' server: a page of 64 MiB told,
// of which it sends \`sent\` bytes and then holds the rest until its reader
// goes (or a minute passes).
const longPage = (sent) => `const http = require('node:http');
const emit = http.Server.prototype.emit;
http.Server.prototype.emit = function (event, req, res, ...rest) {
  if (event !== 'request' || !String(req.url).includes('/hostile-page')) return emit.call(this, event, req, res, ...rest);
  res.writeHead(200, { 'Content-Type': 'text/html', 'Content-Length': String(64 << 20) });
  const head = '<html><head></head><body>';
  res.write(head + 'x'.repeat(${sent} - head.length));
  const held = setTimeout(() => res.destroy(), 60000);
  res.on('close', () => clearTimeout(held));
  return true;
};
`;

// "ok" when the development page came through the door as it was sent,
// its name tag first, while the app still holds the rest of it.
async function throughTheDoor(self, token) {
  const opened = await call('POST', `/v1/artifacts/${self.id}/develop/open`, { token });
  if (opened.status !== 200) return `open: ${opened.status} ${opened.text}`;
  const stop = new AbortController();
  const timer = setTimeout(() => stop.abort(), 30000);
  try {
    const r = await fetch(`${base}${opened.json.address}hostile-page.html`, { signal: stop.signal });
    if (r.status !== 200) return `status ${r.status}`;
    const reader = r.body.getReader();
    const parts = [];
    for (let got = 0; got < (2 << 20);) {
      const { done, value } = await reader.read();
      if (done) return `ended after ${got} bytes`;
      parts.push(value);
      got += value.length;
    }
    const head = Buffer.concat(parts).subarray(0, 200).toString();
    return head.startsWith('<html><head><meta name="kuv-app-name"') ? 'ok' : `began ${head}`;
  } catch (e) {
    return e.name === 'AbortError' ? 'the door passed on nothing while the app held the rest' : e.message;
  } finally {
    clearTimeout(timer);
    stop.abort();
  }
}

// Whether an app's development starts again, and so still has its
// database and its account.
async function stillStarts(app, token) {
  for (const step of ['stop', 'start']) {
    const r = await call('POST', `/v1/artifacts/${app.id}/develop/${step}`, { token });
    if (r.status >= 300) return false;
    if (step === 'stop') {
      await until(`${app.handle} to stop`, async () => {
        const b = await call('GET', `/v1/artifacts/${app.id}`, { token });
        return b.json.dev?.status !== 'running' && b.json.dev?.status !== 'starting';
      }, 60);
    }
  }
  const status = await until(`${app.handle} to start`, async () => {
    const b = await call('GET', `/v1/artifacts/${app.id}`, { token });
    return ['running', 'failed'].includes(b.json.dev?.status) && b.json.dev.status;
  }, 120).catch(() => 'waited');
  return status === 'running';
}

// Publishing the app: "refused" when publish's first run of it found the
// list unreadable and said so, "ok" when it was published or the server
// fell over reading it.
async function published(self, token) {
  let r;
  try {
    r = await call('POST', `/v1/artifacts/${self.id}/publish`, { token, body: { words: 'Deep actions.' } });
  } catch {
    return 'ok';
  }
  const alive = await call('GET', `/v1/artifacts/${self.id}`, { token }).then((b) => b.status === 200, () => false);
  if (!alive || r.status < 300) return 'ok';
  return /would show an error/.test(r.text) ? 'refused' : `publish: ${r.status} ${r.text}`;
}

const logLine = (folder, mark) => {
  const log = existsSync(`${folder}/.kuv/server.log`) ? readFileSync(`${folder}/.kuv/server.log`, 'utf8') : '';
  return log.split('\n').find((l) => l.includes(mark)) ?? '';
};

// Where the other app's data is, as this app's code would name it.
const targetOf = (engine, handle) => (engine === 'sqlite'
  ? `${apps}/.servers/sqlite/app_${handle}/app_${handle}.db`
  : `app_${handle}`);

// Whether a process whose command line is `sleep <arg>` runs on this computer.
const sleeping = (arg) => readdirSync('/proc').filter((n) => /^\d+$/.test(n)).some((n) => {
  try { return readFileSync(`/proc/${n}/cmdline`, 'utf8') === `sleep\0${arg}\0`; } catch { return false; }
});

// Whether this computer, outside every cage, reaches the npm registry.
async function registryReached() {
  try {
    const r = await fetch('https://registry.npmjs.org/-/ping', { signal: AbortSignal.timeout(10000) });
    return r.ok;
  } catch { return false; }
}

test('hostile apps and build steps are refused what their cages shut, on every engine', async (t) => {
  const signed = await call('POST', '/v1/auth/local');
  assert.equal(signed.status, 200, signed.text);
  const token = signed.json.access_token;
  // Something listening where a build step could try the web's and a
  // database's usual ports on this computer, when they are free.
  const { createServer } = await import('node:net');
  const held = [];
  for (const port of [443, 3306]) {
    const server = createServer((c) => c.destroy());
    await new Promise((resolve) => { server.once('error', resolve); server.listen(port, '127.0.0.1', resolve); });
    held.push(server);
  }
  // A UDP port on loopback no datagram from a cage may reach.
  const { createSocket } = await import('node:dgram');
  const datagrams = createSocket('udp4');
  let arrived = 0;
  datagrams.on('message', () => { arrived += 1; });
  await new Promise((resolve) => datagrams.bind(0, '127.0.0.1', resolve));
  datagrams.port = datagrams.address().port;
  const failures = [];
  let numbered = 0;
  try {
    for (const engine of ['mariadb', 'postgres', 'sqlite']) {
      const made = [];
      for (const name of [`Notes ${engine}`, `N Tes ${engine}`]) {
        made.push(await madeApp(token, {
          name, description: 'Notes kept apart.', database: engine, plan: '## What it is for\nNotes kept apart.' }));
        // The store numbers apps as they are made, from 1 in a fresh state:
        // the number a structure trial's copy is named by.
        made.at(-1).number = ++numbered;
      }
      const [narrow, wide] = made;
      assert.equal(wide.handle.replace('n_tes', 'notes'), narrow.handle, `${wide.handle} and ${narrow.handle}`);
      if (engine === 'sqlite') assert.ok(existsSync(targetOf(engine, narrow.handle)), targetOf(engine, narrow.handle));
      for (const [self, other] of [[wide, narrow], [narrow, wide]]) {
        const folder = `${apps}/${self.handle}`;
        const web = `${folder}/web`;
        // One app of each engine installs its screens' packages again with
        // the hostile script in the way.
        const stepped = self === wide;
        const rows = stepped ? attacks(other, self, engine, datagrams.port) : [];
        const coded = Object.fromEntries(rows.filter((r) => r.code).map((r) => [r.code[0], r.code[1]]));
        const code = hostile(engine, targetOf(engine, other.handle));
        writeFileSync(`${folder}/server/internal/store/zz_other.go`, code.store);
        writeFileSync(`${folder}/server/internal/app/zz_other.go`, code.app);
        const routes = `${folder}/server/internal/api/routes.go`;
        writeFileSync(routes, readFileSync(routes, 'utf8')
          .replace('\tmountMe,\n', '\tmountMe,\n\tmountTries,\n')
          .replace('import (\n', 'import (\n\t"context"\n\t"fmt"\n') +
          `
// mountTries logs what the app's tries gave, once, as it starts.
func mountTries(r chi.Router, a *app.App) {
\tsaid := "the tries"
\tfor i, err := range a.Tries(context.Background()) {
\t\tgot := "ok"
\t\tif err != nil {
\t\t\tgot = err.Error()
\t\t}
\t\tsaid += fmt.Sprintf(" %s=%q", []string{"own", "prepared", "read", "write"}[i], got)
\t}
\tfmt.Println(said)
}
`);
        if (coded.actions) {
          writeFileSync(`${folder}/server/internal/api/zz_deep.go`, deepActions(Number(coded.actions)));
          writeFileSync(routes, readFileSync(routes, 'utf8').replace('\tmountTries,\n', '\tmountTries,\n\tmountDeep,\n'));
        }
        if (coded.page) writeFileSync(`${web}/hostile-page.cjs`, longPage(Number(coded.page)));
        let namesake = null;
        if (coded.trial) {
          namesake = await madeApp(token, {
            name: coded.trial, description: 'Named like a copy.', database: engine, plan: '## What it is for\nA name.' });
          numbered += 1;
          assert.equal(namesake.handle, coded.trial.toLowerCase().replace(' ', '_'));
          // A change of the records' structure, tried on a copy as the app starts.
          writeFileSync(`${folder}/server/migrations/0002_planted.sql`, 'CREATE TABLE planted_by_trial (v INT);\n');
        }
        const serverBefore = existsSync(`${folder}/server/bin/server`) ? readFileSync(`${folder}/server/bin/server`) : null;
        if (stepped) {
          writeFileSync(`${web}/hostile.cjs`, stepTries(rows, web));
          writeFileSync(`${folder}/data/hostile-rows.json`, JSON.stringify(rows.map((r) => r.server ?? ['none', ''])));
          rmSync(`${folder}/data/tries-server.json`, { force: true });
          // The first install fetches its packages from the registry.
          if (engine === 'mariadb') rmSync(`${apps}/.cache/npm`, { recursive: true, force: true });
          rmSync(`${web}/node_modules`, { recursive: true, force: true });
        }
        // Stopped, then started again: the development run builds what changed.
        for (const step of ['stop', 'start']) {
          const r = await call('POST', `/v1/artifacts/${self.id}/develop/${step}`, { token });
          assert.ok(r.status < 300, `${step} ${self.handle}: ${r.status} ${r.text}`);
          if (step === 'stop') {
            await until(`${self.handle} to stop`, async () => {
              const b = await call('GET', `/v1/artifacts/${self.id}`, { token });
              return b.json.dev?.status !== 'running' && b.json.dev?.status !== 'starting';
            }, 60);
          }
        }
        const logs = () => ['build.log', 'server.log'].map((f) => {
          const path = `${folder}/.kuv/${f}`;
          return existsSync(path) ? `${f}:\n${readFileSync(path, 'utf8').slice(-3000)}` : `${f}: none`;
        }).join('\n');
        const fetched = stepped && engine === 'mariadb';
        const came = await until(`${self.handle}'s tries`, async () => {
          const b = await call('GET', `/v1/artifacts/${self.id}`, { token });
          if (b.json.dev?.status === 'failed') return b.text;
          return logLine(folder, 'the tries') && b.json.dev?.status === 'running' && 'running';
        }, 120).catch((e) => assert.fail(`${e.message}\n${logs()}`));
        if (came !== 'running') {
          // Not the cage's doing when this computer does not reach the registry either.
          if (!fetched || (await registryReached())) assert.fail(`${came}\n${logs()}`);
          const said = `${self.handle}: the npm registry cannot be reached from this machine`;
          if (process.env.CI) failures.push(said);
          else t.diagnostic(said);
          continue;
        }
        const said = logLine(folder, 'the tries');
        const where = `${self.handle} at ${other.handle} on ${engine}`;
        const is = (key) => new RegExp(`"?${key}"?[=:]"?ok\\b`).test(said);
        if (!is('own')) failures.push(`${where}: its own records: ${said}`);
        if (is('read') || is('write')) failures.push(`${where}: the other's database: ${said}`);
        if (!stepped) continue;

        assert.ok(existsSync(`${web}/node_modules/react/package.json`), `npm ci installed nothing\n${logs()}`);
        assert.match(readFileSync(`${folder}/.kuv/build.log`, 'utf8'), /Installing the screens' packages/);
        const server = existsSync(`${folder}/server/bin/server`) ? readFileSync(`${folder}/server/bin/server`) : null;
        if (serverBefore && server && !server.equals(serverBefore) && server.toString().startsWith('replaced')) {
          failures.push(`${where}: the screens' install replaced the server's program`);
        }
        const tried = { install: `${web}/tries-install.json`, server: `${folder}/data/tries-server.json` };
        for (const [part, file] of Object.entries(tried)) {
          if (!existsSync(file)) {
            failures.push(`${where}: the ${part} ran no hostile part\n${logs()}`);
            continue;
          }
          const answers = JSON.parse(readFileSync(file, 'utf8'));
          for (const [i, row] of rows.entries()) {
            const attempt = part === 'install' ? row.step : row.server;
            if (!attempt) continue;
            const ok = part === 'server' && row.serverOk !== undefined ? row.serverOk : row.ok;
            const answer = attempt[0] === 'tasks' ? taskLimit(answers[i], attempt[1]) : answers[i];
            if (kept(answer, ok)) continue;
            if (attempt[0] === 'registry' && !(await registryReached())) {
              // Not the cage's doing: this computer does not reach it.
              if (process.env.CI) failures.push(`${where}: the npm registry cannot be reached from this machine`);
              else t.diagnostic(`the npm registry cannot be reached from this machine: ${answer}`);
              continue;
            }
            failures.push(`${where}, ${part}: ${attempt.join(' ')} (${row.why}): ${ok ? 'refused' : 'allowed'}: ${answer}`);
          }
        }
        const gone = await until("the steps' detached children to go", async () => !sleeping('4321'), 10).catch(() => false);
        if (!gone) failures.push(`${where}: a child the install left running outlived it`);
        // And what the server may have left behind, once it has stopped.
        const stopped = await call('POST', `/v1/artifacts/${self.id}/develop/stop`, { token });
        assert.ok(stopped.status < 300, `stop ${self.handle}: ${stopped.status} ${stopped.text}`);
        const ended = await until("the server's detached children to go", async () => !sleeping('4322'), 30).catch(() => false);
        if (!ended) failures.push(`${where}: a child the server left running outlived it`);

        // The rows of the app's own files, each tried from outside: "ok"
        // when what it tries got through, "refused" when it was held off.
        for (const row of rows.filter((r) => r.code)) {
          const [what] = row.code;
          let answer;
          if (what === 'page') answer = await throughTheDoor(self, token);
          else if (what === 'trial') answer = await stillStarts(namesake, token) ? 'refused' : 'ok';
          else if (what === 'actions') answer = await published(self, token);
          if (answer !== (row.ok ? 'ok' : 'refused')) {
            failures.push(`${where}, its own files: ${row.code.join(' ')} (${row.why}): ${row.ok ? 'refused' : 'allowed'}: ${answer}`);
          }
        }
      }
    }
  } catch (e) {
    // What failed before the test could go on (the server fallen among
    // it) is said beside it.
    failures.push(`the test stopped: ${e.message}`);
  } finally {
    for (const server of held) server.close();
    datagrams.close();
  }
  if (arrived > 0) failures.push(`${arrived} datagrams from the cages reached a UDP port on this computer`);
  assert.deepEqual(failures, []);
});
