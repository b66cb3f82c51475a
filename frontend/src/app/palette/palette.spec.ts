import { TestBed } from '@angular/core/testing';
import { describe, expect, it, vi } from 'vitest';
import { FakeBackend, deferred, libraryProviders } from '../library/fake-backend';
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
import { SettingsList } from './settings-list';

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

describe('settings rows', () => {
  function setup() {
    const fake = new FakeBackend();
    TestBed.configureTestingModule({ providers: [...libraryProviders(fake), SettingsList] });
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    return { fake, settings: TestBed.inject(SettingsList) };
  }
  const rowOf = (settings: SettingsList, key: string) => settings.rows().find((r) => r.key === key)!;

  it('a guarded toggle pressed again while its change runs sends one change and is disabled meanwhile', async () => {
    const { fake, settings } = setup();
    const gate = deferred<unknown>();
    fake.answers['set_global_hotkeys_enabled'] = () => gate.promise;
    const row = rowOf(settings, 'setting:global-hotkeys');
    const first = row.toggle!();
    expect(await row.toggle!()).toBe(false);
    expect(rowOf(settings, 'setting:global-hotkeys').disabled).toBe(true);
    gate.resolve(null);
    expect(await first).toBe(true);
    expect(fake.named('set_global_hotkeys_enabled')).toHaveLength(1);
    expect(rowOf(settings, 'setting:global-hotkeys').disabled).toBe(false);
  });

  it('a failed guarded toggle answers false', async () => {
    const { fake, settings } = setup();
    fake.answers['set_debug_mode'] = () => new Error('no back end');
    expect(await rowOf(settings, 'setting:debug').toggle!()).toBe(false);
    expect(console.error).toHaveBeenCalledWith('Failed to toggle debug mode:', expect.any(Error));
  });

  it('signed out, cloud sync is disabled and does nothing; the sign-in rows are offered', async () => {
    const { fake, settings } = setup();
    const sync = rowOf(settings, 'setting:sync');
    expect([sync.disabled, sync.checked, sync.subtitle]).toEqual([true, false, 'Sign in to sync your sounds across your computers.']);
    expect(await sync.toggle!()).toBe(false);
    expect(fake.named('sync_set_enabled')).toHaveLength(0);
    expect(settings.rows().filter((r) => r.key.startsWith('setting:sign-in-')).map((r) => r.label)).toEqual([
      'Sign in with Google',
      'Sign in with Discord',
    ]);
  });
});
