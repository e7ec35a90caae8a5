// The console on a team server: the administrator signs in, sets up a
// vendor, a model and the Gateway through the first-run steps, adds a
// member with a group and a role, makes and tests a database tool on a
// real SQLite file and gives it to the Gateway; the member then asks about
// it on the chat page. Two SSH tools are made and tested against real
// sshd (one signing in by key, one answering the server's questions), and
// the member's turn runs a command with the first. Then every field error of the forms is shown beside
// its input, and people with few or no console keys see only their part;
// a workflow takes part once published with a rule, a tool's sealed token
// is never shown back, and a machine's join token is shown once.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { test, after, before } from 'node:test';
import { call } from './client.mjs';
import { signIn } from './chatclient.mjs';
import { api, base, consolePage, flash, shot, signInAsAdmin, signInOn } from './consoleclient.mjs';

const env = process.env;
const scratch = env.KUV_SCRATCH;
let browser;
let page;
let area;
let row;

before(async () => {
  ({ browser, page, area, row } = await consolePage());
});
after(async () => {
  await browser?.close();
});

// The Gateway is given the tool `name` with one more tick in the console.
async function gatewayTakes(name) {
  await area('Agents');
  await row('Agents', 'main agent').getByRole('button', { name: 'Edit' }).click();
  const gateway = page.getByRole('form', { name: 'Edit Gateway' });
  await gateway.getByRole('checkbox', { name: new RegExp(name) }).first().check();
  await gateway.getByRole('button', { name: 'Save' }).click();
  await flash(page, 'The agent Gateway was saved.');
}

// The member Bea, in a browser of her own, sends `prompt` on the chat page.
async function beaAsks(prompt) {
  const member = await browser.newContext({ viewport: { width: 1000, height: 800 } });
  const chat = await member.newPage();
  await signInOn(chat, '/chat/', 'bea@example.com', 'bea password 1', 'Sign in');
  const composer = chat.getByLabel('Message', { exact: true });
  await composer.waitFor();
  await composer.fill(prompt);
  await composer.press('Enter');
  return { member, chat };
}

