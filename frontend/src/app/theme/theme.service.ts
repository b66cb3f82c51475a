import { DOCUMENT, DestroyRef, Injectable, computed, inject, signal } from '@angular/core';
import { DemoService } from '../core/demo.service';
import { HARDWARE_HINTS, UI_CLOCK, UI_LOCATION_SEARCH, UI_STORAGE, type HardwareHints } from './tokens';

export type ThemeId = 'aurora' | 'console' | 'k7' | 'on-air' | 'matrix' | 'playlist' | 'index';
export type EffectsOption = 'auto' | 'max' | 'balanced' | 'eco';
export type EffectsTier = Exclude<EffectsOption, 'auto'>;

export interface ThemeDescriptor {
  id: ThemeId;
  label: string;
  scheme: 'dark' | 'light';
  usesPeaks: boolean;
  usesSpectrum: boolean;
  layout: 'grid' | 'list' | 'index';
}

export interface UiPreferences {
  theme: ThemeId;
  effects: EffectsOption;
  reduceMotion: boolean;
}

export const DEFAULT_THEME: ThemeId = 'aurora';
export const UI_PREFERENCES_KEY = 'tessarindo.ui-preferences';

export const THEMES: readonly ThemeDescriptor[] = [
  { id: 'aurora', label: 'Aurora', scheme: 'dark', usesPeaks: true, usesSpectrum: false, layout: 'grid' },
  { id: 'console', label: 'Console', scheme: 'light', usesPeaks: false, usesSpectrum: false, layout: 'grid' },
  { id: 'k7', label: 'K7', scheme: 'dark', usesPeaks: false, usesSpectrum: false, layout: 'grid' },
  { id: 'on-air', label: 'On Air', scheme: 'light', usesPeaks: false, usesSpectrum: false, layout: 'grid' },
  { id: 'matrix', label: 'Matrix', scheme: 'dark', usesPeaks: true, usesSpectrum: true, layout: 'grid' },
  { id: 'playlist', label: 'Playlist', scheme: 'dark', usesPeaks: false, usesSpectrum: false, layout: 'list' },
  { id: 'index', label: 'Index', scheme: 'light', usesPeaks: false, usesSpectrum: false, layout: 'index' },
];
export const THEME_IDS: readonly ThemeId[] = THEMES.map((t) => t.id);
export const THEME_LABELS: Readonly<Record<ThemeId, string>> = Object.fromEntries(THEMES.map((t) => [t.id, t.label])) as Record<
  ThemeId,
  string
>;
export const EFFECTS_OPTIONS: readonly EffectsOption[] = ['auto', 'max', 'balanced', 'eco'];
export const EFFECTS_LABELS: Readonly<Record<EffectsOption, string>> = {
  auto: 'Auto',
  max: 'Max',
  balanced: 'Balanced',
  eco: 'Eco',
};
const TIER_ORDER: readonly EffectsTier[] = ['max', 'balanced', 'eco'];
const DOWNGRADE_SPACING_MS = 10_000;
const REDUCED_MOTION_QUERY = '(prefers-reduced-motion: reduce)';

const isThemeId = (v: unknown): v is ThemeId => THEME_IDS.includes(v as ThemeId);
const isEffects = (v: unknown): v is EffectsOption => EFFECTS_OPTIONS.includes(v as EffectsOption);

export function readPreferences(text: string | null): UiPreferences {
  const defaults: UiPreferences = { theme: DEFAULT_THEME, effects: 'auto', reduceMotion: false };
  if (text === null) return defaults;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return defaults;
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) return defaults;
  const r = value as Record<string, unknown>;
  return {
    theme: isThemeId(r['theme']) ? r['theme'] : DEFAULT_THEME,
    effects: isEffects(r['effects']) ? r['effects'] : 'auto',
    reduceMotion: typeof r['reduceMotion'] === 'boolean' ? r['reduceMotion'] : false,
  };
}

export function tierFromHints(hints: HardwareHints): EffectsTier {
  const tier: EffectsTier = hints.cores >= 8 ? 'max' : hints.cores >= 4 ? 'balanced' : 'eco';
  return hints.platform === 'linux' && tier === 'max' ? 'balanced' : tier;
}

