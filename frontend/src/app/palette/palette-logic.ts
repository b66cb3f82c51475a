/** Pure pieces of the command palette: runs, ids, the palette keys and the settings search. */

export interface Run {
  text: string;
  match: boolean;
}

export type SettingControl = 'toggle' | 'choice' | 'open' | 'link';

export interface SettingOption {
  value: string;
  label: string;
}

export interface SettingRow {
  key: string;
  group: string;
  icon: string;
  label: string;
  subtitle: string;
  keywords: string;
  control: SettingControl;
  checked?: boolean;
  disabled?: boolean;
  opensDialog?: boolean;
  danger?: boolean;
  value?: string;
  options?: readonly SettingOption[];
  look?: 'cards' | 'segments';
  toggle?: () => Promise<boolean>;
  select?: (value: string) => unknown;
  run?: () => unknown;
}

export interface Matcher {
  match(query: string, text: string): { score: number; matchedIndices: number[] } | null;
}

/** Splits a text into runs of matched and unmatched letters. */
export function runsOf(text: string, matched: readonly number[] = []): Run[] {
  const set = new Set(matched);
  const runs: Run[] = [];
  [...text].forEach((ch, i) => {
    const match = set.has(i);
    const last = runs[runs.length - 1];
    if (last && last.match === match) last.text += ch;
    else runs.push({ text: ch, match });
  });
  return runs;
}

/** A key made safe for an element id: other characters than letters, digits and "-" become _hex_. */
export function idSafe(key: string): string {
  return [...key].map((ch) => (/[A-Za-z0-9-]/.test(ch) ? ch : `_${ch.codePointAt(0)!.toString(16)}_`)).join('');
}

export function optionId(prefix: string, key: string): string {
  return `${prefix}-option-${idSafe(key)}`;
}

export function groupId(prefix: string, group: string): string {
  return `${prefix}-group-${group.toLowerCase().replace(/[^a-z0-9]+/g, '-')}`;
}

interface KeyLike {
  key: string;
  code?: string;
  ctrlKey?: boolean;
  metaKey?: boolean;
  altKey?: boolean;
}

function isLetter(event: KeyLike, letter: string): boolean {
  const text = event.key ?? '';
  if (text.toLowerCase() === letter) return true;
  return event.code === `Key${letter.toUpperCase()}` && !/^[A-Za-z]$/.test(text);
}

function isComma(event: KeyLike): boolean {
  if (event.key === ',') return true;
  return event.code === 'Comma' && !/^[\x20-\x7e]$/.test(event.key ?? '');
}

export type PaletteKey = 'k' | 'f' | 'comma' | 'slash' | null;

/** Which palette key an event is, if any. */
export function paletteKey(event: KeyLike): PaletteKey {
  const mod = (event.ctrlKey || event.metaKey) && !event.altKey;
  if (mod) {
    if (isLetter(event, 'k')) return 'k';
    if (isLetter(event, 'f')) return 'f';
    if (isComma(event)) return 'comma';
    return null;
  }
  if (event.key === '/' && !event.ctrlKey && !event.metaKey && !event.altKey) return 'slash';
  return null;
}

export function isPaletteKey(event: KeyLike): boolean {
  return paletteKey(event) !== null;
}

export interface ShownSetting {
  row: SettingRow;
  runs: Run[];
}

/** The settings rows for a query: fuzzy label matches first by score, then keyword matches, regrouped. */
export function settingsFor(rows: readonly SettingRow[], query: string, matcher: Matcher): ShownSetting[] {
  const q = query.trim();
  if (!q) return rows.map((row) => ({ row, runs: runsOf(row.label) }));
  const lower = q.toLowerCase();
  const scored: { row: SettingRow; runs: Run[]; score: number }[] = [];
  const others: ShownSetting[] = [];
  for (const row of rows) {
    const m = matcher.match(q, row.label);
    if (m) scored.push({ row, runs: runsOf(row.label, m.matchedIndices), score: m.score });
    else if (`${row.keywords} ${row.group}`.toLowerCase().includes(lower)) others.push({ row, runs: runsOf(row.label) });
  }
  scored.sort((a, b) => b.score - a.score);
  const ordered: ShownSetting[] = [...scored.map(({ row, runs }) => ({ row, runs })), ...others];
  const groups: string[] = [];
  for (const s of ordered) if (!groups.includes(s.row.group)) groups.push(s.row.group);
  return groups.flatMap((g) => ordered.filter((s) => s.row.group === g));
}

export interface PaletteAction {
  id: string;
  label: string;
  keywords: readonly string[];
  keepsOpen: boolean;
  run: () => unknown;
}

export function actionsFor(actions: readonly PaletteAction[], query: string): PaletteAction[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...actions];
  return actions.filter((a) => a.label.toLowerCase().includes(q) || a.keywords.some((k) => k.includes(q)));
}

/** Steps a choice row by one option, wrapping around. */
export function stepChoice(row: SettingRow, by: 1 | -1): SettingOption | null {
  const options = row.options ?? [];
  if (options.length === 0) return null;
  const at = options.findIndex((o) => o.value === row.value);
  return options[(at + by + options.length) % options.length] ?? null;
}

export type EntryKind = 'none' | 'action' | 'sound' | 'toggle' | 'choice' | 'open';

export function footerHint(kind: EntryKind, apple: boolean, settingsEmpty: boolean): string {
  let hint: string;
  switch (kind) {
    case 'sound':
      hint = `↑↓ navigate · ↵ play · ⇧↵ preview · ${apple ? '⌘' : 'Ctrl '}↵ edit · Esc close`;
      break;
    case 'toggle':
      hint = '↑↓ navigate · ↵ or Space toggle · Esc close';
      break;
    case 'choice':
      hint = '↑↓ navigate · ←→ or Space change · Esc close';
      break;
    case 'open':
      hint = '↑↓ navigate · ↵ open · Esc close';
      break;
    default:
      hint = '↑↓ navigate · ↵ play · ⇧↵ preview · Esc close';
  }
  return settingsEmpty ? `${hint} · ⌫ all commands` : hint;
}
