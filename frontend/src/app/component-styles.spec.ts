import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

// vitest runs from the front end's folder.
const APP = join(process.cwd(), 'src', 'app') + '/';

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sources(path);
    return entry.name.endsWith('.ts') && !entry.name.endsWith('.spec.ts') ? [path] : [];
  });
}

/** The `styles:` expressions (other than inline literals) that a file gives more than once. */
function repeatedStyles(text: string): string[] {
  const seen = new Map<string, number>();
  for (const match of text.matchAll(/^\s*styles:\s*([^`\s][^`\n]*?),?\s*$/gm)) {
    seen.set(match[1], (seen.get(match[1]) ?? 0) + 1);
  }
  return [...seen].filter(([, n]) => n > 1).map(([expr]) => expr);
}

describe('component styles', () => {
  // The builder caches inline styles by text and file; two components of one file bundling the same
  // text at once leave a bundle open, and the production build then never exits.
  it('finds a stylesheet shared as is by two components of a file', () => {
    expect(repeatedStyles("  styles: SHARED,\n  x\n  styles: SHARED,\n  styles: SHARED + 'b',\n")).toEqual(['SHARED']);
    expect(repeatedStyles("  styles: SHARED,\n  styles: SHARED + '/* b */',\n  styles: `a`,\n  styles: `a`,\n")).toEqual([]);
  });

  it('gives no two components of a file the same stylesheet text', () => {
    const faults = sources(APP).flatMap((file) =>
      repeatedStyles(readFileSync(file, 'utf8')).map((expr) => `${file.slice(APP.length)}: ${expr}`),
    );
    expect(faults).toEqual([]);
  });
});
