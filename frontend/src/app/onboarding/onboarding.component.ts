import {
  ChangeDetectionStrategy,
  Component,
  DestroyRef,
  ElementRef,
  Injector,
  NgZone,
  afterNextRender,
  computed,
  effect,
  inject,
  input,
  signal,
  untracked,
} from '@angular/core';
import { AuthService } from '../account/auth.service';
import { BackendBridge } from '../core/bridge.service';
import { DialogDirective } from '../core/dialog.directive';
import { isTypingTarget } from '../shell/typing-target';
import { ToastService } from '../core/toast.service';
import { PrivacyService, REPORTS_UNAVAILABLE_TEXT } from '../diagnostics/privacy.service';
import { SoundboardService } from '../library/soundboard.service';
import { AudioControlsService } from '../mixer/audio-controls.service';
import { DiscordTipComponent } from '../mixer/discord-tip.component';
import { LiveAudio } from '../mixer/live-audio';
import { deviceOptions } from '../mixer/mixer-panel.component';
import { MixerService } from '../mixer/mixer.service';
import { RibbonComponent } from '../mixer/ribbon.component';
import { FrameLoop } from '../theme/frame-loop';
import { PadSkins } from '../theme/skins/pad-skin';
import { THEMES, ThemeService, type ThemeId } from '../theme/theme.service';
import { OnboardingService } from './onboarding.service';
import { IS_MAC_PLATFORM } from './platform-tokens';
import {
  BLACKHOLE_URL,
  CABLE_VENDOR_URL,
  ONBOARDING_EXTERNALS,
  SetupWizard,
  cableInstallable,
  cableView,
  linuxMicrophoneFor,
  preferredVirtualOutput,
} from './setup-wizard';

const VOICE_THRESHOLD = 0.08;
export const NO_MICROPHONE_TEXT = 'No microphone found. Plug one in: it shows up here.';
const SILENCE_MS = 6000;

// Components sharing these styles each add something of their own: the builder caches inline styles by
// text and file, and two components bundling the same text at once leave a bundle open, so `ng build`
// would never exit.
const STEP_STYLES = `
  h2 { margin: 0 0 0.5rem; font-size: 1.15rem; outline: none; }
  p { margin: 0.4rem 0; }
  button { background: var(--tsn-chip); color: var(--tsn-text); border: 1px solid var(--tsn-hairline); border-radius: 0.5rem; padding: 0.4rem 0.9rem; cursor: pointer; }
  button:disabled { opacity: 0.5; cursor: default; }
  .next { margin-top: 0.8rem; background: var(--tsn-button); color: var(--tsn-on-button); }
  select { background: var(--tsn-surface); color: var(--tsn-text); border: 1px solid var(--tsn-edge); border-radius: 0.4rem; padding: 0.35rem; width: 100%; }
  label { display: flex; flex-direction: column; gap: 0.25rem; margin: 0.5rem 0; font-size: 0.82rem; }
  .muted { color: var(--tsn-text-muted); font-size: 0.8rem; }
  .row { display: flex; gap: 0.5rem; flex-wrap: wrap; }
`;

