import { describe, expect, it } from 'vitest';
import { FuzzySearchService } from '../library/fuzzy-search.service';
import {
  actionsFor,
  footerHint,
  optionId,
  paletteKey,
  runsOf,
  settingsFor,
  stepChoice,
  type PaletteAction,
  type SettingRow,
} from './palette-logic';

const fuzzy = new FuzzySearchService();
const row = (key: string, group: string, label: string, keywords = ''): SettingRow => ({
  key,
  group,
  icon: '',
  label,
  subtitle: '',
  keywords,
  control: 'open',
});

describe('palette ids and runs', () => {
  it('escapes an entry key into an option id', () => {
    expect(optionId('tsn-palette-0', 'sound:a b')).toBe('tsn-palette-0-option-sound_3a_a_20_b');
  });

  it('joins neighbouring letters with the same match flag', () => {
    expect(runsOf('Boom', [0, 1])).toEqual([
      { text: 'Bo', match: true },
      { text: 'om', match: false },
    ]);
  });
});

describe('palette keys', () => {
  it.each([
    [{ key: 'k', ctrlKey: true }, 'k'],
    [{ key: 'л', code: 'KeyK', ctrlKey: true }, 'k'],
    [{ key: 'K', code: 'KeyK', metaKey: true }, 'k'],
    [{ key: 'k', ctrlKey: true, altKey: true }, null],
    [{ key: ',', ctrlKey: true }, 'comma'],
    [{ key: 'б', code: 'Comma', ctrlKey: true }, 'comma'],
    [{ key: ';', code: 'Comma', ctrlKey: true }, null],
    [{ key: 'f', metaKey: true }, 'f'],
    [{ key: '/' }, 'slash'],
    [{ key: '/', ctrlKey: true }, null],
    [{ key: 'k' }, null],
  ])('%j is %j', (event, key) => {
    expect(paletteKey(event)).toBe(key);
  });
});

describe('palette search', () => {
  const actions: PaletteAction[] = [
    { id: 'import-files', label: 'Import files…', keywords: [], keepsOpen: false, run: () => undefined },
    { id: 'import-web', label: 'Import from the web…', keywords: ['youtube', 'link'], keepsOpen: false, run: () => undefined },
    { id: 'stop-all', label: 'Stop all sounds', keywords: [], keepsOpen: false, run: () => undefined },
  ];

  it('finds a command by its label or a keyword, and all of them without a query', () => {
    expect(actionsFor(actions, 'youtube').map((a) => a.id)).toEqual(['import-web']);
    expect(actionsFor(actions, 'WEB').map((a) => a.id)).toEqual(['import-web']);
    expect(actionsFor(actions, '')).toHaveLength(3);
  });

  it('puts label matches first by score, then keyword or group matches, then regroups', () => {
    const rows = [
      row('setting:theme', 'Appearance', 'Theme', 'skin look'),
      row('setting:sync', 'Account', 'Cloud sync', 'backup web'),
      row('setting:debug', 'Advanced', 'Debug Mode', 'logs'),
      row('setting:effects', 'Appearance', 'Visual effects', 'web fx'),
    ];
    const shown = settingsFor(rows, 'web', fuzzy).map((s) => s.row.key);
    expect(shown).toEqual(['setting:sync', 'setting:effects']);
    expect(settingsFor(rows, 'appearance', fuzzy).map((s) => s.row.key)).toEqual(['setting:theme', 'setting:effects']);
    const theme = settingsFor(rows, 'them', fuzzy)[0]!;
    expect(theme.runs[0]).toEqual({ text: 'Them', match: true });
  });

  it('steps a choice row around its ends', () => {
    const effects: SettingRow = {
      ...row('setting:effects', 'Appearance', 'Visual effects'),
      control: 'choice',
      value: 'eco',
      options: ['auto', 'max', 'balanced', 'eco'].map((v) => ({ value: v, label: v })),
    };
    expect(stepChoice(effects, 1)?.value).toBe('auto');
    expect(stepChoice({ ...effects, value: 'auto' }, -1)?.value).toBe('eco');
  });

  it('adds the way back to all commands in the empty settings scope', () => {
    expect(footerHint('sound', true, false)).toBe('↑↓ navigate · ↵ play · ⇧↵ preview · ⌘↵ edit · Esc close');
    expect(footerHint('toggle', false, true)).toBe('↑↓ navigate · ↵ or Space toggle · Esc close · ⌫ all commands');
  });
});
