import { InjectionToken } from '@angular/core';
import { platformName } from '../platform/platform';

/** Replaceable page facilities used by the look and by demo mode. */

export interface UiStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function memoryStorage(): UiStorage {
  const map = new Map<string, string>();
  return {
    getItem: (key) => map.get(key) ?? null,
    setItem: (key, value) => void map.set(key, value),
  };
}

export const UI_STORAGE = new InjectionToken<UiStorage>('UI_STORAGE', {
  providedIn: 'root',
  factory: () => {
    try {
      const storage = window.localStorage;
      storage.getItem('tessarindo.ui-preferences');
      return storage;
    } catch (error) {
      console.warn('localStorage is not available, using memory:', error);
      return memoryStorage();
    }
  },
});

/** Milliseconds on a monotonic clock. */
export const UI_CLOCK = new InjectionToken<() => number>('UI_CLOCK', {
  providedIn: 'root',
  factory: () => () => performance.now(),
});

export const UI_LOCATION_SEARCH = new InjectionToken<string>('UI_LOCATION_SEARCH', {
  providedIn: 'root',
  factory: () => (typeof location === 'undefined' ? '' : location.search),
});

export interface HardwareHints {
  cores: number;
  platform: string;
}

export function defaultHardwareHints(nav: Pick<Navigator, 'hardwareConcurrency' | 'userAgent'> = navigator): HardwareHints {
  let platform: string;
  try {
    platform = platformName();
  } catch {
    platform = nav.userAgent.includes('Linux') ? 'linux' : 'unknown';
  }
  return { cores: nav.hardwareConcurrency || 4, platform };
}

export const HARDWARE_HINTS = new InjectionToken<HardwareHints>('HARDWARE_HINTS', {
  providedIn: 'root',
  factory: () => defaultHardwareHints(),
});