@Component({
  selector: 'app-onboarding-hello',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [RibbonComponent],
  styles: STEP_STYLES,
  template: `
    <h2 tabindex="-1" id="onboarding-title-hello" data-step-heading="hello">Say hello 👋</h2>
    <span class="sr-only">{{ progress() }}</span>
    <p>Tessarindo mixes your voice and your sounds, then sends them to a virtual microphone that Discord, Teams or OBS can hear.</p>
    <app-ribbon />
    <p data-testid="onboarding-voice-status">{{ status() }}</p>
    <label>Microphone
      <select data-testid="onboarding-input" (change)="pick($any($event.target).value)">
        <option value="" [selected]="!audio.selectedInputId()">-- Select Microphone --</option>
        @for (o of inputs(); track o.value) { <option [value]="o.value" [selected]="o.value === audio.selectedInputId()">{{ o.label }}</option> }
      </select>
    </label>
    <button type="button" class="next" data-testid="onboarding-next" (click)="tour.next()">Continue →</button>
  `,
})
export class OnboardingHelloComponent {
  readonly progress = input('');
  protected readonly tour = inject(OnboardingService);
  protected readonly audio = inject(AudioControlsService);
  private readonly mixer = inject(MixerService);
  private readonly live = inject(LiveAudio);
  private readonly frames = inject(FrameLoop);
  private readonly zone = inject(NgZone);
  private readonly apple = inject(IS_MAC_PLATFORM);
  private readonly injector = inject(Injector);
  readonly heard = signal(false);
  readonly silent = signal(false);
  protected readonly inputs = computed(() => deviceOptions(this.audio.inputDevices(), this.audio.missingInputId(), true));
  readonly status = computed(() => {
    if (this.heard()) return '🎙 We hear you.';
    if (this.audio.loaded() && this.audio.inputDevices().length === 0) return NO_MICROPHONE_TEXT;
    if (!this.mixer.isRunning()) return 'Your voice will show here once the virtual microphone is set up (next step).';
    if (this.silent()) {
      return this.apple
        ? "Can't see your voice? Allow Tessarindo to use the microphone in System Settings → Privacy & Security → Microphone, then restart it."
        : "Can't see your voice? Check the microphone above.";
    }
    return 'Say something: the wave follows your voice.';
  });

  constructor() {
    const destroy = inject(DestroyRef);
    const { started, release } = this.live.acquire();
    started.catch((error) => console.error('Live audio levels failed to start:', error));
    destroy.onDestroy(release);
    void this.pickDevices().then(() => {
      // A microphone plugged in while none was there is chosen, unless one is chosen already.
      let had = this.audio.inputDevices().length > 0;
      effect(
        () => {
          const has = this.audio.inputDevices().length > 0;
          if (has && !had && !untracked(() => this.audio.selectedInputId())) untracked(() => void this.pickInput());
          had = has;
        },
        { injector: this.injector },
      );
    });
    effect((onCleanup) => {
      if (!this.mixer.isRunning() || this.heard()) return;
      untracked(() => this.silent.set(false));
      const timer = setTimeout(() => this.silent.set(true), SILENCE_MS);
      const stop = this.zone.runOutsideAngular(() =>
        this.frames.add(() => {
          if (this.live.levels.input > VOICE_THRESHOLD) this.zone.run(() => this.heard.set(true));
        }, { paced: true }),
      );
      onCleanup(() => {
        clearTimeout(timer);
        stop();
      });
    });
  }

  private async pickInput(): Promise<void> {
    const inputs = this.audio.inputDevices();
    const choice = inputs.find((d) => d.isDefault) ?? inputs[0];
    try {
      if (choice) await this.audio.setInputDevice(choice.id);
    } catch (error) {
      console.error('Failed to select the microphone:', error);
    }
  }

  private async pickDevices(): Promise<void> {
    try {
      await this.audio.load();
      if (!this.audio.selectedInputId()) {
        const inputs = this.audio.inputDevices();
        const choice = inputs.find((d) => d.isDefault) ?? inputs[0];
        if (choice) await this.audio.setInputDevice(choice.id);
      }
      if (!this.audio.selectedOutputId()) {
        const output = preferredVirtualOutput(this.audio.virtualOutputDevices());
        if (output) await this.audio.setOutputDevice(output.id);
      }
    } catch (error) {
      console.error('Failed to pick the audio devices:', error);
    }
  }

  protected pick(id: string): void {
    this.audio.setInputDevice(id || null).catch((error) => console.error('Failed to select the microphone:', error));
  }
}

