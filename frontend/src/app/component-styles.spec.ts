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

/** Selectors of inline component styles that start from the document element, which scoping never matches. */
function rootSelectors(text: string): string[] {
  return [...text.matchAll(/styles:\s*`([^`]*)`/g)].flatMap((m) => [...m[1].matchAll(/[^{}]*(?::root|\bhtml\b)[^{}]*\{/g)].map((s) => s[0].trim()));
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

  // Scoping adds the component's attribute to every part of a selector, `:root` included, so a rule
  // keyed on the document's attributes has to use :host-context() to apply at all.
  it('finds selectors that start from the document element', () => {
    expect(rootSelectors('  styles: `\n    :root[data-fx="eco"] .dot { a: b; }\n    .x { c: d; }\n    :host-context([data-fx="eco"]) .y { e: f; }`,')).toEqual([
      ':root[data-fx="eco"] .dot {',
    ]);
  });

  it('keys no component style on the document element', () => {
    const faults = sources(APP).flatMap((file) => rootSelectors(readFileSync(file, 'utf8')).map((sel) => `${file.slice(APP.length)}: ${sel}`));
    expect(faults).toEqual([]);
  });
});