test('an administrator sets up the workspace in the console and a member chats with its database tool', async () => {
  await signInAsAdmin(page);
  await page.getByRole('heading', { name: 'Getting started' }).waitFor();
  await shot(page, '01-getting-started');

  // The vendor, tried before it is saved.
  const vendor = page.getByRole('form', { name: 'Add a vendor' });
  await vendor.getByLabel('Kind').selectOption('anthropic');
  await vendor.getByLabel('Name').fill('Anthropic');
  await vendor.getByLabel('Endpoint').fill(process.env.KUV_VENDOR_URL);
  await vendor.getByLabel('Key').fill('sk-ant-console-key');
  await vendor.getByRole('button', { name: 'Test the connection' }).click();
  await vendor.getByText('Connected: the vendor offers 2 models.').waitFor();
  await shot(page, '02-vendor-tested');
  await vendor.getByRole('button', { name: 'Add the vendor' }).click();
  await flash(page, 'The vendor Anthropic was added.');

  // One of the models the vendor lists.
  const model = page.getByRole('form', { name: 'Add a model' });
  await model.getByLabel('Model', { exact: true }).selectOption('claude-custom');
  await shot(page, '03-model');
  await model.getByRole('button', { name: 'Add the model' }).click();
  await flash(page, 'The model claude-custom was added.');

  // No agent is seeded on a team server: the main agent is made here.
  const gateway = page.getByRole('form', { name: 'New agent' });
  await gateway.getByRole('heading', { name: 'Create the main agent' }).waitFor();
  assert.equal(await gateway.getByLabel('Name').inputValue(), 'Gateway');
  await gateway.getByLabel('Model', { exact: true }).selectOption({ label: 'Anthropic / claude-custom' });
  await gateway.getByRole('checkbox', { name: /current_time/ }).check();
  await shot(page, '04-gateway');
  await gateway.getByRole('button', { name: 'Create' }).click();
  await page.getByText('Everything is in place').waitFor();
  await shot(page, '05-ready');

  // A change of one field keeps every other one of the record.
  await area('Agents');
  await row('Agents', 'main agent').getByRole('button', { name: 'Edit' }).click();
  const edit = page.getByRole('form', { name: 'Edit Gateway' });
  await edit.getByLabel('Instructions').fill('Answer briefly.');
  await edit.getByRole('button', { name: 'Save' }).click();
  await flash(page, 'The agent Gateway was saved.');
  const agents = await api('GET', '/v1/agents');
  const stored = agents.find((a) => a.key === 'default');
  assert.equal(stored.instructions, 'Answer briefly.');
  assert.deepEqual(stored.tools, ['current_time']);
  assert.equal(stored.name, 'Gateway');

  // The member, a group and a role that lets the group see tool calls.
  await area('Users');
  await page.getByRole('button', { name: 'Add a person' }).click();
  const person = page.getByRole('form', { name: 'Add a person' });
  await person.getByLabel('E-mail').fill('bea@example.com');
  await person.getByLabel('Name').fill('Bea');
  await person.getByLabel('Password').fill('bea password 1');
  await person.getByRole('button', { name: 'Add', exact: true }).click();
  await flash(page, 'Bea was added.');
  await row('Users', 'bea@example.com').waitFor();
  await shot(page, '06-users');

  await area('Roles');
  await page.getByRole('button', { name: 'Add a role' }).click();
  const role = page.getByRole('form', { name: 'Add a role' });
  await role.getByLabel('Role name').fill('Helpers');
  const chats = role.getByRole('group', { name: 'Chats' });
  for (const box of await chats.getByRole('checkbox').all()) await box.check();
  await shot(page, '07-role');
  await role.getByRole('button', { name: 'Add the role' }).click();
  await flash(page, 'The role Helpers was added.');

  await area('Groups');
  await page.getByRole('button', { name: 'Add a group' }).click();
  const group = page.getByRole('form', { name: 'Add a group' });
  await group.getByLabel('Group name').fill('Support');
  await group.getByRole('button', { name: 'Add the group' }).click();
  await flash(page, 'The group Support was added.');
  await row('Groups', 'Support').getByRole('button', { name: 'Members and roles' }).click();
  await page.getByLabel('Person to add').selectOption({ label: 'Bea (bea@example.com)' });
  await page.getByRole('button', { name: 'Add to the group' }).click();
  await row('Members of Support', 'bea@example.com').waitFor();
  await page.getByLabel('Role to assign').selectOption({ label: 'Helpers' });
  await page.getByRole('button', { name: 'Assign the role' }).click();
  await row('Roles of Support', 'Helpers').waitFor();
  await shot(page, '08-group');
  const groups = await api('GET', '/v1/groups');
  const support = groups.find((g) => g.name === 'Support');
  const roles = await api('GET', `/v1/groups/${support.id}/roles`);
  assert.ok(roles[0].permissions.includes('chats:see_tools'), JSON.stringify(roles));
  // The roles' list says which groups hold each.
  await area('Roles');
  await row('Roles', 'Helpers').filter({ hasText: 'Support' }).waitFor();
  await row('Roles', 'Administrator').filter({ hasText: 'Administrators' }).waitFor();

  // A database tool on a real SQLite file, tested before it is made.
  const file = join(scratch, 'fruit.db');
  execFileSync('python3', [
    '-c',
    "import sqlite3, sys\ndb = sqlite3.connect(sys.argv[1])\ndb.execute('CREATE TABLE fruit (name TEXT)')\n" +
      "db.executemany('INSERT INTO fruit VALUES (?)', [('pear',), ('apple',)])\ndb.commit()",
    file,
  ]);
  await area('Tools');
  await page.getByRole('button', { name: 'New tool' }).click();
  await page.getByRole('button', { name: /Query Database/ }).click();
  await page.getByLabel('Kind').selectOption('sqlite');
  const tool = page.getByRole('form', { name: 'The tool’s settings' });
  await tool.getByLabel('Name people see').fill('Fruit');
  await tool.getByLabel('Upload a database').setInputFiles(file);
  await tool.getByText('Kept: fruit.db').waitFor();
  await tool.getByRole('button', { name: 'Test', exact: true }).click();
  const tested = tool.getByRole('status', { name: 'Test result' });
  await tested.waitFor();
  assert.ok(await tested.evaluate((el) => el.classList.contains('ok')), await tested.innerText());
  await shot(page, '09-tool-tested');
  await tool.getByRole('button', { name: 'Make the tool' }).click();
  await flash(page, 'The tool Fruit was made.');
  await page.getByRole('region', { name: 'The tool Fruit' }).waitFor();
  await shot(page, '10-tool');
  const made = (await api('GET', '/v1/tools')).find((t) => t.friendly_name === 'Fruit');
  assert.match(made.name, /^query_/);

  // A copy of the kept database, as it is now, under the name it always has.
  const saving = page.waitForEvent('download');
  await page.getByRole('form', { name: 'Settings of Fruit' }).getByRole('button', { name: 'Download a copy' }).click();
  const copy = await saving;
  assert.equal(copy.suggestedFilename(), 'database.db');
  await copy.saveAs(join(scratch, 'copy.db'));
  const rows = execFileSync('python3', ['-c', "import sqlite3, sys\nprint(sqlite3.connect(sys.argv[1]).execute('SELECT group_concat(name) FROM fruit').fetchone()[0])", join(scratch, 'copy.db')], { encoding: 'utf8' });
  assert.equal(rows.trim(), 'pear,apple');

  // Given to the Gateway with one more tick.
  await gatewayTakes(made.name);

  // The member asks on the chat page; the tool's answer comes back.
  const { member, chat } = await beaAsks(`Which fruit do we have? Ask ${made.name}.`);
  await chat.getByText('Apple and pear.').waitFor();
  await shot(chat, '11-member-chats-with-the-tool');
  assert.equal(await chat.getByRole('link', { name: 'Console' }).count(), 0, 'Bea holds no console key');
  await member.close();
});