@Component({
  selector: 'app-onboarding-cable',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [DiscordTipComponent],
  styles: STEP_STYLES + `
    .emblem { position: relative; display: grid; place-items: center; width: 3.5rem; height: 3.5rem; margin-bottom: 0.5rem;
      border-radius: 50%; background: var(--tsn-surface); font-size: 2rem; }
    .ring { position: absolute; inset: 0; border-radius: 50%; border: 2px solid var(--tsn-accent-2); opacity: 0;
      pointer-events: none; animation: tsn-cable-ring 1.8s ease-out infinite; }
    .ring + .ring { animation-delay: 0.9s; }
    @keyframes tsn-cable-ring { from { transform: scale(1); opacity: 0.6; } to { transform: scale(1.8); opacity: 0; } }
    :host-context([data-fx='eco']) .ring, :host-context(.is-reduced) .ring { display: none; }
    @media (prefers-reduced-motion: reduce) { .ring { display: none; } }
  `,
  template: `
    <div class="emblem" aria-hidden="true">
      {{ view() === 'found' ? '✅' : '📡' }}
      @if (view() !== 'found') { <span class="ring"></span><span class="ring"></span> }
    </div>
    <h2 tabindex="-1" id="onboarding-title-cable" data-step-heading="cable">Your virtual microphone</h2>
    <span class="sr-only">{{ progress() }}</span>
    <p>Tessarindo needs a virtual audio cable to send your mix to other apps.</p>
    <div aria-live="polite" data-testid="onboarding-cable-status">
      @switch (view()) {
        @case ('checking') { <p>Checking audio devices...</p> }
        @case ('missing') {
          @if (tour.os() === 'windows') {
            <p><b>Virtual Audio Driver Not Found</b></p>
            <p>Tessarindo needs VB-Audio Virtual Cable to create a virtual microphone for Discord, Zoom, and other applications.</p>
            <div class="row">
              <button type="button" (click)="install()">Download &amp; Install</button>
              <button type="button" (click)="tour.skipCable()">Skip for now</button>
            </div>
          } @else if (tour.os() === 'macos') {
            <p>No virtual audio device found. Install BlackHole (free), then check again.</p>
            <div class="row">
              <button type="button" (click)="open(blackhole)">Get BlackHole</button>
              <button type="button" (click)="audio.reloadDevices()">Check again</button>
            </div>
          } @else {
            <p><b>No virtual cable found</b></p>
            <p>Tessarindo can create one on your sound server (PipeWire or PulseAudio): “CABLE Input” takes the mix, and it stays after restarts.</p>
            <div class="row">
              <button type="button" data-testid="onboarding-cable-install" (click)="install()">Create the cable</button>
              <button type="button" (click)="audio.reloadDevices()">Check again</button>
              <button type="button" (click)="tour.skipCable()">Skip for now</button>
            </div>
          }
        }
        @case ('downloading') { <p>Downloading VB-Cable...</p> }
        @case ('installing') {
          @if (tour.os() === 'linux') {
            <p>Creating the virtual cable...</p><p class="muted">No administrator permission is needed</p>
          } @else {
            <p>Installing VB-Cable...</p><p class="muted">Administrator permission may be required</p>
          }
        }
        @case ('installed') {
          <p><b>Installation Complete</b></p>
          <p>Please restart Tessarindo to use the virtual microphone.</p>
          <button type="button" (click)="restart()">Restart Now</button>
        }
        @case ('error') {
          <p><b>Installation Failed</b></p>
          <p>{{ wizard.state().error }}</p>
          <div class="row">
            <button type="button" (click)="install()">Retry</button>
            @if (tour.os() === 'windows') { <button type="button" (click)="open(vendor)">Download Manually</button> }
            @else { <button type="button" (click)="tour.skipCable()">Skip for now</button> }
          </div>
        }
        @case ('found') {
          <p>✓ {{ foundName() }} found and ready. In Discord, {{ chatMicrophone() }}</p>
        }
      }
    </div>
    @if (audio.virtualOutputDevices().length > 0) {
      <label>Send the mix to
        <select data-testid="onboarding-output" (change)="choose($any($event.target).value)">
          <option value="" [selected]="!audio.selectedOutputId()">-- Select Virtual Output --</option>
          @for (d of audio.virtualOutputDevices(); track d.id) { <option [value]="d.id" [selected]="d.id === audio.selectedOutputId()">{{ d.name }}</option> }
          @if (audio.missingOutputId(); as gone) { <option [value]="gone" selected>{{ gone }} (disconnected)</option> }
        </select>
      </label>
    }
    <details data-testid="welcome-discord"><summary>Using Discord?</summary><app-discord-tip /></details>
    @if (tour.mode() === 'cable') {
      <button type="button" class="next" (click)="tour.finish()">Done</button>
    } @else {
      <button type="button" class="next" data-testid="onboarding-next" (click)="tour.next()">Continue →</button>
    }
  `,
})
export class OnboardingCableComponent {
  readonly progress = input('');
  protected readonly tour = inject(OnboardingService);
  protected readonly wizard = inject(SetupWizard);
  protected readonly audio = inject(AudioControlsService);
  private readonly externals = inject(ONBOARDING_EXTERNALS);
  private readonly toasts = inject(ToastService);
  protected readonly vendor = CABLE_VENDOR_URL;
  protected readonly blackhole = BLACKHOLE_URL;
  /** Set while the devices are listed again after the cable was created. */
  private readonly listing = signal(false);
  readonly view = computed(() =>
    this.listing() ? 'installing' : cableView(
      this.tour.os(),
      this.wizard.state().step,
      this.wizard.installedThisSession(),
      this.audio.virtualOutputDevices().length,
      this.audio.loaded(),
    ),
  );
  readonly foundName = computed(() => {
    const outputs = this.audio.virtualOutputDevices();
    const chosen = outputs.find((d) => d.id === this.audio.selectedOutputId());
    return (chosen ?? preferredVirtualOutput(outputs))?.name ?? (this.tour.os() === 'windows' ? 'VB-Cable' : 'A virtual device');
  });

