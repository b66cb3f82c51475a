import {
  ChangeDetectionStrategy,
  Component,
  DestroyRef,
  ElementRef,
  NgZone,
  afterNextRender,
  computed,
  effect,
  inject,
  signal,
  untracked,
  viewChild,
} from '@angular/core';
import { dialogOpen, focusableIn } from '../core/dialog.directive';
import { eventMatchesShortcut } from '../core/records';
import { ToastService } from '../core/toast.service';
import { PadDrag } from '../library/pad-drag.service';
import { SoundboardService } from '../library/soundboard.service';
import { AudioControlsService } from '../mixer/audio-controls.service';
import { LiveAudio } from '../mixer/live-audio';
import { toggleMicMuteWithNotice } from '../mixer/mic-mute-notice';
import { MixerPanelComponent } from '../mixer/mixer-panel.component';
import { MixerService } from '../mixer/mixer.service';
import { RibbonComponent } from '../mixer/ribbon.component';
import { ShellUiService } from '../shell/shell-ui.service';
import { isTypingTarget } from '../shell/typing-target';
import { DATA_IDLE_MS, FrameLoop } from '../theme/frame-loop';
import { ThemeService } from '../theme/theme.service';
import { tabCycle } from './tab-cycle';
import { WheelSteps, wheelVolume } from './wheel-steps';

/**
 * The ON AIR dot's pulse, a step every 200 ms: from the page's frame loop, not a running animation
 * (which has the window drawn on every display frame), and on a frame that draws the levels
 * anyway, so that the window takes one update for both.
 */
const PULSE = [1, 0.8375, 0.675, 0.5125, 0.35, 0.5125, 0.675, 0.8375];
const PULSE_STEP_MS = 200;