// The answer of the test route to one press of `button` in `form`.
async function tested(form, button = form.getByRole('button', { name: 'Test', exact: true })) {
  const answered = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/v1/tools/custom/test');
  await button.click();
  const res = await answered;
  assert.equal(res.status(), 200, await res.text());
  return res.json();
}

// A new custom tool of the template titled `title`: its settings form.
async function newTool(title) {
  await area('Tools');
  await page.getByRole('button', { name: 'New tool' }).click();
  await page.getByRole('button', { name: title }).click();
  return page.getByRole('form', { name: 'The tool’s settings' });
}

test('an SSH tool is made and tested in the console against a real sshd, and a member’s turn runs it', async () => {
  // Signed in by the account's key; the host key left blank at first, so
  // the test reports the one the server presents.
  const tool = await newTool(/Connect to SSH Server/);
  await tool.getByLabel('Name people see').fill('Build box');
  await tool.getByLabel('Server address').fill('127.0.0.1');
  await tool.getByLabel('Port').fill(env.KUV_SSH_PORT);
  await tool.getByLabel('Username').fill('root');
  await tool.getByLabel('Private key').fill(env.KUV_SSH_KEY);
  const result = tool.getByRole('status', { name: 'Test result' });
  const unknown = await tested(tool);
  assert.equal(unknown.ok, false, unknown.message);
  await result.getByText('host key is not known yet').waitFor();
  const presented = (await result.innerText()).match(/presented (\S+ \S+)/)?.[1];
  assert.equal(presented, env.KUV_SSH_HOST_KEY.trim().split(' ').slice(0, 2).join(' '));
  await shot(page, '12-ssh-host-key-reported');
  await tool.getByLabel('Known host key').fill(presented);
  const signed = await tested(tool);
  assert.equal(signed.ok, true, signed.message);
  await result.getByText('Connected and signed in successfully.').waitFor();
  assert.ok(await result.evaluate((el) => el.classList.contains('ok')));
  await shot(page, '13-ssh-tested');
  await tool.getByRole('button', { name: 'Make the tool' }).click();
  await flash(page, 'The tool Build box was made.');
  await page.getByRole('region', { name: 'The tool Build box' }).waitFor();
  const box = (await api('GET', '/v1/tools')).find((t) => t.friendly_name === 'Build box');
  assert.match(box.name, /^ssh_/);
  const stored = await api('GET', `/v1/tools/${box.id}`);
  assert.equal(stored.settings['auth.private_key'], '', 'the key came back');

  // A server that asks for the password and then a time-based code: the
  // test walks the sign-in question by question, and what answered each
  // is kept with the tool.
  const guarded = await newTool(/Connect to SSH Server/);
  await guarded.getByLabel('Name people see').fill('Guarded box');
  await guarded.getByLabel('Server address').fill('127.0.0.1');
  await guarded.getByLabel('Port').fill(env.KUV_SSH_ASK_PORT);
  await guarded.getByLabel('Username').fill('root');
  await guarded.getByLabel('Password', { exact: true }).fill(env.KUV_SSH_PASSWORD);
  await guarded.getByLabel('Known host key').fill(env.KUV_SSH_ASK_HOST_KEY.trim());
  const asked = await tested(guarded);
  assert.ok(asked.prompt, JSON.stringify(asked));
  const question = guarded.getByRole('group', { name: 'The server asks' });
  await question.getByLabel('Answer with the password saved above').check();
  await shot(page, '14-ssh-asks-the-password');
  const next = await tested(guarded, question.getByRole('button', { name: 'Answer' }));
  assert.ok(next.prompt, JSON.stringify(next));
  const code = execFileSync('oathtool', ['--totp', env.KUV_SSH_CODE_SECRET], { encoding: 'utf8' }).trim();
  await question.getByLabel(next.prompt.fields[0].label).fill(code);
  await shot(page, '15-ssh-asks-a-code');
  const done = await tested(guarded, question.getByRole('button', { name: 'Answer' }));
  assert.equal(done.ok, true, JSON.stringify(done));
  await guarded.getByRole('status', { name: 'Test result' }).getByText('Connected and signed in successfully.').waitFor();
  // This one asks the person before each call: in a chat, and over the
  // server's own MCP endpoint, which refuses it.
  await guarded.getByLabel('Ask the person before each call').check();
  const made = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/v1/tools/custom');
  await guarded.getByRole('button', { name: 'Make the tool' }).click();
  const sent = JSON.parse((await made).request().postData());
  assert.deepEqual(JSON.parse(sent.settings.sign_in).map((a) => a.answer), ['password', 'person']);
  await flash(page, 'The tool Guarded box was made.');
  const careful = (await api('GET', '/v1/tools')).find((t) => t.friendly_name === 'Guarded box');
  assert.equal(careful.requires_approval, true, JSON.stringify(careful));
  assert.equal(box.requires_approval, false, JSON.stringify(box));
  await shot(page, '16-ssh-guarded');

  // Given to the Gateway; the member's turn runs a command on the box, and
  // what it printed is in the call's details on the chat page.
  await gatewayTakes(box.name);
  const { member, chat } = await beaAsks(`What does the build box say? Ask ${box.name}.`);
  const ran = chat.locator(`.tool[data-tool="${box.name}"]`);
  await ran.locator('.status', { hasText: 'completed' }).waitFor();
  await chat.locator('.conversation[aria-busy="false"]').waitFor();
  await ran.getByRole('button', { name: 'Details' }).click();
  await ran.getByRole('region', { name: /What .* did/ }).getByText('carried 42').waitFor();
  await shot(chat, '17-member-runs-the-ssh-tool');
  await member.close();
});