  /** What a chat program should record. */
  readonly chatMicrophone = computed(() => {
    const os = this.tour.os();
    if (os === 'windows') return 'pick “CABLE Output” as your microphone.';
    if (os !== 'linux') return 'pick it as your microphone.';
    return `pick “${linuxMicrophoneFor(this.foundName())}” as your microphone.`;
  });

  constructor() {
    // The devices as they are on arrival: a read under way may have listed them before a change.
    if (this.audio.loaded()) void this.audio.reloadDevices();
    else void this.audio.load();
    if (cableInstallable(this.tour.os()) && this.wizard.state().step === 'checking') void this.wizard.checkVbCable();
    // A cable that turns up is where the mix goes, unless an output was chosen already.
    effect(() => {
      if (this.view() !== 'found' || !this.audio.loaded() || this.audio.selectedOutputId()) return;
      const cable = preferredVirtualOutput(this.audio.virtualOutputDevices());
      if (cable) untracked(() => this.choose(cable.id));
    });
  }

  /** Installs the cable; on Linux the new devices are listed at once. */
  protected async install(): Promise<void> {
    this.listing.set(this.tour.os() === 'linux');
    try {
      const done = await this.wizard.downloadAndInstall();
      if (done && this.tour.os() === 'linux') await this.audio.reloadDevices();
    } finally {
      this.listing.set(false);
    }
  }

  protected async restart(): Promise<void> {
    this.tour.rememberResume();
    try {
      await this.externals.relaunch();
    } catch (error) {
      console.error('Failed to restart Tessarindo:', error);
      this.tour.forgetResume();
      this.toasts.show({ key: 'onboarding-restart', icon: '⚠️', message: 'Could not restart Tessarindo. Restart it yourself.' });
    }
  }

  protected open(url: string): void {
    this.externals.openUrl(url).catch((error) => console.error(`Failed to open ${url}:`, error));
  }

  protected choose(id: string): void {
    this.audio.setOutputDevice(id || null).catch((error) => console.error('Failed to select the virtual output:', error));
  }
}