/** The floating bar with the live state of the audio path. */
@Component({
  selector: 'app-dock',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MixerPanelComponent, RibbonComponent],
  styles: `
    .tsn-dock { position: fixed; z-index: 42; left: 50%; bottom: 0.9rem; transform: translateX(-50%); display: flex; align-items: center;
      gap: 0.5rem; padding: 0.35rem 0.6rem; border-radius: 999px; background: var(--tsn-panel); border: 1px solid var(--tsn-edge);
      box-shadow: var(--tsn-panel-shadow); color: var(--tsn-text); }
    /* One line at any window width: as wide as its content (a fixed box at left 50% would get half the window). */
    .tsn-dock { width: max-content; max-width: calc(100vw - 1.5rem); white-space: nowrap; }
    .tsn-dock button, .tsn-sep { flex: none; }
    .tsn-dock.is-lost { border-color: var(--tsn-danger-text); animation: tsn-dock-shake 0.5s; }
    :host-context([data-reduce-motion]) .tsn-dock.is-lost { animation: none; }
    @keyframes tsn-dock-shake { 25% { translate: -4px 0; } 75% { translate: 4px 0; } }
    .tsn-dock button { background: var(--tsn-chip); border: 1px solid var(--tsn-hairline); color: inherit; border-radius: 999px;
      padding: 0.3rem 0.65rem; cursor: pointer; font-size: 0.8rem; display: inline-flex; gap: 0.35rem; align-items: center; }
    .tsn-dock button:disabled { opacity: 0.5; cursor: default; }
    .tsn-dock .is-danger { color: var(--tsn-danger-text); border-color: var(--tsn-danger-text); }
    .tsn-sep { width: 1px; height: 1.4rem; background: var(--tsn-edge); }
    .tsn-onair-dot { width: 0.55rem; height: 0.55rem; border-radius: 50%; background: var(--tsn-text-muted); }
    .is-live .tsn-onair-dot { background: var(--tsn-danger-text); }
    .tsn-out-label { max-width: 9rem; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
    .tsn-badge { font-size: 0.65rem; background: var(--tsn-accent-2); color: var(--tsn-on-button); border-radius: 999px; padding: 0 0.35rem;
      min-width: 2.2em; box-sizing: border-box; text-align: center; font-variant-numeric: tabular-nums; }
    /* Its place is kept while nothing plays: the dock does not widen when the count shows. */
    .tsn-badge.is-idle { visibility: hidden; }
    .tsn-chevron.is-open span { display: inline-block; transform: rotate(180deg); }
    .tsn-trash { color: var(--tsn-danger-text); padding: 0.4rem 1rem; transition: transform 0.15s; }
    .tsn-trash.is-hot { transform: scale(1.12); box-shadow: 0 0 18px var(--tsn-danger-text); }
    .tsn-lost-alert { display: flex; min-width: 0; gap: 0.35rem; align-items: center; color: var(--tsn-danger-text); font-size: 0.8rem; }
    .tsn-lost-device { min-width: 0; max-width: 12rem; overflow: hidden; text-overflow: ellipsis; }
    /* In a narrow window the words give way, with an ellipsis, and Reconnect stays whole beside them. */
    .tsn-lost-alert b { min-width: 0; overflow: hidden; text-overflow: ellipsis; }
    .tsn-panel-wrap.is-dragging { opacity: 0.4; pointer-events: none; }
    @media (max-width: 639px) { .tsn-muted-word { display: none; } }
    /* Every state's text in one cell, the ones not shown kept invisible: the box fits the widest. */
    .tsn-states { display: inline-grid; justify-items: center; }
    .tsn-states > * { grid-area: 1 / 1; }
    .tsn-states > .is-other { visibility: hidden; }
  `,
  template: `
    <div
      #bar
      class="tsn-dock"
      role="toolbar"
      aria-label="Audio"
      [class.is-lost]="lost() !== null"
      [attr.data-drop-trash]="dragging() ? '' : null"
      data-testid="dock"
    >
      @if (dragging()) {
        <div class="tsn-trash">🗑 Drop here to delete</div>
      } @else {
        @if (!streamLost()) {
          <button
            #mute
            type="button"
            [class.is-danger]="audio.micMuted()"
            [attr.aria-pressed]="audio.micMuted()"
            [attr.aria-label]="audio.micMuted() ? 'Unmute microphone (M)' : 'Mute microphone (M)'"
            (click)="toggleMute()"
          >
            <!-- As wide in both states: muting moves nothing in the dock. -->
            <span class="tsn-states">
              <span [attr.aria-hidden]="!audio.micMuted()" [class.is-other]="!audio.micMuted()">🔇 <span class="tsn-muted-word">Muted</span></span>
              <span [attr.aria-hidden]="audio.micMuted()" [class.is-other]="audio.micMuted()">🎙</span>
            </span>
          </button>
        }
        @if (lost(); as l) {
          <div class="tsn-lost-alert" role="alert">
            ⚠ <b [title]="l.label">{{ l.label }}</b>
            @if (l.device) { <span class="tsn-lost-device" [title]="l.device">· {{ l.device }}</span> }
            <button type="button" [disabled]="reconnecting()" (click)="reconnect()">Reconnect</button>
          </div>
        } @else {
          <app-ribbon [dimmed]="audio.micMuted()" />
        }
        <span class="tsn-sep"></span>
        <button
          type="button"
          data-testid="on-air"
          [class.is-live]="mixer.isRunning()"
          [attr.aria-pressed]="mixer.isRunning()"
          [attr.aria-label]="mixer.isRunning() ? 'On air: click to pause' : 'Paused: click to go live'"
          [disabled]="busy()"
          (click)="onAir()"
        >
          <span #onAirDot class="tsn-onair-dot"></span>
          <span class="tsn-states" aria-hidden="true">
            <span [class.is-other]="!mixer.isRunning()">ON AIR</span><span [class.is-other]="mixer.isRunning()">PAUSED</span>
          </span>
        </button>
        <button type="button" [title]="'Output: ' + outputLabel()" (click)="shell.openMixer()">
          → <span class="tsn-out-label">{{ outputLabel() }}</span>
        </button>
        <span class="tsn-sep"></span>
        <button type="button" aria-label="Stop all sounds (Esc)" (click)="library.stopAll()">
          ⏹ <span class="tsn-badge" data-testid="playing-count" [class.is-idle]="library.playingCount() === 0" [attr.aria-hidden]="library.playingCount() === 0">{{ library.playingCount() }}</span>
        </button>
        <button
          #chevron
          type="button"
          class="tsn-chevron"
          aria-label="Mixer"
          aria-controls="tsn-mixer-panel"
          data-testid="mixer-toggle"
          [class.is-open]="shell.mixerOpen()"
          [attr.aria-expanded]="shell.mixerOpen()"
          (click)="shell.toggleMixer()"
        ><span aria-hidden="true">⌃</span></button>
      }
    </div>
    @if (shell.mixerOpen()) {
      <div id="tsn-mixer-panel" class="tsn-panel-wrap" [class.is-dragging]="dragging()" animate.enter="tsn-mixer-enter" animate.leave="tsn-mixer-leave">
        <app-mixer-panel />
      </div>
    }
  `,
})
export class DockComponent {
  protected readonly shell = inject(ShellUiService);
  protected readonly mixer = inject(MixerService);
  protected readonly audio = inject(AudioControlsService);
  protected readonly library = inject(SoundboardService);
  private readonly toasts = inject(ToastService);
  private readonly live = inject(LiveAudio);
  private readonly frames = inject(FrameLoop);
  private readonly drag = inject(PadDrag);
  private readonly zone = inject(NgZone);
  private readonly host = inject<ElementRef<HTMLElement>>(ElementRef);
  private readonly bar = viewChild.required<ElementRef<HTMLElement>>('bar');
  private readonly chevron = viewChild<ElementRef<HTMLElement>>('chevron');
  private readonly muteButton = viewChild<ElementRef<HTMLElement>>('mute');
  private readonly onAirDot = viewChild<ElementRef<HTMLElement>>('onAirDot');
  private readonly theme = inject(ThemeService);