// Each case fills a form so that its route refuses it; every field the
// answer names must show its sentence beside its own input.
const fieldCases = [
  {
    name: 'a vendor without a name or the endpoint its kind needs',
    area: 'Vendors',
    open: 'Add a vendor',
    form: 'Add a vendor',
    fill: async (f) => {
      await f.getByLabel('Kind').selectOption('openai-compatible');
      await f.getByLabel('Name').fill('');
    },
    submit: 'Add the vendor',
    route: ['POST', '/v1/vendors'],
    fields: ['name', 'base_url'],
  },
  {
    name: 'a vendor endpoint that is not a web address',
    area: 'Vendors',
    open: 'Add a vendor',
    form: 'Add a vendor',
    fill: async (f) => {
      await f.getByLabel('Kind').selectOption('openai');
      await f.getByLabel('Name').fill('Elsewhere');
      await f.getByLabel('Endpoint').fill('htp:/nowhere');
    },
    submit: 'Add the vendor',
    route: ['POST', '/v1/vendors'],
    fields: ['base_url'],
  },
  {
    name: 'a model with negative figures',
    area: 'Vendors',
    open: 'Add a model',
    form: 'Add a model',
    fill: async (f) => {
      await f.getByLabel('Model', { exact: true }).selectOption('claude-clock');
      await f.getByText('More', { exact: true }).click();
      await f.getByLabel('Context window').fill('-1');
      await f.getByLabel('Input price per million tokens').fill('-1');
      await f.getByLabel('Output price per million tokens').fill('-2');
    },
    submit: 'Add the model',
    route: ['POST', '/v1/models'],
    fields: ['context_window', 'input_price_per_1m', 'output_price_per_1m'],
  },
  {
    name: 'a model the vendor already has',
    area: 'Vendors',
    open: 'Add a model',
    form: 'Add a model',
    fill: async (f) => f.getByLabel('Model', { exact: true }).selectOption('claude-custom'),
    submit: 'Add the model',
    route: ['POST', '/v1/models'],
    fields: ['model_key'],
  },
  {
    name: 'a person with a bad e-mail, no name and a short password',
    area: 'Users',
    open: 'Add a person',
    form: 'Add a person',
    fill: async (f) => {
      await f.getByLabel('E-mail').fill('not an address');
      await f.getByLabel('Password').fill('short');
    },
    submit: 'Add',
    route: ['POST', '/v1/users'],
    fields: ['email', 'name', 'password'],
  },
  {
    name: 'a person whose e-mail is taken',
    area: 'Users',
    open: 'Add a person',
    form: 'Add a person',
    fill: async (f) => {
      await f.getByLabel('E-mail').fill('bea@example.com');
      await f.getByLabel('Name').fill('Another Bea');
      await f.getByLabel('Password').fill('another password');
    },
    submit: 'Add',
    route: ['POST', '/v1/users'],
    fields: ['email'],
  },
  {
    name: 'a group without a name',
    area: 'Groups',
    open: 'Add a group',
    form: 'Add a group',
    fill: async () => undefined,
    submit: 'Add the group',
    route: ['POST', '/v1/groups'],
    fields: ['name'],
  },
  {
    name: 'a group name taken',
    area: 'Groups',
    open: 'Add a group',
    form: 'Add a group',
    fill: async (f) => f.getByLabel('Group name').fill('Support'),
    submit: 'Add the group',
    route: ['POST', '/v1/groups'],
    fields: ['name'],
  },
  {
    name: 'a role without a name',
    area: 'Roles',
    open: 'Add a role',
    form: 'Add a role',
    fill: async () => undefined,
    submit: 'Add the role',
    route: ['POST', '/v1/roles'],
    fields: ['name'],
  },
  {
    name: 'a role name taken',
    area: 'Roles',
    open: 'Add a role',
    form: 'Add a role',
    fill: async (f) => f.getByLabel('Role name').fill('Helpers'),
    submit: 'Add the role',
    route: ['POST', '/v1/roles'],
    fields: ['name'],
  },
  {
    name: 'a workspace slug of the wrong letters',
    area: 'Workspaces',
    open: 'Add a workspace',
    form: 'Add a workspace',
    fill: async (f) => {
      await f.getByLabel('Name').fill('Second');
      await f.getByLabel('Slug').fill('Not A Slug');
    },
    submit: 'Add the workspace',
    route: ['POST', '/v1/workspaces'],
    fields: ['slug'],
  },
  {
    name: 'a workspace slug taken',
    area: 'Workspaces',
    open: 'Add a workspace',
    form: 'Add a workspace',
    fill: async (f) => {
      await f.getByLabel('Name').fill('Acme again');
      await f.getByLabel('Slug').fill('acme');
    },
    submit: 'Add the workspace',
    route: ['POST', '/v1/workspaces'],
    fields: ['slug'],
  },
  {
    name: 'an agent without a name and with limits out of range',
    area: 'Agents',
    open: 'Add an agent',
    form: 'New agent',
    fill: async (f) => {
      await f.getByText('Limits', { exact: true }).click();
      await f.getByLabel('Approval time (seconds)').fill('5');
      await f.getByLabel('Step limit').fill('5000');
      await f.getByLabel('Background leg (seconds)').fill('1');
    },
    submit: 'Create',
    route: ['POST', '/v1/agents'],
    fields: ['name', 'approval_ttl_seconds', 'max_iterations', 'background_timeout_seconds'],
  },
];