@Component({
  selector: 'app-onboarding-style',
  changeDetection: ChangeDetectionStrategy.OnPush,
  styles: STEP_STYLES + `
    .themes { display: grid; grid-template-columns: repeat(auto-fill, minmax(5.5rem, 1fr)); gap: 0.4rem; }
    .theme { display: flex; flex-direction: column; gap: 0.25rem; align-items: stretch; padding: 0.3rem; }
    .theme[aria-checked='true'] { border-color: var(--tsn-accent-2); }
    .tile { height: 2.4rem; border-radius: 0.35rem; }
  `,
  template: `
    <h2 tabindex="-1" id="onboarding-title-style" data-step-heading="style">Pick your style</h2>
    <span class="sr-only">{{ progress() }}</span>
    <p>Change it any time with {{ keys }} → “theme”.</p>
    <div class="themes" role="radiogroup" aria-label="Theme" (keydown)="onKey($event)">
      @for (t of themes; track t.id) {
        <button type="button" role="radio" class="theme" [attr.data-theme-id]="t.id" [attr.aria-checked]="t.id === theme.theme()" [tabindex]="t.id === theme.theme() ? 0 : -1" (click)="choose(t.id)">
          <span class="tile" [style.background]="preview(t.id)"></span>{{ t.label }}
        </button>
      }
    </div>
    <label style="flex-direction: row; align-items: center">
      <input type="checkbox" role="switch" data-testid="onboarding-reduce-motion" [checked]="theme.reduceMotion()" (change)="theme.setReduceMotion($any($event.target).checked)" /> Reduce animations
    </label>
    <button type="button" class="next" data-testid="onboarding-next" (click)="tour.next()">Continue →</button>
  `,
})
export class OnboardingStyleComponent {
  readonly progress = input('');
  protected readonly tour = inject(OnboardingService);
  protected readonly theme = inject(ThemeService);
  private readonly skins = inject(PadSkins);
  private readonly host = inject<ElementRef<HTMLElement>>(ElementRef);
  protected readonly themes = THEMES;
  protected readonly keys = inject(IS_MAC_PLATFORM) ? '⌘ K' : 'Ctrl K';

  protected preview(id: ThemeId): string {
    const L = (c: string, p: string, s: string) => `linear-gradient(${c} 0 0) ${p} / ${s} no-repeat`;
    const table: Record<ThemeId, string> = {
      aurora: 'radial-gradient(circle at 30% 0, #7c3aed, #07060c)',
      console: `${L('#ff5a1f', '10% 50%', '26% 64%')}, ${L('#efece5', '50% 50%', '26% 64%')}, ${L('#2f2d2a', '90% 50%', '26% 64%')}, #d8d4cb`,
      k7: `${L('#1c1714', '50% 27%', '40% 14%')}, ${L('#1c1714', '50% 74%', '40% 14%')}, ${L('#c9a98a', '50% 18%', '80% 38%')}, ${L('#8fb8a8', '50% 84%', '80% 38%')}, #2b2420`,
      'on-air': `${L('#f472b6', '20.8% 50%', '28% 52%')}, ${L('#67e8f9', '79.2% 50%', '28% 52%')}, ${L('#000', '18.2% 50%', '34% 62%')}, ${L('#000', '81.8% 50%', '34% 62%')}, ${L('#000', '24.2% 65.8%', '34% 62%')}, ${L('#000', '87.9% 65.8%', '34% 62%')}, #ffe94d`,
      matrix: '#0c0c0e radial-gradient(circle, #22c55e 30%, transparent 38%) 0 0 / 6px 6px',
      playlist: `${L('#1ed760', '18% 50%', '14% 18%')}, ${L('#ffffff2e', '50% 22%', '84% 18%')}, ${L('#1ed76040', '50% 50%', '84% 18%')}, ${L('#ffffff2e', '50% 78%', '84% 18%')}, #0d0d12`,
      index: `${L('#c8102e', '14% 18%', '16% 26%')}, ${L('#1a1714', '50% 44%', '84% 4%')}, ${L('#1a171499', '40% 62%', '64% 8%')}, ${L('#1a171499', '34% 82%', '52% 8%')}, #f4efe3`,
    };
    return table[id];
  }

  protected choose(id: ThemeId): void {
    void this.skins.select(id);
    setTimeout(() => this.host.nativeElement.querySelector<HTMLElement>(`[data-theme-id="${id}"]`)?.focus());
  }

