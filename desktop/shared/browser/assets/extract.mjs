// Takes the automation script, the US keyboard layout and the macOS editing
// commands out of playwright-core's bundle, checks them, and writes them
// with a C++ source that carries them built in.
//
//   node extract.mjs <coreBundle.js> <output folder>
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const [bundlePath, outDir] = process.argv.slice(2);

function stop(sentence) {
  process.stderr.write(`extract.mjs: ${sentence}\n`);
  process.exit(1);
}

if (!bundlePath || !outDir) stop('it takes the bundle and an output folder');
if (!fs.existsSync(bundlePath)) {
  stop(`${bundlePath} is missing; run scripts/install-deps to install desktop/shared/browser/assets`);
}
const bundle = fs.readFileSync(bundlePath, 'utf8');

// The body of one bundled module, run in a context of its own; the
// module's assignments become the context's globals.
function moduleGlobals(name) {
  const key = `"packages/playwright-core/src/${name}"() {`;
  const start = bundle.indexOf(key);
  if (start < 0) stop(`the bundle holds no module ${name}`);
  const bodyStart = start + key.length;
  const end = bundle.indexOf('\n  }\n});', bodyStart);
  if (end < 0) stop(`the module ${name} does not end where a bundled module ends`);
  const body = bundle.slice(bodyStart, end).replace(/^\s*"use strict";/, '');
  const context = vm.createContext({});
  vm.runInContext(body, context, { filename: name });
  return context;
}

const injected = Object.values(moduleGlobals('generated/injectedScriptSource.ts')).find(v => typeof v === 'string');
const layoutValues = Object.values(moduleGlobals('server/usKeyboardLayout.ts'));
const layout = layoutValues.find(v => v && typeof v === 'object' && 'KeyA' in v);
const commandValues = Object.values(moduleGlobals('server/macEditingCommands.ts'));
const commands = commandValues.find(v => v && typeof v === 'object' && 'Backspace' in v);

const files = {
  'injectedScript.js': injected,
  'usKeyboardLayout.json': layout && JSON.stringify(layout),
  'macEditingCommands.json': commands &&
      JSON.stringify(Object.fromEntries(Object.entries(commands).map(([k, v]) => [k, Array.isArray(v) ? v : [v]]))),
};
if (typeof injected !== 'string') stop('the automation script is not a text in the bundle');
if (!layout) stop('the keyboard layout is not an object in the bundle');
if (!commands) stop('the editing commands are not an object in the bundle');
const scriptBytes = Buffer.byteLength(injected, 'utf8');
if (scriptBytes !== 311009) stop(`the automation script is ${scriptBytes} bytes where 311009 were expected`);
if (Object.keys(layout).length !== 111) {
  stop(`the keyboard layout has ${Object.keys(layout).length} codes where 111 were expected`);
}
if (Object.keys(commands).length !== 114) {
  stop(`the editing commands have ${Object.keys(commands).length} shortcuts where 114 were expected`);
}

fs.mkdirSync(outDir, { recursive: true });
const names = { 'injectedScript.js': 'kInjectedScript', 'usKeyboardLayout.json': 'kKeyboardLayout',
                'macEditingCommands.json': 'kEditingCommands' };
let source = '// Made at build time from playwright-core; not to be edited.\n#include <string_view>\n\n' +
    'namespace kuv::desktop::browser::assets {\n\n';
for (const [file, text] of Object.entries(files)) {
  fs.writeFileSync(path.join(outDir, file), text);
  const delimiter = 'kuvasset';
  if (text.includes(`)${delimiter}"`)) stop(`${file} holds the text that ends the literal it is carried in`);
  const pieces = [];
  // Pieces of at most 8192 UTF-16 units, never split inside a surrogate pair.
  for (let i = 0; i < text.length;) {
    let j = Math.min(text.length, i + 8192);
    if (j < text.length && /[\uD800-\uDBFF]/.test(text[j - 1])) j -= 1;
    pieces.push(text.slice(i, j));
    i = j;
  }
  source += `extern const std::string_view ${names[file]};\nconst std::string_view ${names[file]} =\n` +
      pieces.map(p => `    R"${delimiter}(${p})${delimiter}"`).join('\n') + ';\n\n';
}
source += '}  // namespace kuv::desktop::browser::assets\n';
fs.writeFileSync(path.join(outDir, 'browser_assets.cpp'), source);