test('every field error of the forms is shown beside its field', async () => {
  let n = 0;
  for (const c of fieldCases) {
    await area(c.area);
    await page.getByRole('button', { name: c.open, exact: true }).click();
    const form = page.getByRole('form', { name: c.form, exact: true });
    await c.fill(form);
    const answered = page.waitForResponse((r) => r.request().method() === c.route[0] && new URL(r.url()).pathname === c.route[1]);
    await form.getByRole('button', { name: c.submit, exact: true }).click();
    const res = await answered;
    assert.ok([400, 409].includes(res.status()), `${c.name}: ${res.status()}`);
    const fields = (await res.json()).fields ?? {};
    assert.deepEqual(Object.keys(fields).sort(), [...c.fields].sort(), `${c.name}: ${JSON.stringify(fields)}`);
    for (const [key, sentence] of Object.entries(fields)) {
      const shown = form.locator(`[data-field="${key}"]`);
      await shown.waitFor();
      assert.equal(await shown.innerText(), sentence, `${c.name}: ${key}`);
      // Beside its input: in the same field as the control of that key.
      const beside = form.locator('.field, fieldset').filter({ has: page.locator(`[data-field="${key}"]`) }).last();
      assert.ok((await beside.locator('input, select, textarea').count()) > 0, `${c.name}: ${key} stands alone`);
    }
    // Nothing of the answer is left only in the form's own line.
    assert.equal(await form.locator('p.problem').count(), 0, `${c.name}: a sentence was not put beside its field`);
    await shot(page, `20-errors-${String(++n).padStart(2, '0')}`);
    // Away and back again: the screen starts afresh.
    await page.getByRole('link', { name: 'KUV console' }).click();
    await page.getByRole('heading', { name: 'Set up' }).waitFor();
  }
});

test('a person with only users:view sees people and nothing else, and one without console keys is sent to the chat', async () => {
  const role = await api('POST', '/v1/roles', { name: 'People viewers', permissions: ['users:view'] });
  const group = await api('POST', '/v1/groups', { name: 'Viewers' });
  const cy = await api('POST', '/v1/users', { email: 'cy@example.com', name: 'Cy', password: 'cy password 1' });
  await api('PUT', `/v1/groups/${group.id}/roles/${role.id}`);
  await api('PUT', `/v1/groups/${group.id}/members/${cy.id}`);

  const viewer = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const p = await viewer.newPage();
  await signInOn(p, '/', 'cy@example.com', 'cy password 1', 'Sign in to the console');
  await p.getByRole('table', { name: 'Users' }).waitFor();
  const nav = p.getByRole('navigation', { name: 'Console' });
  // The dashboard and the components' licences are everyone's.
  const links = (await nav.getByRole('link').allInnerTexts()).filter((t) => !['KUV console', 'Chat'].includes(t));
  assert.deepEqual(links, ['Dashboard', 'Users', 'Open-source components']);
  assert.equal(await p.getByRole('button', { name: 'Add a person' }).count(), 0);
  assert.equal(await p.getByRole('button', { name: 'Edit' }).count(), 0);
  assert.equal(await p.getByRole('button', { name: /^Delete/ }).count(), 0);
  await shot(p, '30-users-view-only');
  for (const path of ['/vendors', '/agents', '/tools', '/roles', '/groups', '/workspaces', '/machines']) {
    await p.goto(base + path);
    await p.getByRole('heading', { name: 'Not here' }).waitFor();
  }
  await viewer.close();

  const none = await browser.newContext({ viewport: { width: 1000, height: 700 } });
  const q = await none.newPage();
  await signInOn(q, '/', 'bea@example.com', 'bea password 1', 'Sign in to the console');
  await q.getByRole('heading', { name: 'Nothing to manage here' }).waitFor();
  assert.equal(await q.getByRole('navigation', { name: 'Console' }).count(), 0);
  await shot(q, '31-no-console-key');
  await none.close();
});