  protected onKey(event: KeyboardEvent): void {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const ids = THEMES.map((t) => t.id);
    const at = ids.indexOf(this.theme.theme());
    let next: number;
    switch (event.key) {
      case 'ArrowRight':
      case 'ArrowDown':
        next = at < 0 ? 0 : (at + 1) % ids.length;
        break;
      case 'ArrowLeft':
      case 'ArrowUp':
        next = at < 0 ? 0 : (at - 1 + ids.length) % ids.length;
        break;
      case 'Home':
        next = 0;
        break;
      case 'End':
        next = ids.length - 1;
        break;
      default:
        return;
    }
    event.preventDefault();
    this.choose(ids[next]!);
  }
}

@Component({
  selector: 'app-onboarding-first',
  changeDetection: ChangeDetectionStrategy.OnPush,
  host: { '[class.is-privacy]': "step() === 'privacy'" },
  styles: STEP_STYLES + `
    .fire { font-size: 2.4rem; padding: 0.6rem 1.4rem; border-radius: 1rem; }
    .held { visibility: hidden; }
    fieldset { border: 1px solid var(--tsn-hairline); border-radius: 0.6rem; margin: 0.6rem 0; padding: 0.6rem; }
    .radio { flex-direction: row; align-items: center; }
    .link { background: none; border: 0; padding: 0; color: var(--tsn-accent-1); text-decoration: underline; }
    /* The last button stays in sight at the foot of the dialog however short the window is. */
    .finish { position: sticky; bottom: -1.4rem; z-index: 1; margin: 0 -1.4rem; padding: 0.1rem 1.4rem 1.4rem;
      background: linear-gradient(transparent, var(--tsn-panel-solid) 0.7rem); }
  `,
  template: `
    <h2 tabindex="-1" [id]="'onboarding-title-' + step()" [attr.data-step-heading]="step()">
      {{ step() === 'first' ? 'Fire your first sound' : 'Before you continue' }}
    </h2>
    <span class="sr-only">{{ progress() }}</span>
    @if (step() === 'first') {
      <p>Click, or press 1. Your friends hear it as if you said it.</p>
      <button type="button" class="fire" data-testid="onboarding-fire" (click)="fire()">🎉</button>
      <!-- The line's place is kept before the first sound, so nothing below it moves. -->
      <p aria-live="polite">@if (fired()) { Welcome to Tessarindo ✨ } @else { <span class="held" aria-hidden="true">Welcome to Tessarindo ✨</span> }</p>
      <p class="muted">Give each pad a shortcut in its editor (right-click a pad). Shortcuts work even when Tessarindo is in the background.</p>
    }
    <fieldset>
      <legend>Help improve Tessarindo</legend>
      @if (privacy.reportsAvailable() === false) {
        <p class="muted" data-testid="welcome-reports-unavailable">{{ reportsUnavailable }}</p>
      } @else {
        <p class="muted">When something goes wrong, Tessarindo can send an error report: what failed, the app version, your system, recent logs and a random id for this computer. Never your sounds or your email address. You can change this in the settings at any time.</p>
        <label class="radio"><input type="radio" name="error-reports" data-testid="welcome-reports-yes" [checked]="tour.choice() === true" (change)="tour.choice.set(true)" /> Send error reports</label>
        <label class="radio"><input type="radio" name="error-reports" data-testid="welcome-reports-no" [checked]="tour.choice() === false" (change)="tour.choice.set(false)" /> Don't send error reports</label>
      }
    </fieldset>
    <fieldset aria-labelledby="tsn-onboarding-cloud">
      <b id="tsn-onboarding-cloud">Your sounds on all your computers</b>
      <p class="muted">Everything stays on this computer. If you sign in, you can turn on cloud sync in the settings to find your sounds on your other computers. It is off until you turn it on.</p>
      @if (auth.user(); as user) {
        <p>Signed in as {{ user.email }}.</p>
      } @else {
        <div class="row">
          <button type="button" [disabled]="auth.loading()" (click)="auth.login('google')">Sign in with Google</button>
          <button type="button" [disabled]="auth.loading()" (click)="auth.login('discord')">Sign in with Discord</button>
        </div>
      }
    </fieldset>
    <p class="muted">By using Tessarindo you agree to the <button type="button" class="link" (click)="privacy.openTerms()">Terms of Service</button>. Read how your data is handled in the <button type="button" class="link" (click)="privacy.openPrivacyPolicy()">Privacy Policy</button>.</p>
    <div class="finish">
      <button type="button" class="next" data-testid="onboarding-finish" [disabled]="(tour.choice() === null && privacy.reportsAvailable() !== false) || tour.busy()" (click)="tour.finish()">Open my soundboard</button>
    </div>
  `,
})
export class OnboardingFirstComponent {
  readonly progress = input('');
  readonly step = input<'first' | 'privacy'>('first');
  protected readonly tour = inject(OnboardingService);
  protected readonly auth = inject(AuthService);
  protected readonly privacy = inject(PrivacyService);
  private readonly bridge = inject(BackendBridge);
  protected readonly reportsUnavailable = REPORTS_UNAVAILABLE_TEXT;
  private readonly library = inject(SoundboardService);
  private readonly theme = inject(ThemeService);
  private readonly zone = inject(NgZone);
  private readonly host = inject<ElementRef<HTMLElement>>(ElementRef);
  readonly fired = signal(false);
  private firing = false;
  private confettiFlying = false;

