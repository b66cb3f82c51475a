import { DOCUMENT, DestroyRef, Injectable, InjectionToken, computed, effect, inject, signal, untracked, type Type } from '@angular/core';
import { BackendBridge } from '../../core/bridge.service';
import { THEMES, ThemeService, type ThemeId } from '../theme.service';

/** What a pad hands its skin. */
export interface PadSkinView {
  id: string;
  name: string;
  segments: { text: string; highlighted: boolean }[];
  originalName: string | null;
  duration: string;
  hotkey: string | null;
  emoji: string | null;
  imageUrl: string | null;
  hue: number;
  peaks: Uint8Array | null;
  drawWave: boolean;
  playing: boolean;
  previewing: boolean;
}

/** A skin that is driven on every frame of a playback. */
export interface DrivenSkin {
  frame?(progress: number, levels: unknown, frame: number): void;
  rest?(): void;
}

export const PAD_SKIN_LOADERS = new InjectionToken<Partial<Record<ThemeId, () => Promise<Type<unknown>>>>>(
  'PAD_SKIN_LOADERS',
  {
    providedIn: 'root',
    factory: () => ({
      console: () => import('./console/console-pad-skin.component').then((m) => m.ConsolePadSkinComponent),
      'on-air': () => import('./on-air/on-air-pad-skin.component').then((m) => m.OnAirPadSkinComponent),
      k7: () => import('./k7/k7-pad-skin.component').then((m) => m.K7PadSkinComponent),
      matrix: () => import('./matrix/matrix-pad-skin.component').then((m) => m.MatrixPadSkinComponent),
      playlist: () => import('./playlist/playlist-pad-skin.component').then((m) => m.PlaylistPadSkinComponent),
      index: () => import('./index/index-pad-skin.component').then((m) => m.IndexPadSkinComponent),
    }),
  },
);

/** Which skin and grid layout the current theme uses. */
@Injectable({ providedIn: 'root' })
export class PadSkins {
  private readonly theme = inject(ThemeService);
  private readonly loaders = inject(PAD_SKIN_LOADERS);
  private readonly loading = new Map<ThemeId, Promise<Type<unknown> | null>>();
  private readonly loaded = signal<Partial<Record<ThemeId, Type<unknown>>>>({});
  private readonly bridge = inject(BackendBridge);
  private readonly document = inject(DOCUMENT);
  private readonly documentVisible = signal(!this.document.hidden);
  private selection = 0;

  private readonly descriptor = computed(() => THEMES.find((t) => t.id === this.theme.theme()) ?? THEMES[0]!);
  readonly lazySkin = computed(() => this.loaded()[this.descriptor().id] ?? null);
  readonly usesPeaks = computed(() => this.descriptor().usesPeaks);
  readonly layout = computed(() => {
    const t = this.descriptor();
    // A theme whose skin is not loaded (yet, or at all) keeps the grid.
    if (t.id !== 'aurora' && !this.loaded()[t.id]) return 'grid';
    return t.layout;
  });

  readonly wantsSpectrum = computed(
    () =>
      this.descriptor().usesSpectrum && this.lazySkin() !== null && !this.theme.reducedMotion() && this.documentVisible(),
  );

  constructor() {
    const onVisibility = () => this.documentVisible.set(!this.document.hidden);
    this.document.addEventListener('visibilitychange', onVisibility);
    inject(DestroyRef).onDestroy(() => {
      this.document.removeEventListener('visibilitychange', onVisibility);
      this.switchSpectrum(false);
    });
    effect(() => {
      const on = this.wantsSpectrum();
      untracked(() => this.switchSpectrum(on));
    });
  }

  private switchSpectrum(on: boolean): void {
    this.bridge.setSpectrumEnabled(on).catch((error) => console.warn('Could not switch the sounds spectrum:', error));
  }

  ready(): Promise<unknown> {
    return this.load(this.descriptor().id);
  }

  async select(theme: ThemeId): Promise<void> {
    const mine = ++this.selection;
    await this.load(theme);
    if (mine === this.selection) this.theme.setTheme(theme);
  }

  load(theme: ThemeId): Promise<Type<unknown> | null> {
    const loader = this.loaders[theme];
    if (!loader) return Promise.resolve(null);
    let running = this.loading.get(theme);
    if (!running) {
      running = loader().then(
        (component) => {
          this.loaded.set({ ...this.loaded(), [theme]: component });
          return component;
        },
        (error) => {
          this.loading.delete(theme);
          console.warn(`Could not load the ${theme} pad skin:`, error);
          return null;
        },
      );
      this.loading.set(theme, running);
    }
    return running;
  }
}
