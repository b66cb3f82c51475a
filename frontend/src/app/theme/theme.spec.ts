import { TestBed } from '@angular/core/testing';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { BRIDGE_PRESENT } from '../core/demo.service';
import { HARDWARE_HINTS, UI_CLOCK, UI_LOCATION_SEARCH, UI_STORAGE, defaultHardwareHints, memoryStorage } from './tokens';
import { ThemeService, UI_PREFERENCES_KEY, isReducedMotion, readPreferences, tierFromHints } from './theme.service';

const root = () => document.documentElement;

function setup(options: { stored?: string; cores?: number; search?: string; demo?: boolean; storage?: unknown } = {}) {
  const storage = memoryStorage();
  if (options.stored !== undefined) storage.setItem(UI_PREFERENCES_KEY, options.stored);
  let now = 0;
  TestBed.configureTestingModule({
    providers: [
      { provide: UI_STORAGE, useValue: options.storage ?? storage },
      { provide: UI_CLOCK, useValue: () => now },
      { provide: HARDWARE_HINTS, useValue: { cores: options.cores ?? 16, platform: 'windows' } },
      { provide: UI_LOCATION_SEARCH, useValue: options.search ?? '' },
      { provide: BRIDGE_PRESENT, useValue: !options.demo },
    ],
  });
  return { theme: TestBed.inject(ThemeService), storage, at: (ms: number) => (now = ms) };
}

afterEach(() => {
  for (const name of ['data-theme', 'data-fx', 'data-reduce-motion']) root().removeAttribute(name);
});

describe('stored preferences', () => {
  it.each([
    [null, { theme: 'aurora', effects: 'auto', reduceMotion: false }],
    ['not json', { theme: 'aurora', effects: 'auto', reduceMotion: false }],
    ['[1]', { theme: 'aurora', effects: 'auto', reduceMotion: false }],
    ['{"theme":"neon","effects":"ultra","reduceMotion":"yes"}', { theme: 'aurora', effects: 'auto', reduceMotion: false }],
    ['{"effects":"eco"}', { theme: 'aurora', effects: 'eco', reduceMotion: false }],
    ['{"theme":"k7","effects":"max","reduceMotion":true}', { theme: 'k7', effects: 'max', reduceMotion: true }],
  ])('%s reads as %j', (text, prefs) => {
    expect(readPreferences(text)).toEqual(prefs);
  });

  it('writes every change as the whole record and sets the attributes', () => {
    const { theme, storage } = setup();
    theme.setTheme('console');
    theme.setReduceMotion(true);
    expect(JSON.parse(storage.getItem(UI_PREFERENCES_KEY)!)).toEqual({ theme: 'console', effects: 'auto', reduceMotion: true });
    expect(root().dataset['theme']).toBe('console');
    expect(root().hasAttribute('data-reduce-motion')).toBe(true);
    expect(isReducedMotion(document)).toBe(true);
    theme.setReduceMotion(false);
    expect(root().hasAttribute('data-reduce-motion')).toBe(false);
  });

  it('keeps a choice in force when it cannot be saved', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const storage = { getItem: () => null, setItem: () => { throw new Error('full'); } };
    const { theme } = setup({ storage });
    theme.setTheme('index');
    expect(theme.theme()).toBe('index');
    expect(warn).toHaveBeenCalledWith('Could not save the UI preferences:', expect.any(Error));
  });
});

describe('effects tier', () => {
  it.each([
    [16, 'linux', 'balanced'],
    [16, 'windows', 'max'],
    [6, 'linux', 'balanced'],
    [2, 'windows', 'eco'],
  ])('%s cores on %s start at %s', (cores, platform, tier) => {
    expect(tierFromHints({ cores, platform })).toBe(tier);
  });

  it('takes 4 cores when the web view reports none, and the user agent when the platform is unknown', () => {
    expect(defaultHardwareHints({ hardwareConcurrency: 0, userAgent: 'X11; Linux x86_64' })).toEqual({ cores: 4, platform: 'linux' });
    expect(defaultHardwareHints({ hardwareConcurrency: 8, userAgent: 'Macintosh' }).platform).toBe('unknown');
  });

  it('lowers the automatic tier at most once per 10 s', () => {
    const { theme, at } = setup({ cores: 16 });
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    expect(theme.effectiveTier()).toBe('max');
    at(1000);
    expect(theme.downgradeAuto()).toBe(true);
    at(4000);
    expect(theme.downgradeAuto()).toBe(false);
    expect(root().dataset['fx']).toBe('balanced');
    at(12_000);
    expect(theme.downgradeAuto()).toBe(true);
    at(30_000);
    expect(theme.downgradeAuto()).toBe(false);
    expect(theme.effectiveTier()).toBe('eco');
  });

  it('ignores downgrades while a tier is chosen; choosing auto again starts from the hints', () => {
    const { theme, at } = setup({ cores: 16 });
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    at(1000);
    theme.downgradeAuto();
    theme.setEffects('max');
    at(20_000);
    expect(theme.downgradeAuto()).toBe(false);
    theme.setEffects('auto');
    expect(theme.effectiveTier()).toBe('max');
    expect(theme.downgradeAuto()).toBe(true);
  });
});

describe('theme preview', () => {
  it.each([
    ['?demo&theme=matrix', true, 'matrix'],
    ['?theme=matrix', false, 'aurora'],
    ['?demo&theme=neon', true, 'aurora'],
  ])('%s (demo %s) shows %s without storing it', (search, demo, shown) => {
    const { theme, storage } = setup({ search, demo });
    expect(theme.theme()).toBe(shown);
    expect(root().dataset['theme']).toBe(shown);
    expect(storage.getItem(UI_PREFERENCES_KEY)).toBeNull();
  });

  it('ends when a theme is chosen', () => {
    const { theme } = setup({ search: '?demo&theme=matrix', demo: true });
    theme.setTheme('k7');
    expect(theme.theme()).toBe('k7');
  });
});