test('a workflow takes part once a version is published and a rule names whose turns it takes', async () => {
  await api('POST', '/v1/groups', { name: 'Reviewers' });
  await area('Workflows');
  await page.getByRole('button', { name: 'Add a workflow' }).click();
  const form = page.getByRole('form', { name: 'Add a workflow' });
  await form.getByLabel('Name').fill('Careful answers');
  await form.getByRole('button', { name: 'Add the workflow' }).click();
  await flash(page, 'The workflow Careful answers was added as a draft.');
  await row('Workflows', 'Careful answers').getByRole('button', { name: 'Versions and rules' }).click();
  const detail = page.getByRole('region', { name: 'The workflow Careful answers' });
  await detail.getByText('Does not take part yet').waitFor();

  const version = detail.getByRole('form', { name: 'Add a version' });
  await version.getByText('Add a version', { exact: true }).click();
  await version.getByLabel('System prompt').fill('Answer carefully.');
  const added = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/versions'));
  await version.getByRole('button', { name: 'Add the version' }).click();
  const answer = await added;
  assert.equal(answer.status(), 201, await answer.text());
  await flash(page, 'A new version of Careful answers was added.');
  await row('Versions of Careful answers', 'Answer carefully.').getByRole('button', { name: 'Publish' }).click();
  await flash(page, 'Version 1 of Careful answers was published.');

  const rules = detail.getByRole('form', { name: 'Rules' });
  await rules.getByRole('button', { name: 'Add a rule' }).click();
  await rules.getByLabel('Which').selectOption({ label: 'Reviewers' });
  await rules.getByRole('button', { name: 'Save the rules' }).click();
  await flash(page, 'The rules of Careful answers were saved.');
  await detail.getByText('Takes part').waitFor();
  await shot(page, '60-workflow');
  const listed = (await api('GET', '/v1/workflows')).find((w) => w.name === 'Careful answers');
  const stored = await api('GET', `/v1/workflows/${listed.id}/assignments`);
  const reviewers = (await api('GET', '/v1/groups')).find((g) => g.name === 'Reviewers');
  assert.deepEqual(stored, [{ match_type: 'group', match_value: String(reviewers.id), priority: 0 }]);
});

// The API tool's bearer token is sealed: its input starts empty whenever
// the tool is opened, the page never holds it again, and an edit sends it
// empty, which the server takes as "keep the stored one".
test('a tool’s sealed token is never shown back, and left empty it is sent empty', async () => {
  const token = 'a-token-nobody-sees-again';
  await area('Tools');
  await page.getByRole('button', { name: 'New tool' }).click();
  await page.getByRole('button', { name: /HTTP API/ }).click();
  await page.getByLabel('Kind').selectOption('bearer');
  const form = page.getByRole('form', { name: 'The tool’s settings' });
  await form.getByLabel('Name people see').fill('Health');
  await form.getByLabel('Base address').fill(`${base}/healthz`);
  await form.getByLabel('Token').fill(token);
  const made = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/v1/tools/custom');
  await form.getByRole('button', { name: 'Make the tool' }).click();
  assert.equal(JSON.parse((await made).request().postData()).settings['auth.token'], token);
  await flash(page, 'The tool Health was made.');

  const opened = page.getByRole('form', { name: 'Settings of Health' });
  await opened.waitFor();
  assert.equal(await opened.getByLabel('Token').inputValue(), '');
  await opened.getByText('Stored and never shown; leave empty to keep it.').waitFor();
  assert.ok(!(await page.content()).includes(token), 'the token came back to the page');
  await shot(page, '40-sealed-token');

  // A change sends the token empty, the timeout as a number and the verbs
  // as the list the settings hold.
  await opened.getByLabel('Name people see').fill('Health check');
  await opened.getByLabel('Verbs').fill('DELETE\nPATCH\n');
  const saved = page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname.startsWith('/v1/tools/custom/'));
  await opened.getByRole('button', { name: 'Save the settings' }).click();
  const sent = JSON.parse((await saved).request().postData());
  assert.equal((await saved).status(), 200);
  assert.equal(sent.settings['auth.token'], '');
  assert.equal(typeof sent.settings.timeout_seconds, 'number');
  assert.deepEqual(sent.settings['policy.verbs'], ['DELETE', 'PATCH']);
  await flash(page, 'The tool Health check was saved.');
  assert.ok(!(await page.content()).includes(token), 'the token came back to the page');
});