  readonly busy = signal(false);
  readonly reconnecting = signal(false);
  private liveFailed = false;
  private release: () => void = () => undefined;
  private readonly wheel = new WheelSteps();
  private tabBack = false;

  readonly dragging = computed(() => this.drag.active());
  private readonly status = computed(() => this.mixer.engineStatus());
  readonly inputLost = this.mixer.inputLost;
  readonly outputLost = this.mixer.outputLost;
  readonly monitoringLost = this.mixer.monitoringLost;
  readonly streamLost = computed(() => this.inputLost() || this.outputLost());
  readonly lost = computed<{ kind: string; label: string; device: string | null } | null>(() => {
    const status = this.status();
    const named = (name: string, id: string, fromStatus: string | null | undefined) =>
      name === id && fromStatus ? fromStatus : name || null;
    if (this.inputLost()) {
      return {
        kind: 'input',
        label: 'Microphone disconnected',
        device: named(this.audio.inputDeviceName(), this.audio.selectedInputId(), status?.input?.device),
      };
    }
    if (this.outputLost()) {
      return {
        kind: 'output',
        label: 'Virtual mic disconnected',
        device: named(this.audio.outputDeviceName(), this.audio.selectedOutputId(), status?.output?.device),
      };
    }
    if (this.monitoringLost()) return { kind: 'monitoring', label: 'Monitoring disconnected', device: this.audio.previewDeviceName() };
    return null;
  });
  readonly outputLabel = computed(() => (this.audio.selectedOutputId() ? this.audio.outputDeviceName() : 'No output'));

