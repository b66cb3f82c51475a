// A small static server for a built front end that answers pages with the production policy.
// Usage: node e2e/serve.mjs <folder> [port]
import { createServer } from 'node:http';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { extname, join, relative, resolve, sep } from 'node:path';
import { productionPolicy } from './policy.mjs';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.json': 'application/json',
  '.txt': 'text/plain; charset=utf-8',
};

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

/** Serves `root` on 127.0.0.1; resolves to {url, close}. */
export function serve(root, port = 0) {
  const base = resolve(root);
  const files = new Map(walk(base).map((path) => ['/' + relative(base, path).split(sep).join('/'), readFileSync(path)]));
  const scripts = [...files].filter(([name]) => name.endsWith('.js')).map(([, bytes]) => bytes);
  const policy = productionPolicy(scripts);
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://127.0.0.1').pathname);
    const name = path === '/' ? '/index.html' : path;
    const body = files.get(name);
    if (!body || req.method !== 'GET') {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('Not found');
      return;
    }
    const headers = { 'Content-Type': TYPES[extname(name)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' };
    if (name.endsWith('.html')) headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers).end(body);
  });
  return new Promise((ok) => {
    server.listen(port, '127.0.0.1', () => {
      const address = server.address();
      ok({ url: `http://127.0.0.1:${address.port}`, close: () => new Promise((done) => server.close(done)) });
    });
  });
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [root, port] = process.argv.slice(2);
  if (!root) {
    console.error('usage: node e2e/serve.mjs <folder> [port]');
    process.exit(2);
  }
  const { url } = await serve(root, Number(port ?? 0));
  console.log(url);
}
