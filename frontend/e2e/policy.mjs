// The production content security policy of the packed page, with the hashes of its scripts.
import { createHash } from 'node:crypto';

const DIRECTIVES = [
  ['default-src', "'self'"],
  ['script-src', "'self'"],
  ['style-src', "'self' 'unsafe-inline'"],
  ['img-src', "'self' asset: http://asset.localhost https: http: data: blob:"],
  ['media-src', "'self' asset: http://asset.localhost blob:"],
  ['font-src', "'self' data:"],
  ['connect-src', "'self' ipc: http://ipc.localhost asset: http://asset.localhost https://*.ingest.sentry.io https://*.ingest.us.sentry.io"],
  ['object-src', "'none'"],
  ['base-uri', "'self'"],
  ['form-action', "'none'"],
  ['frame-ancestors', "'none'"],
];

/** scripts: the bytes of every packed script. */
export function productionPolicy(scripts = []) {
  const hashes = scripts.map((bytes) => `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`);
  return DIRECTIVES.map(([name, sources]) =>
    name === 'script-src' && hashes.length ? `${name} ${sources} ${hashes.join(' ')}` : `${name} ${sources}`,
  ).join('; ');
}
