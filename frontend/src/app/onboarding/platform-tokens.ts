import { InjectionToken } from '@angular/core';
import { osPlatform } from '../platform/platform';

/** Whether a navigator's platform text names an Apple system. */
export function isMacPlatform(nav: { userAgentData?: { platform?: string }; platform?: string } | undefined): boolean {
  const text = nav?.userAgentData?.platform || nav?.platform || '';
  return /mac|iphone|ipad|ipod/i.test(text);
}

export const IS_MAC_PLATFORM = new InjectionToken<boolean>('IS_MAC_PLATFORM', {
  providedIn: 'root',
  factory: () => isMacPlatform(typeof navigator === 'undefined' ? undefined : (navigator as never)),
});

export interface OnboardingStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export const ONBOARDING_STORAGE = new InjectionToken<OnboardingStorage>('ONBOARDING_STORAGE', {
  providedIn: 'root',
  factory: () => localStorage,
});

export const ONBOARDING_PLATFORM = new InjectionToken<() => Promise<string>>('ONBOARDING_PLATFORM', {
  providedIn: 'root',
  factory: () => osPlatform,
});

export const ONBOARDING_SEARCH = new InjectionToken<string>('ONBOARDING_SEARCH', {
  providedIn: 'root',
  factory: () => (typeof location === 'undefined' ? '' : location.search),
});
