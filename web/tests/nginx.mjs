// Debian's nginx serving a folder on a free port of 127.0.0.1, for the
// browser tests and the browser benchmark: its configuration, pid, logs and
// temporary folders in a folder of its own, in the foreground, stopped by
// its process.
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const port = s.address().port;
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

function listening(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1', () => {
      c.end();
      resolve(true);
    });
    c.on('error', () => resolve(false));
  });
}

// The configuration every test server shares.
const TEMPLATE = new URL('../../tests/http/nginx.conf.in', import.meta.url);

// The answers of an access log in the shared format, as
// {method, uri, status, range, ifMatch, sent}; lines of another form are skipped.
export function parseAccessLog(text) {
  const out = [];
  for (const line of text.split('\n')) {
    const m = /^(\S+) (\S+) (\d+) "([^"]*)" "([^"]*)" (\d+)$/.exec(line);
    if (m) out.push({method: m[1], uri: m[2], status: Number(m[3]), range: m[4], ifMatch: m[5], sent: Number(m[6])});
  }
  return out;
}

// Serves root at base; options.slow: a folder also served under /slow/ at
// 2 MB/s; options.fault: the port of a server on 127.0.0.1 whose answers
// are passed on as they are under /fault/ (the page may read them: same
// origin). Requests are logged to dir/access.log in the shared format
// (tests/http/nginx.conf.in; parseAccessLog reads it).
export async function startNginx(dir, root, options = {}) {
  fs.mkdirSync(dir, {recursive: true});
  const port = await freePort();
  const slow = options.slow ? `
    # The same files, served slowly: long reads to watch and cancel.
    location /slow/ {
      alias ${options.slow}/;
      limit_rate 2m;
    }` : '';
  const fault = options.fault ? `
    location /fault/ {
      proxy_pass http://127.0.0.1:${options.fault}/;
      proxy_read_timeout 60s;
    }` : '';
  const fill = {
    // Started as root, nginx would hand its workers to a user that cannot read the files.
    USER: process.getuid && process.getuid() === 0 ? 'user root; ' : '',
    WORKERS: '1', DIR: dir, PORT: String(port), ROOT: root, LOCATIONS: slow + fault,
  };
  const conf = fs.readFileSync(TEMPLATE, 'utf8').replace(/@([A-Z]+)@/g, (all, name) => fill[name] ?? all);
  fs.writeFileSync(path.join(dir, 'nginx.conf'), conf);
  const child = spawn('/usr/sbin/nginx', ['-p', dir + '/', '-c', path.join(dir, 'nginx.conf'),
                                          '-e', path.join(dir, 'error.log')], {stdio: 'inherit'});
  const stop = () => child.kill('SIGTERM');
  for (let attempt = 0; attempt < 200; ++attempt) {
    if (await listening(port)) return {base: `http://127.0.0.1:${port}`, stop};
    if (child.exitCode !== null) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  stop();
  let log = '';
  try {
    log = fs.readFileSync(path.join(dir, 'error.log'), 'utf8');
  } catch (e) {
    log = String(e);
  }
  throw new Error(`nginx did not start: ${log}`);
}
