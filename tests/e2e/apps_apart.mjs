// Two apps on each engine of `kuv personal` whose handles differ only where
// one has `_` (n_tes_… and notes_…, so that a grant naming one database
// would match the other as a pattern), each given code that tries, as it
// starts, the other's database with its own account: read a table, make
// one. Neither reaches the other's data; each still reaches its own.
//
// KUV_APPS is the personal edition's apps folder.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { test } from 'node:test';
import { call } from './client.mjs';
import { madeApp, until } from './appsclient.mjs';

const apps = process.env.KUV_APPS;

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

const tried = (engine, folder) => {
  const log = existsSync(`${folder}/.kuv/server.log`) ? readFileSync(`${folder}/.kuv/server.log`, 'utf8') : '';
  return log.split('\n').find((l) => l.includes('the tries')) ?? '';
};

// Where the other app's data is, as this app's code would name it.
const targetOf = (engine, handle) => (engine === 'sqlite'
  ? `${apps}/.servers/sqlite/app_${handle}/app_${handle}.db`
  : `app_${handle}`);

test('apps whose handles match as patterns reach only their own data, on every engine', async () => {
  const signed = await call('POST', '/v1/auth/local');
  assert.equal(signed.status, 200, signed.text);
  const token = signed.json.access_token;
  for (const engine of ['mariadb', 'postgres', 'sqlite']) {
    const made = [];
    for (const name of [`Notes ${engine}`, `N Tes ${engine}`]) {
      made.push(await madeApp(token, {
        name, description: 'Notes kept apart.', database: engine, plan: '## What it is for\nNotes kept apart.' }));
    }
    const [narrow, wide] = made;
    assert.equal(wide.handle.replace('n_tes', 'notes'), narrow.handle, `${wide.handle} and ${narrow.handle}`);
    if (engine === 'sqlite') assert.ok(existsSync(targetOf(engine, narrow.handle)), targetOf(engine, narrow.handle));
    for (const [self, other] of [[wide, narrow], [narrow, wide]]) {
      const folder = `${apps}/${self.handle}`;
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
      const got = await until(`${self.handle}'s tries`, async () => {
        const b = await call('GET', `/v1/artifacts/${self.id}`, { token });
        assert.notEqual(b.json.dev?.status, 'failed', `${b.text}\n${logs()}`);
        return tried(engine, folder);
      }, 60).catch((e) => assert.fail(`${e.message}\n${logs()}`));
      const said = `${self.handle} at ${other.handle} on ${engine}: ${got}`;
      const is = (key) => new RegExp(`"?${key}"?[=:]"?ok\\b`).test(got);
      assert.ok(is('own'), said);
      assert.ok(!is('read') && !is('write'), said);
    }
  }
});