/** True when the document asks for reduced motion (attribute or system setting). */
export function isReducedMotion(doc: Document): boolean {
  if (doc.documentElement.hasAttribute('data-reduce-motion')) return true;
  try {
    return doc.defaultView?.matchMedia(REDUCED_MOTION_QUERY).matches ?? false;
  } catch {
    return false;
  }
}

/** The theme, the visual effects tier and reduced motion, written onto the document element. */
@Injectable({ providedIn: 'root' })
export class ThemeService {
  private readonly storage = inject(UI_STORAGE);
  private readonly clock = inject(UI_CLOCK);
  private readonly hints = inject(HARDWARE_HINTS);
  private readonly document = inject(DOCUMENT);

  private readonly prefs = signal<UiPreferences>(this.load());
  private readonly previewTheme = signal<ThemeId | null>(null);
  private readonly autoTier = signal<EffectsTier>(tierFromHints(this.hints));
  private readonly systemReducedMotion = signal(false);
  private lastDowngrade: number | null = null;

  readonly theme = computed(() => this.previewTheme() ?? this.prefs().theme);
  readonly effects = computed(() => this.prefs().effects);
  readonly reduceMotion = computed(() => this.prefs().reduceMotion);
  readonly reducedMotion = computed(() => this.prefs().reduceMotion || this.systemReducedMotion());
  readonly effectiveTier = computed<EffectsTier>(() => {
    const effects = this.prefs().effects;
    return effects === 'auto' ? this.autoTier() : effects;
  });

  constructor() {
    if (inject(DemoService).isDemoMode) {
      const wanted = new URLSearchParams(inject(UI_LOCATION_SEARCH)).get('theme');
      if (isThemeId(wanted)) this.previewTheme.set(wanted);
    }
    this.followSystemMotion();
    this.apply();
  }

  setTheme(theme: ThemeId): void {
    this.previewTheme.set(null);
    this.update({ theme });
  }

  setEffects(effects: EffectsOption): void {
    const before = this.prefs().effects;
    if (effects === 'auto' && before !== 'auto') {
      this.autoTier.set(tierFromHints(this.hints));
      this.lastDowngrade = null;
    }
    this.update({ effects });
  }

  setReduceMotion(reduceMotion: boolean): void {
    this.update({ reduceMotion });
  }

  /** Lowers the automatic tier one step after dropped frames; false when nothing changed. */
  downgradeAuto(): boolean {
    if (this.prefs().effects !== 'auto') return false;
    const now = this.clock();
    if (this.lastDowngrade !== null && now - this.lastDowngrade < DOWNGRADE_SPACING_MS) return false;
    const current = this.autoTier();
    const next = TIER_ORDER[Math.min(TIER_ORDER.indexOf(current) + 1, TIER_ORDER.length - 1)]!;
    if (next === current) return false;
    this.autoTier.set(next);
    this.lastDowngrade = now;
    console.info(`Visual effects lowered to "${next}" after dropped frames`);
    this.apply();
    return true;
  }

  private load(): UiPreferences {
    try {
      return readPreferences(this.storage.getItem(UI_PREFERENCES_KEY));
    } catch {
      return readPreferences(null);
    }
  }

  private update(change: Partial<UiPreferences>): void {
    this.prefs.update((p) => ({ ...p, ...change }));
    this.apply();
    try {
      this.storage.setItem(UI_PREFERENCES_KEY, JSON.stringify(this.prefs()));
    } catch (error) {
      console.warn('Could not save the UI preferences:', error);
    }
  }

  private apply(): void {
    const root = this.document.documentElement;
    root.setAttribute('data-theme', this.theme());
    root.setAttribute('data-fx', this.effectiveTier());
    root.toggleAttribute('data-reduce-motion', this.prefs().reduceMotion);
  }

  private followSystemMotion(): void {
    let query: MediaQueryList | undefined;
    try {
      query = this.document.defaultView?.matchMedia(REDUCED_MOTION_QUERY);
    } catch {
      query = undefined;
    }
    if (!query) return;
    this.systemReducedMotion.set(query.matches);
    const onChange = (event: MediaQueryListEvent) => this.systemReducedMotion.set(event.matches);
    query.addEventListener('change', onChange);
    inject(DestroyRef).onDestroy(() => query.removeEventListener('change', onChange));
  }
}
