import { Injectable, InjectionToken, computed, inject, signal, type Type } from '@angular/core';
import { DemoService } from '../core/demo.service';
import { ToastService } from '../core/toast.service';
import { DebugConsoleService } from '../diagnostics/debug-console.service';
import { PrivacyService } from '../diagnostics/privacy.service';
import { SoundboardService } from '../library/soundboard.service';
import type { OnboardingHost } from '../shell/shell-hooks';
import { IS_MAC_PLATFORM, ONBOARDING_PLATFORM, ONBOARDING_SEARCH, ONBOARDING_STORAGE } from './platform-tokens';
import { SetupWizard, cableInstallable } from './setup-wizard';

export type OnboardingMode = 'full' | 'privacy' | 'cable';
export type OnboardingStep = 'hello' | 'cable' | 'style' | 'first' | 'privacy';
export const MODE_STEPS: Record<OnboardingMode, readonly OnboardingStep[]> = {
  full: ['hello', 'cable', 'style', 'first'],
  privacy: ['privacy'],
  cable: ['cable'],
};
export const CHOICE_STEPS: readonly OnboardingStep[] = ['first', 'privacy'];
export const RESUME_KEY = 'tsn.onboarding.resume';
export const RESUME_AFTER_CABLE = 'after-cable';

export const ONBOARDING_COMPONENT_LOADER = new InjectionToken<() => Promise<Type<unknown>>>('ONBOARDING_COMPONENT_LOADER', {
  providedIn: 'root',
  factory: () => () => import('./onboarding.component').then((m) => m.OnboardingComponent),
});

export function decideMode(facts: {
  onboardingDone: boolean;
  welcomeDone: boolean;
  /** Tessarindo can install the cable on this platform. */
  installable: boolean;
  cableInstalled: boolean | null;
  cableSkipped: boolean;
}): OnboardingMode | null {
  if (!facts.onboardingDone) return 'full';
  if (!facts.welcomeDone) return 'privacy';
  if (facts.installable && facts.cableInstalled === false && !facts.cableSkipped) return 'cable';
  return null;
}

/** The first-start tour: which parts to show, the steps, and saving the answers. */
@Injectable({ providedIn: 'root' })
export class OnboardingService implements OnboardingHost {
  private readonly demo = inject(DemoService).isDemoMode;
  private readonly privacy = inject(PrivacyService);
  private readonly wizard = inject(SetupWizard);
  private readonly debugConsole = inject(DebugConsoleService);
  private readonly storage = inject(ONBOARDING_STORAGE);
  private readonly platform = inject(ONBOARDING_PLATFORM);
  private readonly search = inject(ONBOARDING_SEARCH);
  private readonly toasts = inject(ToastService);
  private readonly library = inject(SoundboardService);

  readonly mode = signal<OnboardingMode | null>(null);
  readonly index = signal(0);
  readonly replay = signal(false);
  readonly busy = signal(false);
  readonly os = signal<string>(inject(IS_MAC_PLATFORM) ? 'macos' : 'linux');
  readonly choice = signal<boolean | null>(null);
  readonly steps = computed(() => {
    const m = this.mode();
    return m ? MODE_STEPS[m] : [];
  });
  readonly step = computed(() => this.steps()[this.index()] ?? null);

