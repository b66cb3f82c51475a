import { Injectable, InjectionToken, inject } from '@angular/core';
import { BackendBridge } from '../core/bridge.service';

export const WAVEFORM_CACHE_SIZE = 300;
export const WAVEFORM_PARALLEL = 2;
export const WAVEFORM_MARGIN = '200px';

/** Builds the page's viewport observer; null where the page has none (replaceable in tests). */
export const VIEWPORT_OBSERVER = new InjectionToken<
  ((callback: IntersectionObserverCallback, options: IntersectionObserverInit) => IntersectionObserver) | null
>('VIEWPORT_OBSERVER', {
  providedIn: 'root',
  factory: () =>
    typeof IntersectionObserver === 'undefined' ? null : (callback, options) => new IntersectionObserver(callback, options),
});

/** Waveform peaks of sound files: two requests at a time, the last 300 kept. */
@Injectable({ providedIn: 'root' })
export class WaveformCache {
  private readonly bridge = inject(BackendBridge);
  private readonly makeObserver = inject(VIEWPORT_OBSERVER);
  private readonly entries = new Map<string, Uint8Array>();
  private readonly inFlight = new Map<string, Promise<Uint8Array>>();
  private readonly waiting: (() => void)[] = [];
  private running = 0;
  private observer: IntersectionObserver | null = null;
  private readonly watched = new Map<Element, () => void>();

  load(path: string, buckets: number): Promise<Uint8Array> {
    const key = `${buckets}:${path}`;
    const cached = this.entries.get(key);
    if (cached) {
      this.entries.delete(key);
      this.entries.set(key, cached);
      return Promise.resolve(cached);
    }
    const running = this.inFlight.get(key);
    if (running) return running;
    const request = this.fetch(key, path, buckets);
    this.inFlight.set(key, request);
    return request;
  }

  private async fetch(key: string, path: string, buckets: number): Promise<Uint8Array> {
    await this.turn();
    try {
      const peaks = await this.bridge.getWaveform(path, buckets);
      this.entries.set(key, peaks);
      while (this.entries.size > WAVEFORM_CACHE_SIZE) this.entries.delete(this.entries.keys().next().value!);
      return peaks;
    } catch (error) {
      console.error(`Failed to load the waveform of ${path}:`, error);
      return new Uint8Array(0);
    } finally {
      this.inFlight.delete(key);
      this.running--;
      this.waiting.shift()?.();
    }
  }

  private turn(): Promise<void> {
    if (this.running < WAVEFORM_PARALLEL) {
      this.running++;
      return Promise.resolve();
    }
    return new Promise((resolve) =>
      this.waiting.push(() => {
        this.running++;
        resolve();
      }),
    );
  }

  /** Calls back once when the element comes near the visible part of the page. */
  observe(element: Element, callback: () => void): () => void {
    if (!this.makeObserver) {
      let stopped = false;
      queueMicrotask(() => {
        if (!stopped) callback();
      });
      return () => (stopped = true);
    }
    this.observer ??= this.makeObserver(
      (items) => {
        for (const item of items) {
          if (!item.isIntersecting) continue;
          const run = this.watched.get(item.target);
          this.unwatch(item.target);
          run?.();
        }
      },
      { rootMargin: WAVEFORM_MARGIN },
    );
    this.watched.set(element, callback);
    this.observer.observe(element);
    return () => this.unwatch(element);
  }

  private unwatch(element: Element): void {
    if (!this.watched.delete(element)) return;
    this.observer?.unobserve(element);
  }
}

const W = 100;
const H = 30;
const MID = H / 2;

function num(value: number): string {
  const rounded = Math.round(value * 100) / 100;
  return Object.is(rounded, -0) ? '0' : String(rounded);
}

/** The SVG path of peaks: the upper edge as a line, or the shape mirrored around the middle. */
export function wavePath(peaks: ArrayLike<number> | null | undefined, variant: 'line' | 'area' = 'line'): string {
  if (!peaks || peaks.length === 0) return '';
  let levels = Array.from(peaks, (v) => (Number.isFinite(v) ? Math.min(255, Math.max(0, v)) / 255 : 0));
  if (levels.length === 1) levels = [levels[0]!, levels[0]!];
  const n = levels.length;
  const x = (i: number) => (i / (n - 1)) * W;
  const upper = levels.map((l, i) => `${num(x(i))},${num(MID - l * MID)}`);
  if (variant === 'line') return `M${upper.join(' L')}`;
  const lower = levels.map((l, i) => `${num(x(i))},${num(MID + l * MID)}`).reverse();
  return `M${upper.join(' L')} L${lower.join(' L')} Z`;
}