  constructor() {
    const onKey = (event: KeyboardEvent) => {
      if (this.step() !== 'first' || event.key !== '1' || event.ctrlKey || event.metaKey || event.altKey) return;
      if (event.repeat || event.defaultPrevented || isTypingTarget(event.target)) return;
      const dialog = this.host.nativeElement.closest('[role="dialog"]');
      if (!dialog || !dialog.contains(event.target as Node)) return;
      event.preventDefault();
      void this.fire();
    };
    document.addEventListener('keydown', onKey);
    inject(DestroyRef).onDestroy(() => document.removeEventListener('keydown', onKey));
  }

  protected async fire(): Promise<void> {
    if (this.firing) return;
    this.firing = true;
    try {
      const path = await this.bridge.onboardingChimePath();
      try {
        await this.bridge.playSound('onboarding-chime', path, 1, 1, 0);
      } catch {
        await this.bridge.previewSound(path, this.library.previewDeviceId() ?? 'default', 'onboarding-chime', 1);
      }
    } catch (error) {
      console.error('Failed to play the welcome sound:', error);
    }
    if (!this.confettiFlying) this.confetti();
    this.fired.set(true);
    this.firing = false;
  }

  private confetti(): void {
    if (this.theme.reducedMotion()) return;
    const tier = this.theme.effectiveTier();
    const count = tier === 'max' ? 46 : tier === 'balanced' ? 24 : 12;
    const style = getComputedStyle(this.host.nativeElement);
    const colours = ['--tsn-accent-3', '--tsn-accent-2', '--tsn-accent-1', '--tsn-warning-text', '--tsn-success'].map((n) =>
      style.getPropertyValue(n).trim(),
    );
    this.confettiFlying = true;
    let left = count;
    this.zone.runOutsideAngular(() => {
      for (let i = 0; i < count; i++) {
        const piece = document.createElement('span');
        piece.className = 'tsn-confetti';
        piece.setAttribute('aria-hidden', 'true');
        const a = Math.random() * 2 * Math.PI;
        const d = 120 + 220 * Math.random();
        const dur = Math.round(1100 + 700 * Math.random());
        piece.style.setProperty('--dx', `${Math.round(Math.cos(a) * d)}px`);
        piece.style.setProperty('--dy', `${Math.round(Math.sin(a) * d * 0.7 + 160)}px`);
        piece.style.setProperty('--rot', `${Math.round(720 * Math.random() - 360)}deg`);
        piece.style.setProperty('--dur', `${dur}ms`);
        piece.style.setProperty('--c', colours[i % 5] ?? '');
        let gone = false;
        const remove = () => {
          if (gone) return;
          gone = true;
          piece.remove();
          if (--left === 0) this.confettiFlying = false;
        };
        piece.addEventListener('animationend', remove);
        setTimeout(remove, dur + 100);
        this.host.nativeElement.append(piece);
      }
    });
  }
}