  constructor() {
    const destroy = inject(DestroyRef);
    this.acquireLive();
    effect((onCleanup) => {
      const dot = this.onAirDot()?.nativeElement;
      if (!dot || !this.mixer.isRunning() || this.theme.effectiveTier() === 'eco' || this.theme.reducedMotion()) return;
      let step = 0;
      let last: number | undefined;
      const pulse = (time: number) => {
        last ??= time;
        const waited = time - last;
        // Waits for a frame with new levels, up to one idle interval past the step.
        if (waited < PULSE_STEP_MS || (!this.live.drawDue && waited < PULSE_STEP_MS + DATA_IDLE_MS)) return;
        last = time;
        dot.style.opacity = String(PULSE[++step % PULSE.length]);
      };
      // Runs after the levels' own task, which tells whether this frame draws them.
      let stop = this.frames.add(pulse, { paced: true });
      const removeWake = this.live.onWake(() => {
        stop();
        stop = this.frames.add(pulse, { paced: true });
      });
      onCleanup(() => {
        removeWake();
        stop();
        dot.style.removeProperty('opacity');
      });
    });
    void this.audio.load(false);

    const onKey = (event: KeyboardEvent) => this.onDocumentKey(event);
    document.addEventListener('keydown', onKey);
    // Before any control's own keys: Tab goes round the open mixer and the dock.
    const onTab = (event: KeyboardEvent) => {
      if (event.key !== 'Tab') return;
      this.tabBack = event.shiftKey;
      if (this.holdsFocus()) this.keepTabInMixer(event);
    };
    document.addEventListener('keydown', onTab, true);
    // A focus that leaves them anyway (a control's own Tab, a click behind) is taken back.
    const onFocusIn = (event: FocusEvent) => this.keepFocusInMixer(event);
    document.addEventListener('focusin', onFocusIn, true);
    destroy.onDestroy(() => {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('keydown', onTab, true);
      document.removeEventListener('focusin', onFocusIn, true);
      this.release();
    });

    afterNextRender(() => {
      const bar = this.bar().nativeElement;
      const onWheel = (event: WheelEvent) => this.onWheel(event);
      this.zone.runOutsideAngular(() => bar.addEventListener('wheel', onWheel, { passive: false }));
      destroy.onDestroy(() => bar.removeEventListener('wheel', onWheel));
    });

    let wasOpen = untracked(() => this.shell.mixerOpen());
    effect(() => {
      const open = this.shell.mixerOpen();
      if (open === wasOpen) return;
      wasOpen = open;
      if (open) {
        if (this.liveFailed) untracked(() => this.acquireLive());
        return;
      }
      const active = document.activeElement;
      const panel = this.host.nativeElement.querySelector('#tsn-mixer-panel');
      if (!active || active === document.body || panel?.contains(active)) {
        setTimeout(() => this.chevron()?.nativeElement.focus());
      }
    });

    let focusBefore: HTMLElement | null = null;
    effect(() => {
      if (this.dragging()) {
        focusBefore = document.activeElement as HTMLElement | null;
        return;
      }
      const el = focusBefore;
      focusBefore = null;
      if (!el) return;
      setTimeout(() => {
        const now = document.activeElement;
        if (el.isConnected && (!now || now === document.body || now === el)) el.focus({ preventScroll: true });
      });
    });
  }

  private acquireLive(): void {
    this.release();
    this.liveFailed = false;
    const { started, release } = this.live.acquire();
    this.release = release;
    started.catch((error) => {
      this.liveFailed = true;
      console.error('Live audio levels failed to start:', error);
    });
  }

  protected toggleMute(): Promise<void> {
    return toggleMicMuteWithNotice(this.audio, this.toasts);
  }

  protected async onAir(): Promise<void> {
    if (this.busy()) return;
    if (this.liveFailed) this.acquireLive();
    this.busy.set(true);
    try {
      if (this.mixer.isRunning()) {
        await this.mixer.stop();
        if (this.mixer.isRunning()) return;
        this.toasts.show({ key: 'on-air', icon: '⏸', message: 'Paused · nothing reaches the virtual mic' });
        return;
      }
      await this.mixer.startOrRestartWithDevices();
      if (this.mixer.isRunning()) {
        this.toasts.show({ key: 'on-air', icon: '🔴', message: 'Live again' });
      } else if (!this.audio.selectedInputId() || !this.audio.selectedOutputId()) {
        this.shell.openMixer();
        this.toasts.show({ key: 'on-air', message: 'Choose a microphone and an output first' });
      }
    } finally {
      this.busy.set(false);
    }
  }

