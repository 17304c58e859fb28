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

// Serves root at base; options.slow: a folder also served under /slow/ at
// 2 MB/s; options.fault: the port of a server on 127.0.0.1 whose answers
// are passed on as they are under /fault/ (the page may read them: same
// origin). Requests are logged to dir/access.log as
// 'METHOD URI STATUS "RANGE" BODY_BYTES'.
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
  // Started as root, nginx would hand its workers to a user that cannot read the files.
  const conf = `${process.getuid && process.getuid() === 0 ? 'user root;\n' : ''}daemon off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events { worker_connections 64; }
http {
  include /etc/nginx/mime.types;
  log_format ranges '$request_method $uri $status "$http_range" $body_bytes_sent';
  access_log ${dir}/access.log ranges;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  server {
    listen 127.0.0.1:${port};
    root ${root};${slow}${fault}
  }
}
`;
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
