// The screens' development server of the runner's test app. Like Vite it
// starts a helper process (Vite's is esbuild); this one outlasts a SIGTERM,
// so only a stop of the whole group ends it. Its argument makes it fail:
// "root-only" answers at "/" but not at its base, "die-later" exits soon
// after it started to answer; both exit after 700 ms.
const http = require('http');
const fs = require('fs');
const {spawn} = require('child_process');

const base = process.env.APP_SCREENS_BASE;
const port = Number(process.env.APP_SCREENS_PORT);
const mode = process.argv[2] || '';
const helper = spawn(process.execPath, ['-e', "process.on('SIGTERM', () => {}); setInterval(() => {}, 1000)"],
                     {stdio: 'ignore'});
// Each process as the test finds it from outside the cage's own process
// space: its number here and the time it started, which the host shares.
const procID = (pid) => {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return `${pid}:${stat.slice(stat.lastIndexOf(')') + 1).trim().split(/\s+/)[19]}`;
  } catch {
    return `${pid}:`;
  }
};
fs.appendFileSync(process.env.HOME + '/pids', `${procID(process.pid)} ${procID(helper.pid)}\n`);
console.log('the screens start on', port);

http.createServer((req, res) => {
  const here = mode === 'root-only' ? req.url === '/' : req.url.startsWith(base);
  if (!here) {
    res.writeHead(404);
    res.end('not here');
    return;
  }
  res.writeHead(200, {'Content-Type': 'text/html'});
  res.end('<h1>the screens of the fixture</h1>');
}).listen(port, '127.0.0.1');

if (mode !== '') setTimeout(() => process.exit(5), 700);