test('a machine’s join token is shown once', async () => {
  await area('Machines');
  await page.getByRole('table', { name: 'Machines' }).or(page.getByText('No inference machine yet.')).waitFor();
  await page.getByRole('button', { name: 'Add a machine' }).click();
  const shown = page.getByRole('region', { name: 'Join token' });
  const token = await shown.getByLabel('The join token').inputValue();
  assert.ok(token.length >= 20, token);
  await shown.getByText('It is shown only this once').waitFor();
  await shot(page, '50-join-token');
  await shown.getByRole('button', { name: 'Done' }).click();
  await page.reload();
  await page.getByRole('button', { name: 'Add a machine' }).waitFor();
  assert.ok(!(await page.content()).includes(token), 'the token was shown again');
});

// The machine fixture prints its own certificate as an installer would and
// keeps the first key it is sent; its library holds org/ready-small, whose
// download the server's job follows to the end, and org/fail-large, which
// does not fit its memory.
test('a machine added by its certificate: its library, a download followed to its end, and its model used here', async () => {
  await area('Machines');
  await page.getByRole('button', { name: 'Add by certificate' }).click();
  const form = page.getByRole('form', { name: 'Add a machine by its certificate' });
  assert.match(await form.getByLabel('This server’s certificate').inputValue(), /BEGIN CERTIFICATE/);
  assert.equal((await form.getByLabel('The machine key').inputValue()).length, 64);
  await form.getByLabel('Name').fill('Lab box');
  await form.getByLabel('Address').fill(env.KUV_MACHINE_ADDRESS);
  await form.getByLabel('The certificate the installer printed').fill('hello');
  await form.getByRole('button', { name: 'Add the machine' }).click();
  await form.getByText('that does not look like a certificate').waitFor();
  await shot(page, '51-machine-certificate-refused');
  await form.getByLabel('The certificate the installer printed').fill(env.KUV_MACHINE_CERT);
  await form.getByRole('button', { name: 'Add the machine' }).click();
  await flash(page, 'The machine Lab box was added.');
  await row('Machines', 'Lab box').filter({ hasText: 'answers' }).waitFor();

  await row('Machines', 'Lab box').getByRole('button', { name: 'Open' }).click();
  const machine = page.getByRole('region', { name: 'The machine Lab box' });
  await machine.getByText('No models on this machine yet.').waitFor();
  const library = machine.getByRole('region', { name: 'Model library' });
  await library.getByLabel('Words to search for').fill('org/');
  await library.getByRole('button', { name: 'Search' }).click();
  const found = library.getByRole('table', { name: 'Found in the library' });
  await found.getByRole('row').filter({ hasText: 'org/fail-large' }).getByRole('button', { name: 'Describe' }).click();
  await library.getByRole('region', { name: 'About org/fail-large' }).getByText('Memory: it needs more memory than this machine has').waitFor();
  await found.getByRole('row').filter({ hasText: 'org/ready-small' }).getByRole('button', { name: 'Describe' }).click();
  const about = library.getByRole('region', { name: 'About org/ready-small' });
  await about.getByText('Memory: fine').waitFor();
  await shot(page, '52-machine-library');
  await about.getByRole('button', { name: 'Download' }).click();
  await flash(page, 'The download of org/ready-small started.');

  // Followed by asking until the machine says it is ready.
  const downloads = machine.getByRole('table', { name: 'Downloads on Lab box' });
  await downloads.getByRole('row').filter({ hasText: 'org/ready-small' }).waitFor();
  await shot(page, '53-machine-downloading');
  await downloads.locator('[data-state="ready"]').waitFor();
  assert.equal(await downloads.getByRole('progressbar', { name: 'Progress of org/ready-small' }).getAttribute('value'), '1000');
  const models = machine.getByRole('table', { name: 'Models on Lab box' });
  await models.getByRole('row').filter({ hasText: 'org/ready-small' }).getByRole('button', { name: 'Use here' }).click();
  await flash(page, 'org/ready-small was given to this workspace.');
  await models.getByRole('row').filter({ hasText: 'org/ready-small' }).filter({ hasText: 'acme' }).waitFor();
  await shot(page, '54-machine-model-used-here');

  // Its settings from the form the machine describes, sent back as text.
  await models.getByRole('row').filter({ hasText: 'org/ready-small' }).getByRole('button', { name: 'Settings' }).click();
  const settings = machine.getByRole('form', { name: 'Settings of org/ready-small' });
  assert.equal(await settings.getByLabel('Context length').inputValue(), '4096');
  await settings.getByLabel('Context length').fill('8192');
  await settings.getByLabel('Threads').selectOption('4');
  await shot(page, '55-machine-model-settings');
  const saved = page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname.endsWith('/settings'));
  await settings.getByRole('button', { name: 'Save the settings' }).click();
  assert.equal((await saved).status(), 200);
  assert.deepEqual(JSON.parse((await saved).request().postData()), { values: { context: '8192', threads: '4' } });
  await flash(page, 'The settings of org/ready-small were saved.');
  const local = (await api('GET', '/v1/models')).models.find((m) => m.model_key === 'org/ready-small');
  assert.ok(local, 'the workspace has the machine’s model');

  // A finished download is cleared from the list.
  await downloads.getByRole('row').filter({ hasText: 'org/ready-small' }).getByRole('button', { name: 'Clear' }).click();
  await flash(page, 'The download of org/ready-small was cleared.');
  await machine.getByText('No downloads.').waitFor();

  // Shared with exactly the ticked workspaces: this one, left out, loses
  // the model; the vendors' screen gives it back in one step.
  await models.getByRole('row').filter({ hasText: 'org/ready-small' }).getByRole('button', { name: 'Workspaces' }).click();
  const sharing = machine.getByRole('form', { name: 'Workspaces that use org/ready-small' });
  await sharing.getByRole('checkbox', { name: 'acme' }).uncheck();
  await sharing.getByText('This workspace, the one you are working in, loses the model too.').waitFor();
  await sharing.getByRole('button', { name: 'Save the workspaces' }).click();
  await flash(page, 'The workspaces that use org/ready-small were saved.');
  await models.getByRole('row').filter({ hasText: 'org/ready-small' }).filter({ hasText: 'none' }).waitFor();
  assert.equal((await api('GET', '/v1/models')).models.filter((m) => m.model_key === 'org/ready-small').length, 0);
  await area('Vendors');
  const offered = page.getByRole('table', { name: 'Models on inference machines' }).getByRole('row').filter({ hasText: 'org/ready-small' });
  await offered.getByRole('button', { name: 'Use here' }).click();
  await flash(page, 'org/ready-small was given to this workspace.');
  await offered.getByText('used here').waitFor();
  await shot(page, '57-vendors-machine-models');
  await area('Machines');
  await row('Machines', 'Lab box').getByRole('button', { name: 'Open' }).click();

  // Changed: a pasted certificate is checked again, a new name is kept and
  // the address left blank stays.
  await machine.getByRole('button', { name: 'Change' }).click();
  const change = machine.getByRole('form', { name: 'Change Lab box' });
  await change.getByLabel('New certificate').fill('hello');
  await change.getByRole('button', { name: 'Save the machine' }).click();
  await change.getByText('that does not look like a certificate').waitFor();
  await change.getByLabel('New certificate').fill(env.KUV_MACHINE_CERT);
  await change.getByLabel('Name').fill('Lab machine');
  await change.getByRole('button', { name: 'Save the machine' }).click();
  await flash(page, 'The machine Lab machine was saved.');
  await row('Machines', 'Lab machine').filter({ hasText: 'answers' }).filter({ hasText: env.KUV_MACHINE_ADDRESS }).waitFor();
  await shot(page, '56-machine-changed');
});