  async init(): Promise<void> {
    if (this.demo) {
      if (new URLSearchParams(this.search).has('onboarding')) this.open('full');
      return;
    }
    await this.privacy.load();
    const loaded = this.privacy.choices() !== null;
    let windows = false;
    let installable = false;
    try {
      const name = await this.platform();
      if (['windows', 'macos', 'linux'].includes(name)) this.os.set(name);
      windows = name === 'windows';
      installable = cableInstallable(name);
    } catch {
      windows = false;
    }
    this.debugConsole.log('info', `Platform check: isWindows=${windows}`);
    let cableInstalled: boolean | null = null;
    if (installable) {
      this.debugConsole.log('info', 'Checking VB-Cable installation...');
      cableInstalled = await this.wizard.checkVbCable();
      this.debugConsole.log('info', `VB-Cable check result: installed=${cableInstalled}`);
    } else {
      this.debugConsole.log('info', 'Skipping VB-Cable check (not Windows)');
    }
    const decided = decideMode({
      onboardingDone: !loaded || this.privacy.onboardingDone(),
      welcomeDone: !this.privacy.welcomeVisible(),
      installable,
      cableInstalled,
      cableSkipped: this.wizard.state().step === 'skipped',
    });
    const resume = this.storage.getItem(RESUME_KEY);
    this.storage.removeItem(RESUME_KEY);
    if (!decided) return;
    if (this.mode()) {
      this.replay.set(false);
      return;
    }
    this.open(decided);
    if (decided === 'full' && resume === RESUME_AFTER_CABLE) this.goTo('style');
  }

  openTour(): void {
    if (!this.mode()) this.open('full', true);
  }

  unavailable(): void {
    this.close();
  }

  markUnavailable(): void {
    this.unavailable();
  }

  open(mode: OnboardingMode, replay = false): void {
    this.replay.set(replay);
    this.choice.set(this.privacy.errorReports());
    this.index.set(0);
    this.mode.set(mode);
  }

  close(): void {
    this.mode.set(null);
    this.index.set(0);
    this.replay.set(false);
  }

  next(): void {
    this.index.set(Math.min(this.index() + 1, Math.max(0, this.steps().length - 1)));
  }

  back(): void {
    this.index.set(Math.max(0, this.index() - 1));
  }

  goTo(step: OnboardingStep): void {
    const at = this.steps().indexOf(step);
    if (at >= 0) this.index.set(at);
  }

  skip(): void {
    const mode = this.mode();
    if (!mode || mode === 'privacy') return;
    if (mode === 'cable') {
      this.skipCable();
      return;
    }
    if (this.choice() !== null) {
      void this.finish();
      return;
    }
    const choiceStep = this.steps().find((s) => CHOICE_STEPS.includes(s));
    if (choiceStep) this.goTo(choiceStep);
    else void this.finish();
  }

  skipCable(): void {
    this.wizard.skip();
    if (this.mode() === 'cable') {
      this.debugConsole.log('warn', 'VB-Cable not installed - some features may be limited');
      this.close();
    } else {
      this.next();
    }
  }

  rememberResume(): void {
    this.storage.setItem(RESUME_KEY, RESUME_AFTER_CABLE);
  }

  forgetResume(): void {
    this.storage.removeItem(RESUME_KEY);
  }

  async finish(): Promise<boolean> {
    const mode = this.mode();
    if (!mode || this.busy()) return false;
    if (mode === 'cable') {
      this.close();
      return true;
    }
    const choice = this.choice();
    // A build without a report endpoint has no choice to ask for.
    if (choice === null && this.privacy.reportsAvailable() !== false) return false;
    this.busy.set(true);
    let saved = false;
    try {
      saved = await this.save(mode, choice);
    } finally {
      this.busy.set(false);
    }
    if (!saved) return false;
    this.close();
    const empty = this.library.visibleSounds().length === 0;
    this.toasts.show({ icon: '👋', message: empty ? 'Welcome! Drop sounds anywhere in the window to start' : "You're all set" });
    return true;
  }

  private async save(mode: OnboardingMode, choice: boolean | null): Promise<boolean> {
    if (this.demo) return true;
    const replay = this.replay();
    if (choice !== null && (!replay || choice !== this.privacy.errorReports())) {
      if (!(await this.privacy.setErrorReports(choice))) return false;
    }
    if (!replay) await this.privacy.acknowledgeWelcome();
    if (mode === 'full' && !replay) await this.privacy.completeOnboarding();
    return true;
  }
}