  protected async reconnect(): Promise<void> {
    if (this.reconnecting()) return;
    this.reconnecting.set(true);
    try {
      await this.mixer.refreshDevices();
      await this.mixer.startOrRestartWithDevices();
      if (this.inputLost() || this.outputLost() || this.monitoringLost()) this.shell.openMixer();
      else setTimeout(() => this.muteButton()?.nativeElement.focus());
    } finally {
      this.reconnecting.set(false);
    }
  }

  private holdsFocus(): boolean {
    return this.shell.mixerOpen() && !dialogOpen() && !this.shell.paletteOpen();
  }

  private onDocumentKey(event: KeyboardEvent): void {
    if (event.defaultPrevented) return;
    if (event.key === 'Escape') {
      if (!this.shell.mixerOpen()) return;
      event.preventDefault();
      this.shell.closeMixer();
      setTimeout(() => this.chevron()?.nativeElement.focus());
      return;
    }
    if (event.key !== 'm' && event.key !== 'M') return;
    if (this.drag.active() || event.ctrlKey || event.metaKey || event.altKey || event.repeat) return;
    if (isTypingTarget(event.target) || this.shell.paletteOpen()) return;
    const target = event.target as HTMLElement | null;
    if (target?.closest?.('[aria-modal="true"]')) return;
    for (const sound of this.library.sounds().values()) {
      if (sound.hotkey && eventMatchesShortcut(event, sound.hotkey)) return;
    }
    event.preventDefault();
    void this.toggleMute();
  }

  /** The open mixer holds the focus with the dock: the board behind it takes none. */
  private keepTabInMixer(event: KeyboardEvent): void {
    if (event.ctrlKey || event.altKey || event.metaKey) return;
    const host = this.host.nativeElement;
    const stops = this.mixerStops();
    let active = document.activeElement as HTMLElement | null;
    const menu = active?.closest?.('[role="menu"]');
    if (menu && host.contains(menu)) active = menu.parentElement?.querySelector<HTMLElement>('[aria-haspopup="menu"]') ?? active;
    const next = tabCycle(stops.length, active ? stops.indexOf(active) : -1, event.shiftKey);
    if (next === null) return;
    event.preventDefault();
    stops[next]!.focus();
  }

  /** The dock's and the panel's stops; a menu's entries are its own (arrows move among them). */
  private mixerStops(): HTMLElement[] {
    return focusableIn(this.host.nativeElement).filter((el) => !el.closest('[role="menu"]'));
  }

  private keepFocusInMixer(event: FocusEvent): void {
    const target = event.target as HTMLElement | null;
    const host = this.host.nativeElement;
    if (!this.holdsFocus() || !target || target === document.body || host.contains(target)) return;
    // Notifications keep the focus they are given.
    if (target.closest?.('.tsn-islands')) return;
    const stops = this.mixerStops();
    const from = event.relatedTarget as HTMLElement | null;
    const next = tabCycle(stops.length, from ? stops.indexOf(from) : -1, this.tabBack);
    if (next !== null) stops[next]!.focus();
  }

  private onWheel(event: WheelEvent): void {
    if (this.drag.active()) return;
    event.preventDefault();
    const direction = this.wheel.push(event.deltaY, event.deltaMode, performance.now(), window.innerHeight);
    if (direction === 0) return;
    const current = this.mixer.masterVolume();
    const next = wheelVolume(current, direction);
    if (next === current) return;
    this.zone.run(() => {
      void this.mixer.setMasterVolume(next);
      this.toasts.show({
        key: 'master-volume',
        icon: '📡',
        message: `Output volume ${Math.round(next * 100)}%`,
        duration: 1600,
      });
    });
  }
}