// What a person holds in another workspace is shown on their record and
// never offered among this workspace's groups.
test('a person’s groups in another workspace are shown, not offered', async () => {
  let token = await signIn(env.KUV_EMAIL, env.KUV_PASSWORD);
  const send = async (method, path, body) => {
    const res = await call(method, path, { token, body });
    assert.ok(res.status < 300, `${method} ${path}: ${res.status} ${res.text}`);
    return res.json;
  };
  const acme = (await send('GET', '/v1/auth/me')).workspace.id;
  const beta = await send('POST', '/v1/workspaces', { name: 'Beta' });
  const bea = (await send('GET', '/v1/users')).find((u) => u.email === 'bea@example.com');
  await send('PUT', `/v1/users/${bea.id}`, { email: bea.email, name: bea.name, status: 'active', workspaces: [acme, beta.id] });
  token = (await send('POST', '/v1/auth/workspace', { workspace_id: beta.id })).access_token;
  const night = await send('POST', '/v1/groups', { name: 'Night shift' });
  await send('PUT', `/v1/groups/${night.id}/members/${bea.id}`);
  // Back where the administrator's console works, so that later sign-ins
  // land there too.
  token = (await send('POST', '/v1/auth/workspace', { workspace_id: acme })).access_token;

  await area('Users');
  await row('Users', 'bea@example.com').getByRole('button', { name: 'Edit' }).click();
  const edit = page.getByRole('form', { name: 'Edit Bea' });
  const elsewhere = edit.getByRole('region', { name: 'Groups in other workspaces' });
  await elsewhere.getByText('Night shift').waitFor();
  await elsewhere.getByText('in Beta').waitFor();
  const here = await edit.getByRole('group', { name: 'Groups in this workspace' }).getByRole('checkbox').evaluateAll((boxes) =>
    boxes.map((b) => b.closest('label').innerText.trim()));
  assert.ok(here.includes('Support'), JSON.stringify(here));
  assert.ok(!here.some((t) => t.includes('Night shift')), JSON.stringify(here));
  await shot(page, '32-groups-in-other-workspaces');
});
