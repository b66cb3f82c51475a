import { InjectionToken, type Signal, type Type } from '@angular/core';

/** Start-up steps of the root that other areas of the page fill in; each is optional. */
export interface ShellHooks {
  /** Waits for the library's pending saves and image deletions. */
  whenSaved?: () => Promise<unknown>;
  /** Resolves once the pad skin of the current theme is loaded (or failed). */
  skinReady?: () => Promise<unknown>;
}

export const SHELL_HOOKS = new InjectionToken<ShellHooks>('SHELL_HOOKS', {
  providedIn: 'root',
  factory: () => ({}),
});

/** What the root needs of the onboarding. */
export interface OnboardingHost {
  /** Set while the onboarding is to be shown. */
  readonly mode: Signal<unknown>;
  init(): Promise<unknown>;
  /** Opens the full tour again (from the command palette). */
  openTour(): void;
  /** Tells the onboarding it cannot be shown (which closes it). */
  markUnavailable(): void;
}

export const ONBOARDING_HOST = new InjectionToken<OnboardingHost | null>('ONBOARDING_HOST', {
  providedIn: 'root',
  factory: () => null,
});

export const ONBOARDING_LOADER = new InjectionToken<() => Promise<Type<unknown>>>('ONBOARDING_LOADER', {
  providedIn: 'root',
  factory: () => () => Promise.reject(new Error('The onboarding is not part of this build')),
});

/** The components of the shell dialogs, by kind. */
export interface ShellDialogComponents {
  account?: Type<unknown>;
  sync?: Type<unknown>;
  danger?: Type<unknown>;
}

export const SHELL_DIALOG_COMPONENTS = new InjectionToken<ShellDialogComponents>('SHELL_DIALOG_COMPONENTS', {
  providedIn: 'root',
  factory: () => ({}),
});
