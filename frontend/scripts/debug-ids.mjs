// Gives every script of a production build its debug id, so that crash reports can be matched to the
// build's source maps: a first line that records the id in the page's map of debug ids, and a last line
// "//# debugId=<id>". The source maps get the same id and move out of the packed folder, to "sourcemaps"
// beside it (they are kept with the build, never shipped).
//   node scripts/debug-ids.mjs <build folder>
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { pathToFileURL } from 'node:url';

const MARK = '_sentryDebugIds';

/** A UUID (version 4 layout) made from the script's bytes: the same build gives the same id. */
export function debugId(bytes) {
  const h = createHash('sha256').update(bytes).digest();
  h[6] = (h[6] & 0x0f) | 0x40;
  h[8] = (h[8] & 0x3f) | 0x80;
  const x = h.subarray(0, 16).toString('hex');
  return `${x.slice(0, 8)}-${x.slice(8, 12)}-${x.slice(12, 16)}-${x.slice(16, 20)}-${x.slice(20)}`;
}

export function snippet(id) {
  return (
    `;!function(){try{var e="undefined"!=typeof globalThis?globalThis:self,n=(new e.Error).stack;` +
    `n&&(e.${MARK}=e.${MARK}||{},e.${MARK}[n]="${id}",e._sentryDebugIdIdentifier="sentry-dbid-${id}")}catch(e){}}();`
  );
}

function scripts(folder) {
  const out = [];
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) out.push(...scripts(path));
    else if (/\.m?js$/.test(entry.name)) out.push(path);
  }
  return out;
}

export function addDebugIds(folder) {
  const maps = join(dirname(folder), 'sourcemaps');
  rmSync(maps, { recursive: true, force: true });
  const done = [];
  for (const file of scripts(folder)) {
    let text = readFileSync(file, 'utf8');
    if (/\/\/# debugId=[0-9a-f-]{36}\s*$/.test(text)) continue;
    // The name of the source map is not left in the script.
    text = text.replace(/\n?\/\/# sourceMappingURL=\S+\s*$/, '');
    const id = debugId(text);
    writeFileSync(file, `${snippet(id)}\n${text}\n//# debugId=${id}\n`);
    const mapFile = `${file}.map`;
    if (existsSync(mapFile)) {
      const map = JSON.parse(readFileSync(mapFile, 'utf8'));
      // One line more at the top.
      map.mappings = `;${map.mappings}`;
      map.debugId = id;
      const to = join(maps, `${relative(folder, file)}.map`);
      mkdirSync(dirname(to), { recursive: true });
      writeFileSync(to, JSON.stringify(map));
      rmSync(mapFile);
    }
    done.push({ file: relative(folder, file), id });
  }
  return done;
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const folder = process.argv[2];
  if (!folder || !existsSync(folder)) {
    console.error('debug-ids: give the build folder');
    process.exit(2);
  }
  const done = addDebugIds(folder);
  console.log(`debug-ids: ${done.length} scripts`);
}
