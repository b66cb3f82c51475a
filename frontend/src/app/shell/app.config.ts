import {
  ApplicationConfig,
  inject,
  provideAppInitializer,
  provideBrowserGlobalErrorListeners,
  provideZonelessChangeDetection,
} from '@angular/core';
import { provideRouter, withDisabledInitialNavigation } from '@angular/router';
import { provideLibrary } from '../library/library.providers';
import { DIAGNOSTICS_PROVIDERS, startDiagnostics } from '../diagnostics/diagnostics';
import { AccountDialogComponent, DangerZoneDialogComponent } from '../account/account-dialogs.component';
import { WEB_IMPORT_LOADER } from '../library/web-import-host';
import { ONBOARDING_COMPONENT_LOADER, OnboardingService } from '../onboarding/onboarding.service';
import { SyncDialogComponent } from '../sync/sync-settings.component';
import { ThemeService } from '../theme/theme.service';
import { ONBOARDING_HOST, ONBOARDING_LOADER, SHELL_DIALOG_COMPONENTS, SHELL_HOOKS } from './shell-hooks';

export const SKIN_WAIT_MS = 1500;

/** Resolves when the promise settles or the time is up, whichever comes first; never rejects. */
export function settleWithin(promise: Promise<unknown> | undefined, ms: number): Promise<void> {
  if (!promise) return Promise.resolve();
  return new Promise<void>((resolve) => {
    const timer = setTimeout(resolve, ms);
    const done = () => {
      clearTimeout(timer);
      resolve();
    };
    promise.then(done, done);
  });
}

export const appConfig: ApplicationConfig = {
  providers: [
    provideBrowserGlobalErrorListeners(),
    provideZonelessChangeDetection(),
    // No routes: the window opens the page as /index.html, which must not count as a navigation.
    provideRouter([], withDisabledInitialNavigation()),
    ...DIAGNOSTICS_PROVIDERS,
    { provide: ONBOARDING_HOST, useExisting: OnboardingService },
    { provide: ONBOARDING_LOADER, useFactory: () => inject(ONBOARDING_COMPONENT_LOADER) },
    {
      provide: SHELL_DIALOG_COMPONENTS,
      useValue: { account: AccountDialogComponent, sync: SyncDialogComponent, danger: DangerZoneDialogComponent },
    },
    {
      provide: WEB_IMPORT_LOADER,
      useValue: () => import('../web-import/web-import-dialog.component').then((m) => m.WebImportDialogComponent),
    },
    provideAppInitializer(() => startDiagnostics()),
    ...provideLibrary(),
    provideAppInitializer(() => {
      // The theme attributes go onto the document before the first screen is drawn.
      inject(ThemeService);
      const hooks = inject(SHELL_HOOKS);
      let ready: Promise<unknown> | undefined;
      try {
        ready = hooks.skinReady?.();
      } catch {
        ready = undefined;
      }
      return settleWithin(ready, SKIN_WAIT_MS);
    }),
  ],
};
