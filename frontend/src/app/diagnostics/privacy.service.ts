import { Injectable, computed, inject, signal } from '@angular/core';
import { BRIDGE_CHANNEL } from '../core/bridge.service';
import { DemoService } from '../core/demo.service';
import { ToastService } from '../core/toast.service';
import { openUrl } from '../platform/platform';
import { reportFlags } from './report-gate';

export interface PrivacyChoices {
  error_reports: boolean | null;
  welcome_version: number;
  onboarding_version: number;
}

export const WELCOME_VERSION = 1;
export const ONBOARDING_VERSION = 1;
/** The maker's web site, where the legal pages live. */
export const LEGAL_SITE = 'https://tessarindo.app';
export const TERMS_URL = `${LEGAL_SITE}/legal/terms/`;
export const PRIVACY_URL = `${LEGAL_SITE}/legal/privacy/`;
/** Shown in place of the error-report choice when the build has no report endpoint. */
export const REPORTS_UNAVAILABLE_TEXT = 'Error reports are not available in this build: nothing is sent.';

/** The user's privacy choices: error reports, and whether the welcome and the onboarding were done. */
@Injectable({ providedIn: 'root' })
export class PrivacyService {
  private readonly channel = inject(BRIDGE_CHANNEL);
  private readonly demo = inject(DemoService).isDemoMode;
  private readonly toasts = inject(ToastService);
  private readonly completedThisRun = signal(false);
  readonly choices = signal<PrivacyChoices | null>(null);

  /** Whether this build has a crash-report endpoint: false when it has none, null until known. */
  readonly reportsAvailable = signal<boolean | null>(null);

  readonly errorReports = computed(() => this.choices()?.error_reports ?? null);
  readonly welcomeVisible = computed(() => {
    const c = this.choices();
    return c !== null && c.welcome_version < WELCOME_VERSION;
  });
  readonly onboardingDone = computed(() => {
    const c = this.choices();
    return this.completedThisRun() || (c !== null && c.onboarding_version >= ONBOARDING_VERSION);
  });

  async load(): Promise<void> {
    if (this.demo) return;
    const endpoint = this.channel.invoke<string>('get_sentry_dsn').then(
      (dsn) => typeof dsn === 'string' && this.reportsAvailable.set(dsn.trim() !== ''),
      () => undefined,
    );
    try {
      const raw = (await this.channel.invoke<Partial<PrivacyChoices>>('get_privacy_choices')) ?? {};
      this.choices.set({
        error_reports: typeof raw.error_reports === 'boolean' ? raw.error_reports : null,
        welcome_version: Number(raw.welcome_version) || 0,
        onboarding_version: Number(raw.onboarding_version) || 0,
      });
    } catch (error) {
      console.error('Failed to read the privacy choices:', error);
    }
    await endpoint;
  }

  private patch(changes: Partial<PrivacyChoices>): void {
    const c = this.choices() ?? { error_reports: null, welcome_version: 0, onboarding_version: 0 };
    this.choices.set({ ...c, ...changes });
  }

  async setErrorReports(enabled: boolean): Promise<boolean> {
    try {
      if (!this.demo) await this.channel.invoke('set_error_reports', { enabled });
    } catch (error) {
      console.error('Failed to save the error report choice:', error);
      this.toasts.show({ tone: 'error', message: 'Could not save your choice about error reports.', duration: 8000 });
      return false;
    }
    reportFlags.errorReports = enabled;
    this.patch({ error_reports: enabled });
    return true;
  }

  async acknowledgeWelcome(): Promise<void> {
    try {
      if (!this.demo) await this.channel.invoke('acknowledge_welcome', { version: WELCOME_VERSION });
    } catch (error) {
      console.error('Failed to save that the welcome dialog was seen:', error);
    }
    this.patch({ welcome_version: WELCOME_VERSION });
  }

  async completeOnboarding(): Promise<void> {
    try {
      if (!this.demo) await this.channel.invoke('complete_onboarding', { version: ONBOARDING_VERSION });
    } catch (error) {
      console.error('Failed to save that the onboarding was completed:', error);
    }
    this.completedThisRun.set(true);
    this.patch({ onboarding_version: ONBOARDING_VERSION });
  }

  async openTerms(): Promise<void> {
    await openUrl(TERMS_URL).catch((error) => console.error('Failed to open the terms:', error));
  }

  async openPrivacyPolicy(): Promise<void> {
    await openUrl(PRIVACY_URL).catch((error) => console.error('Failed to open the privacy policy:', error));
  }
}