/** The onboarding dialog. */
@Component({
  selector: 'app-onboarding',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [DialogDirective, OnboardingHelloComponent, OnboardingCableComponent, OnboardingStyleComponent, OnboardingFirstComponent],
  styles: `
    .scrim { position: fixed; inset: 0; z-index: 80; background: var(--tsn-scrim); display: grid; place-items: center; }
    .dialog { position: relative; width: min(32rem, 94vw); max-height: 90vh; overflow: auto; padding: 1.4rem; border-radius: 1rem;
      background: var(--tsn-panel-solid); border: 1px solid var(--tsn-edge); color: var(--tsn-text); }
    .corner { position: absolute; top: 0.7rem; background: none; border: 0; color: var(--tsn-text-muted); cursor: pointer; }
    .back { left: 0.8rem; } .skip { right: 0.8rem; }
    .dots { display: flex; justify-content: center; gap: 0.35rem; margin-top: 1rem; }
    .dots i { width: 0.45rem; height: 0.45rem; border-radius: 50%; background: var(--tsn-chip-hover); }
    .dots i.on { background: var(--tsn-accent-2); }
    .stage { margin-top: 1rem; }
    :host ::ng-deep .tsn-confetti { position: fixed; left: 50%; top: 40%; width: 8px; height: 12px; background: var(--c); pointer-events: none;
      animation: tsn-confetti var(--dur) ease-out forwards; }
    @keyframes tsn-confetti { to { transform: translate(var(--dx), var(--dy)) rotate(var(--rot)); opacity: 0; } }
  `,
  template: `
    @if (tour.mode(); as mode) {
      <div class="scrim">
        <div
          class="dialog"
          role="dialog"
          aria-modal="true"
          data-testid="welcome-dialog"
          tsnDialog
          [class.is-reduced]="theme.reducedMotion()"
          [attr.data-dir]="dir()"
          [attr.aria-labelledby]="'onboarding-title-' + tour.step()"
          (tsnClose)="tour.skip()"
        >
          @if (tour.steps().length > 1 && tour.index() > 0) {
            <button type="button" class="corner back" data-testid="onboarding-back" (click)="tour.back()">← Back</button>
          }
          @if (mode !== 'privacy') {
            <button type="button" class="corner skip" data-testid="onboarding-skip" (click)="mode === 'cable' ? tour.skipCable() : tour.skip()">
              {{ mode === 'cable' ? 'Not now' : 'Skip' }}
            </button>
          }
          <div class="stage">
            @switch (tour.step()) {
              @case ('hello') { <app-onboarding-hello [progress]="progress()" /> }
              @case ('cable') { <app-onboarding-cable [progress]="progress()" /> }
              @case ('style') { <app-onboarding-style [progress]="progress()" /> }
              @case ('first') { <app-onboarding-first step="first" [progress]="progress()" /> }
              @case ('privacy') { <app-onboarding-first step="privacy" [progress]="progress()" /> }
            }
          </div>
          @if (tour.steps().length > 1) {
            <div class="dots" aria-hidden="true" data-testid="onboarding-dots">
              @for (s of tour.steps(); track s; let i = $index) { <i [class.on]="i === tour.index()"></i> }
            </div>
          }
        </div>
      </div>
    }
  `,
})
export class OnboardingComponent {
  protected readonly tour = inject(OnboardingService);
  protected readonly theme = inject(ThemeService);
  private readonly host = inject<ElementRef<HTMLElement>>(ElementRef);
  readonly dir = signal<'back' | 'forward'>('forward');
  readonly progress = computed(() => {
    const n = this.tour.steps().length;
    return n > 1 ? `Step ${this.tour.index() + 1} of ${n}` : '';
  });

  constructor() {
    let last = 0;
    effect(() => {
      const index = this.tour.index();
      const step = this.tour.step();
      untracked(() => this.dir.set(index < last ? 'back' : 'forward'));
      last = index;
      if (step) {
        setTimeout(() => this.host.nativeElement.querySelector<HTMLElement>(`[data-step-heading="${step}"]`)?.focus());
      }
    });
    afterNextRender(() => undefined);
  }
}
