import {
  ChangeDetectionStrategy,
  Component,
  DestroyRef,
  NgZone,
  ViewContainerRef,
  afterNextRender,
  effect,
  inject,
  viewChild,
} from '@angular/core';
import { AuthService } from '../account/auth.service';
import { dialogOpen, focusableIn } from '../core/dialog.directive';
import { tabCycle } from '../dock/tab-cycle';
import { BRIDGE_CHANNEL, BackendBridge } from '../core/bridge.service';
import { errorText } from '../core/bridge-records';
import { DemoService } from '../core/demo.service';
import { IslandNotificationsComponent } from '../core/island-notifications.component';
import { DebugConsoleComponent } from '../diagnostics/debug-console.component';
import { ToastService } from '../core/toast.service';
import { MixerScreenComponent } from '../mixer/mixer-screen.component';
import { FeedbackGuardNotices, NoiseFallbackNotices } from '../mixer/mixer.service';
import { DownloadToolsService } from '../web-import/web-import.services';
import { appVersion, osPlatform } from '../platform/platform';
import { APP_CONSOLE } from './app-console';
import { ShellUiService } from './shell-ui.service';
import { CloseGuard } from './close-guard';
import { ONBOARDING_HOST, ONBOARDING_LOADER, SHELL_HOOKS } from './shell-hooks';

export const UPDATE_TOAST_MS = 10_000;

/** The page's only top-level element. */
@Component({
  selector: 'app-root',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MixerScreenComponent, IslandNotificationsComponent, DebugConsoleComponent],
  host: { class: 'tsn-root' },
  template: `
    <app-mixer />
    <ng-container #onboardingAnchor />
    <app-island-notifications />
    <app-debug-console />
  `,
})
export class AppComponent {
  private readonly bridge = inject(BackendBridge);
  private readonly channel = inject(BRIDGE_CHANNEL);
  private readonly demo = inject(DemoService);
  private readonly toasts = inject(ToastService);
  private readonly closeGuard = inject(CloseGuard);
  private readonly hooks = inject(SHELL_HOOKS);
  private readonly onboarding = inject(ONBOARDING_HOST);
  private readonly loadOnboarding = inject(ONBOARDING_LOADER);
  private readonly appConsole = inject(APP_CONSOLE);
  private readonly zone = inject(NgZone);
  private readonly feedbackGuard = inject(FeedbackGuardNotices);
  private readonly noiseFallback = inject(NoiseFallbackNotices);
  private readonly auth = inject(AuthService);
  private readonly downloadTools = inject(DownloadToolsService);
  private readonly anchor = viewChild.required('onboardingAnchor', { read: ViewContainerRef });
  private destroyed = false;
  private onboardingLoading = false;
  private onboardingLoaded = false;
  private readonly shell = inject(ShellUiService);

  constructor() {
    inject(DestroyRef).onDestroy(() => (this.destroyed = true));
    // Tab goes round the page: past its last control to its first, never to a stop that shows nothing.
    const onTab = (event: KeyboardEvent) => this.tabRound(event);
    document.addEventListener('keydown', onTab);
    inject(DestroyRef).onDestroy(() => document.removeEventListener('keydown', onTab));
    const onboarding = this.onboarding;
    if (onboarding) {
      effect(() => {
        if (onboarding.mode()) void this.insertOnboarding();
      });
    }
    afterNextRender(() => {
      void this.start();
    });
  }

  private tabRound(event: KeyboardEvent): void {
    if (event.key !== 'Tab' || event.defaultPrevented || event.ctrlKey || event.altKey || event.metaKey) return;
    // Dialogs and the open mixer keep the focus themselves.
    if (dialogOpen() || this.shell.mixerOpen()) return;
    const stops = focusableIn(document.body);
    const at = stops.indexOf(document.activeElement as HTMLElement);
    const edge = event.shiftKey ? 0 : stops.length - 1;
    if (at >= 0 && at !== edge) return;
    const next = tabCycle(stops.length, at, event.shiftKey);
    if (next === null) return;
    event.preventDefault();
    stops[next]!.focus();
  }

  private async insertOnboarding(): Promise<void> {
    if (this.onboardingLoading || this.onboardingLoaded) return;
    this.onboardingLoading = true;
    try {
      const component = await this.zone.runOutsideAngular(() => this.loadOnboarding());
      this.onboardingLoaded = true;
      if (!this.destroyed) this.anchor().createComponent(component);
    } catch (error) {
      console.error('Could not load the onboarding:', error);
      this.onboarding?.markUnavailable();
      this.toasts.show({
        key: 'onboarding-load',
        tone: 'error',
        message: `Could not open the welcome tour: ${errorText(error)}`,
      });
    } finally {
      this.onboardingLoading = false;
    }
  }

  private watch(run: (() => Promise<unknown>) | undefined, failure: string): void {
    if (!run) return;
    try {
      run().catch((error) => console.error(failure, error));
    } catch (error) {
      console.error(failure, error);
    }
  }

  private async start(): Promise<void> {
    this.watch(() => this.closeGuard.start(), 'Failed to watch the window closing:');
    this.watch(() => this.feedbackGuard.start(), 'Failed to follow the feedback loop guard:');
    this.watch(() => this.noiseFallback.start(), 'Failed to follow the noise suppression fallback:');
    const onboarding = this.onboarding;
    this.watch(onboarding ? () => onboarding.init() : undefined, 'Failed to start the onboarding:');

    try {
      const [version, platform] = await Promise.all([appVersion(), osPlatform()]);
      this.appConsole.log('info', `Tessarindo v${version} starting on ${platform}`);
    } catch {
      this.appConsole.log('warn', 'Could not get app info');
    }

    try {
      const count = await this.bridge.cleanupOrphanedImages();
      if (count > 0) console.log(`Cleaned up ${count} orphaned images`);
    } catch (error) {
      console.error('Failed to cleanup orphaned images:', error);
    }

    this.watch(() => this.downloadTools.listenForUpdateNotification(), 'Failed to follow tool update notices:');
    this.watch(() => this.auth.initialize(), 'Failed to start the account service:');

    if (!this.demo.isDemoMode) await this.checkForUpdate();
  }

  private async checkForUpdate(): Promise<void> {
    this.appConsole.log('info', 'Checking for updates...');
    try {
      const answer = await this.channel.invoke<{ available?: boolean; version?: string }>('check_for_update');
      if (answer?.available === true && answer.version) {
        const version = answer.version;
        this.appConsole.log('info', `Update available: v${version}`);
        this.toasts.show({
          message: `Update available: v${version}`,
          duration: UPDATE_TOAST_MS,
          action: { label: 'Update now', callback: () => this.installUpdate() },
        });
      } else {
        this.appConsole.log('info', 'No update available');
      }
    } catch (error) {
      // Offline, or a build folder's program: states the back end logs with their cause already.
      this.appConsole.log('info', `Update check failed: ${errorText(error)}`);
    }
  }

  private async installUpdate(): Promise<void> {
    this.appConsole.log('info', 'Starting update installation...');
    try {
      // A program of the package manager is not replaced here: the answer says how it gets the update.
      const howToGet = await this.channel.invoke<string | null>('install_update');
      if (typeof howToGet === 'string' && howToGet) {
        this.appConsole.log('info', howToGet);
        this.toasts.show({ message: howToGet, duration: UPDATE_TOAST_MS });
      }
    } catch (error) {
      const message = errorText(error);
      this.appConsole.log('error', `Update installation failed: ${message}`);
      console.error('Update installation failed:', error);
      this.toasts.show({ message: `Update failed: ${message}`, duration: UPDATE_TOAST_MS });
    }
  }
}
