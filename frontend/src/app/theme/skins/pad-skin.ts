import { Injectable, InjectionToken, computed, inject, signal, type Type } from '@angular/core';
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
  { providedIn: 'root', factory: () => ({}) },
);

/** Which skin and grid layout the current theme uses. */
@Injectable({ providedIn: 'root' })
export class PadSkins {
  private readonly theme = inject(ThemeService);
  private readonly loaders = inject(PAD_SKIN_LOADERS);
  private readonly loading = new Map<ThemeId, Promise<Type<unknown> | null>>();
  private readonly loaded = signal<Partial<Record<ThemeId, Type<unknown>>>>({});

  private readonly descriptor = computed(() => THEMES.find((t) => t.id === this.theme.theme()) ?? THEMES[0]!);
  readonly lazySkin = computed(() => this.loaded()[this.descriptor().id] ?? null);
  readonly usesPeaks = computed(() => this.descriptor().usesPeaks);
  readonly layout = computed(() => {
    const t = this.descriptor();
    // A theme whose skin is still loading keeps the grid.
    if (t.id !== 'aurora' && this.loaders[t.id] && !this.loaded()[t.id]) return 'grid';
    return t.layout;
  });

  ready(): Promise<unknown> {
    return this.load(this.descriptor().id);
  }

  async select(theme: ThemeId): Promise<void> {
    await this.load(theme);
    this.theme.setTheme(theme);
  }

  private load(theme: ThemeId): Promise<Type<unknown> | null> {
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
          console.error(`Failed to load the ${theme} pad skin:`, error);
          return null;
        },
      );
      this.loading.set(theme, running);
    }
    return running;
  }
}
