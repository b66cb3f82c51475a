import { NgTemplateOutlet } from '@angular/common';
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
} from '@angular/core';
import type { AudioDevice } from '../core/bridge-records';
import { DUCKING_OPTIONS, NOISE_MODES, VOICE_ENHANCEMENTS, type NoiseMode, type VoiceEnhancement } from '../core/records';
import { ToastService } from '../core/toast.service';
import { OnboardingService } from '../onboarding/onboarding.service';
import { cableInstallable } from '../onboarding/setup-wizard';
import { ShellUiService } from '../shell/shell-ui.service';
import { PadDrag } from '../library/pad-drag.service';
import { FrameLoop } from '../theme/frame-loop';
import { PanelCover, coverOf } from '../theme/panel-cover';
import { AudioControlsService, benchmarkVerdict, measuredCostText } from './audio-controls.service';
import { DiscordTipComponent } from './discord-tip.component';
import { LiveAudio } from './live-audio';
import { menuFocusIndex } from './menu-keys';
import { MeterFaderComponent, type MeterSource } from './meter-fader.component';
import { toggleMicMuteWithNotice } from './mic-mute-notice';
import { MixerService, noiseModeLabel } from './mixer.service';

export type PanelMenu = 'noise' | 'voice' | 'ducking';
export type PanelHint = 'noise' | 'gate' | 'echo' | 'lowcut' | 'voice';

export function duckingLabel(db: number): string {
  return DUCKING_OPTIONS.find((o) => o.value === db)?.label ?? `-${db} dB`;
}

/** The explanation line of the mixer panel. */
export function panelHint(
  hint: PanelHint,
  state: { mode: NoiseMode; testing: NoiseMode | null; gateDelayMs: number; enhancementNote: string },
): string {
  switch (hint) {
    case 'noise':
      if (state.testing) return `${noiseModeLabel(state.testing)}: testing this computer…`;
      return NOISE_MODES.find((m) => m.mode === state.mode)?.note ?? '';
    case 'gate':
      if (state.mode === 'off') return 'Requires Noise Suppression';
      return state.gateDelayMs > 0
        ? `Mutes knocks and thuds when you are not speaking. Adds ${state.gateDelayMs} ms of delay`
        : 'Mutes knocks and thuds when you are not speaking. No added delay';
    case 'echo':
      return 'For speakers: takes your sounds out of what your mic picks up again. Leave it off with headphones. Adds about 4 ms (14 ms with Noise Suppression off).';
    case 'lowcut':
      return 'Removes rumble under 80 Hz: desk bumps, handling noise, hum.';
    case 'voice':
      return `${state.enhancementNote} No added delay.`;
  }
}

type HintState = Parameters<typeof panelHint>[1];

/**
 * Every line the explanation can show from this state, whichever control is pointed at or picked
 * next: they share one box, so its height never changes under the pointer.
 */
export function panelHintVariants(state: HintState): string[] {
  const hints: PanelHint[] = ['noise', 'gate', 'echo', 'lowcut', 'voice'];
  const texts = hints.map((h) => panelHint(h, state));
  for (const m of NOISE_MODES) {
    texts.push(panelHint('noise', { ...state, mode: m.mode, testing: null }));
    texts.push(panelHint('noise', { ...state, testing: m.mode }));
  }
  for (const e of VOICE_ENHANCEMENTS) texts.push(panelHint('voice', { ...state, enhancementNote: e.note }));
  return [...new Set(texts)];
}

interface MenuItem {
  value: NoiseMode;
  label: string;
  note?: string;
  tags: string[];
  /** Known not to run here by its measurement: shown muted, and a click says why at once. */
  unavailable: boolean;
}

/** A node with a device, a fader and a button: the microphone and the monitoring. */
interface FaderNode {
  icon: string;
  name: string;
  device: string;
  /** The device's name again as the tooltip, or none. */
  deviceTitle: string | null;
  lost: boolean;
  /** The fader's label and meter: also set as attributes of its element, as the other nodes' written ones are. */
  label: string;
  meter: MeterSource;
  max: number;
  value: number;
  muted: boolean;
  setValue: (value: number) => void;
  pressed: boolean;
  buttonLabel: string;
  buttonText: string;
  press: () => void;
  note: string | null;
}

interface DeviceOption {
  value: string;
  label: string;
}

/** Entries of a device list: a first empty entry, the devices, and a chosen device that is gone. */
export function deviceOptions(list: readonly AudioDevice[], missing: string | null, markDefault: boolean): DeviceOption[] {
  const out = list.map((d) => ({ value: d.id, label: markDefault && d.isDefault ? `${d.name} (Default)` : d.name }));
  if (missing) out.push({ value: missing, label: `${missing} (disconnected)` });
  return out;
}

/** The whole audio path: microphone, voice, sounds, output, ducking, monitoring and the devices. */
@Component({
  selector: 'app-mixer-panel',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MeterFaderComponent, DiscordTipComponent, NgTemplateOutlet],
  styles: `
    .tsn-mixer-scrim { position: fixed; inset: 0; z-index: 40; }
    .tsn-mixer-panel { position: fixed; z-index: 41; left: 50%; bottom: 4.4rem; transform: translateX(-50%);
      width: min(44rem, calc(100vw - 2rem)); max-height: calc(100vh - 4.4rem - var(--tsn-top-band)); overflow: hidden; padding: 1rem;
      display: flex; flex-direction: column;
      background: var(--tsn-panel-solid); border: 1px solid var(--tsn-edge); border-radius: var(--tsn-radius-lg, 1rem);
      box-shadow: var(--tsn-panel-shadow); color: var(--tsn-text); container-type: inline-size; }
    /* Head and key hints stay in sight; what does not fit between them (in a small window) scrolls. */
    /* Its scrollbar's room is kept while nothing overflows: an open menu that makes it scroll moves no node. */
    .tsn-mixer-body { flex: 0 1 auto; min-height: 0; overflow: auto; scrollbar-gutter: stable; margin: 0 -0.5rem; padding: 0 0.5rem; }
    /* A label as wide as its longest value: a new value never wraps a chip or moves its neighbours. */
    .tsn-fixed-label { display: inline-grid; }
    .tsn-fixed-label > * { grid-area: 1 / 1; }
    .tsn-fixed-label > [aria-hidden='true'] { visibility: hidden; }
    .tsn-mixer-head { flex: none; display: flex; justify-content: space-between; align-items: baseline; margin-bottom: 0.75rem; }
    .tsn-mixer-head h2 { margin: 0; font-size: 1rem; }
    .tsn-mixer-head small, .tsn-small { color: var(--tsn-text-muted); font-size: 0.72rem; }
    .tsn-flow { display: grid; grid-template-columns: 1fr 0.6rem 1.6fr 0.6rem 1fr 0.6rem 1fr; gap: 0.3rem; align-items: start; }
    .tsn-wire { align-self: center; height: 2px; background: var(--tsn-edge); }
    .tsn-flow.is-paused .tsn-wire { opacity: 0.4; }
    .tsn-node { background: var(--tsn-surface); border: 1px solid var(--tsn-hairline); border-radius: 0.7rem; padding: 0.55rem;
      display: flex; flex-direction: column; gap: 0.4rem; min-width: 0; }
    .tsn-node-title { display: flex; flex-wrap: wrap; gap: 0 0.35rem; align-items: baseline; font-size: 0.82rem; font-weight: 600; min-width: 0; }
    /* The device's name on a line of its own, whole up to two lines: a node is too narrow to share one with the title. */
    .tsn-node-title small { flex: 1 0 100%; min-width: 0; font-weight: 400; overflow: hidden; overflow-wrap: anywhere;
      display: -webkit-box; -webkit-box-orient: vertical; -webkit-line-clamp: 2; }
    .tsn-node { position: relative; }
    /* In the title's corner: the warning coming and going moves nothing. */
    .tsn-lost { position: absolute; top: 0.55rem; right: 0.55rem; color: var(--tsn-danger-text); font-size: 0.72rem; }
    .tsn-chips { display: flex; flex-wrap: wrap; gap: 0.25rem; }
    .tsn-chip { font-size: 0.72rem; padding: 0.15rem 0.45rem; border-radius: 999px; background: var(--tsn-chip); border: 1px solid var(--tsn-hairline); color: inherit; cursor: pointer; }
    .tsn-chip.is-on { border-color: var(--tsn-accent-2); color: var(--tsn-text); background: var(--tsn-chip-hover); }
    .tsn-chip[aria-disabled='true'] { opacity: 0.45; cursor: default; }
    .tsn-menu-wrap { position: relative; display: inline-block; }
    .tsn-menu { position: absolute; z-index: 5; top: 100%; left: 0; min-width: 14rem; margin-top: 0.2rem; padding: 0.25rem;
      background: var(--tsn-panel-solid); border: 1px solid var(--tsn-edge); border-radius: 0.6rem; }
    .tsn-menu [role='menuitemradio'] { display: block; width: 100%; text-align: left; padding: 0.35rem 0.5rem; border-radius: 0.4rem;
      background: none; border: 0; color: inherit; font-size: 0.78rem; cursor: pointer; }
    .tsn-menu [role='menuitemradio']:focus, .tsn-menu [aria-checked='true'] { background: var(--tsn-chip-hover); }
    .tsn-menu [role='menuitemradio'].is-unavailable { color: var(--tsn-text-muted); }
    .tsn-tag { margin-left: 0.3rem; font-size: 0.65rem; color: var(--tsn-warning-text); }
    .tsn-tags { display: flex; flex-wrap: wrap; gap: 0.1rem 0.4rem; }
    .tsn-tags .tsn-tag { margin-left: 0; white-space: nowrap; }
    .tsn-notes { margin: 0.7rem 0; font-size: 0.78rem; color: var(--tsn-text-muted); display: flex; flex-direction: column; gap: 0.3rem; }
    .tsn-hint { display: grid; }
    .tsn-hint > * { grid-area: 1 / 1; }
    .tsn-hint > [aria-hidden='true'], .tsn-notes > .is-idle { visibility: hidden; }
    .tsn-link { background: none; border: 0; color: var(--tsn-accent-1); padding: 0; cursor: pointer; font-size: 0.78rem; text-align: left; }
    .tsn-row2 { display: grid; grid-template-columns: 1fr 1fr; gap: 0.5rem; }
    .tsn-ducking.is-acting { outline: 2px solid var(--tsn-accent-2); }
    .tsn-devices { display: grid; grid-template-columns: repeat(3, 1fr); gap: 0.5rem; margin-top: 0.6rem; }
    .tsn-devices label { display: flex; flex-direction: column; gap: 0.2rem; font-size: 0.72rem; color: var(--tsn-text-muted); }
    .tsn-devices select { background: var(--tsn-surface); color: var(--tsn-text); border: 1px solid var(--tsn-edge); border-radius: 0.4rem; padding: 0.3rem; }
    .tsn-icon-btn { background: var(--tsn-chip); border: 1px solid var(--tsn-hairline); border-radius: 0.5rem; color: inherit; cursor: pointer; padding: 0.2rem 0.45rem; }
    .tsn-icon-btn[aria-pressed='true'] { border-color: var(--tsn-danger-text); }
    .tsn-footer { flex: none; margin-top: 0.5rem; font-size: 0.7rem; color: var(--tsn-text-muted); text-align: center; }
    @container (max-width: 40rem) {
      .tsn-flow { grid-template-columns: 1fr 1fr; }
      .tsn-wire { display: none; }
      .tsn-row2, .tsn-devices { grid-template-columns: 1fr; }
    }
  `,
  template: `
    <div class="tsn-mixer-scrim" (pointerdown)="shell.closeMixer()"></div>
    <section class="tsn-mixer-panel" role="dialog" aria-modal="false" aria-labelledby="tsn-mixer-heading" data-testid="mixer-panel">
      <div class="tsn-mixer-head">
        <h2 id="tsn-mixer-heading">What others hear</h2>
        <small>left to right</small>
      </div>

      <div class="tsn-mixer-body">
      <div class="tsn-flow" [class.is-paused]="!mixer.isRunning()">
        <ng-container *ngTemplateOutlet="faderNode; context: { $implicit: micNode() }" />
        <div class="tsn-wire" aria-hidden="true"></div>
        <div class="tsn-node">
          <div class="tsn-node-title"><span aria-hidden="true">✨</span> Your voice</div>
          <div class="tsn-chips">
            <span class="tsn-menu-wrap">
              <button
                #noiseButton
                type="button"
                class="tsn-chip"
                aria-haspopup="menu"
                [attr.aria-expanded]="menu() === 'noise'"
                [class.is-on]="audio.noiseSuppressionOn()"
                title="Noise suppression: reduce background noise (fans, keyboard)"
                (click)="toggleMenu('noise')"
                (keydown)="menuButtonKey($event, 'noise')"
                (pointerenter)="hint.set('noise')"
                (focus)="hint.set('noise')"
              ><span class="tsn-fixed-label"><span>Noise · {{ noiseLabel() }}</span>@for (l of noiseLabels; track l) {<span aria-hidden="true">Noise · {{ l }}</span>}</span></button>
              @if (menu() === 'noise') {
                <div class="tsn-menu" role="menu" aria-label="Noise suppression" (keydown)="menuKey($event)">
                  @for (item of noiseItems(); track item.value) {
                    <button type="button" role="menuitemradio" [attr.aria-checked]="item.value === audio.noiseSuppression()" [class.is-unavailable]="item.unavailable" (click)="pickNoise(item.value)">
                      {{ item.label }}
                      @if (item.tags.length) {
                        <span class="tsn-tags">@for (tag of item.tags; track tag) { <span class="tsn-tag">{{ tag }}</span> }</span>
                      }
                      <div class="tsn-small">{{ item.note }}</div>
                    </button>
                  }
                </div>
              }
            </span>
            <button
              type="button"
              class="tsn-chip"
              [class.is-on]="audio.voiceGate()"
              [attr.aria-disabled]="!audio.noiseSuppressionOn()"
              (click)="gate()"
              (pointerenter)="hint.set('gate')"
              (focus)="hint.set('gate')"
            >Voice gate</button>
            <button
              type="button"
              class="tsn-chip"
              [class.is-on]="audio.voiceProcessing().echoCancellation"
              (click)="flip('echo')"
              (pointerenter)="hint.set('echo')"
              (focus)="hint.set('echo')"
            >Echo cancellation <span class="tsn-tag">Experimental</span></button>
            <button
              type="button"
              class="tsn-chip"
              [class.is-on]="audio.voiceProcessing().lowCut"
              (click)="flip('lowcut')"
              (pointerenter)="hint.set('lowcut')"
              (focus)="hint.set('lowcut')"
            >Low cut</button>
            <span class="tsn-menu-wrap">
              <button
                type="button"
                class="tsn-chip"
                aria-haspopup="menu"
                [attr.aria-expanded]="menu() === 'voice'"
                [class.is-on]="audio.levelsVoice()"
                (click)="toggleMenu('voice')"
                (keydown)="menuButtonKey($event, 'voice')"
                (pointerenter)="hint.set('voice')"
                (focus)="hint.set('voice')"
              ><span class="tsn-fixed-label"><span>Voice · {{ voiceLabel() }}</span>@for (l of voiceLabels; track l) {<span aria-hidden="true">Voice · {{ l }}</span>}</span></button>
              @if (menu() === 'voice') {
                <div class="tsn-menu" role="menu" aria-label="Voice" (keydown)="menuKey($event)">
                  @for (item of voiceItems; track item.value) {
                    <button type="button" role="menuitemradio" [attr.aria-checked]="item.value === audio.voiceProcessing().voiceEnhancement" (click)="pickVoice(item.value)">
                      {{ item.label }}
                      <div class="tsn-small">{{ item.note }}</div>
                    </button>
                  }
                </div>
              }
            </span>
          </div>
        </div>
        <div class="tsn-wire" aria-hidden="true"></div>
        <div class="tsn-node">
          <div class="tsn-node-title"><span aria-hidden="true">✦</span> Sounds <small>soundboard</small></div>
          <app-meter-fader
            label="Sounds volume"
            meter="sounds"
            [max]="2"
            [showLabel]="false"
            [value]="mixer.soundboardVolume()"
            (valueChange)="mixer.setSoundboardVolume($event)"
          />
          <span class="tsn-small">Sounds play at a similar loudness. 100% sits a little above a normal voice.</span>
        </div>
        <div class="tsn-wire" aria-hidden="true"></div>
        <div class="tsn-node">
          <div class="tsn-node-title">
            <span aria-hidden="true">📡</span> Output <small [title]="audio.outputDeviceName()">{{ audio.outputDeviceName() }}</small>
          </div>
          @if (outputLost()) { <span class="tsn-lost">Disconnected</span> }
          <app-meter-fader
            label="Output volume"
            meter="output"
            [max]="1"
            [showLabel]="false"
            [value]="mixer.masterVolume()"
            (valueChange)="mixer.setMasterVolume($event)"
          />
          <span class="tsn-small">What the virtual microphone sends. It does not change what you hear.</span>
        </div>
      </div>

      <div class="tsn-notes">
        <div class="tsn-hint">
          <div aria-live="polite" data-testid="mixer-hint">{{ hintText() }}</div>
          @for (text of hintVariants(); track text) { <div aria-hidden="true">{{ text }}</div> }
        </div>
        <div [class.is-idle]="!audio.levelsVoice()" [attr.aria-hidden]="!audio.levelsVoice()">
          Turn off Automatic Gain Control in Discord: both level your voice, and they can fight each other.
        </div>
        <button type="button" class="tsn-link" [attr.aria-expanded]="tipOpen()" (click)="tipOpen.set(!tipOpen())">
          Using Discord? Suggested settings
        </button>
        @if (tipOpen()) { <app-discord-tip /> }
      </div>

      <div class="tsn-row2">
        <div class="tsn-node tsn-ducking" [class.is-acting]="ducking()">
          <span class="tsn-menu-wrap">
            <button
              type="button"
              class="tsn-chip"
              aria-haspopup="menu"
              [attr.aria-expanded]="menu() === 'ducking'"
              (click)="toggleMenu('ducking')"
              (keydown)="menuButtonKey($event, 'ducking')"
            ><span class="tsn-fixed-label"><span><span aria-hidden="true">🦆</span> Lower sounds while I speak · {{ duckLabel() }}</span>@for (l of duckLabels; track l) {<span aria-hidden="true">🦆 Lower sounds while I speak · {{ l }}</span>}</span></button>
            @if (menu() === 'ducking') {
              <div class="tsn-menu" role="menu" aria-label="Lower sounds while I speak" (keydown)="menuKey($event)">
                @for (item of duckingItems; track item.value) {
                  <button type="button" role="menuitemradio" [attr.aria-checked]="item.value === audio.voiceProcessing().duckingDb" (click)="pickDucking(item.value)">
                    {{ item.label }}
                  </button>
                }
              </div>
            }
          </span>
          <span class="tsn-small">Your voice stays clear over loud sounds. On speakers, turn on Echo Cancellation too, or sounds with voices can lower themselves.</span>
        </div>
        <ng-container *ngTemplateOutlet="faderNode; context: { $implicit: monitoringNode() }" />
      </div>

      <div class="tsn-devices">
        <label>
          Microphone
          <select data-testid="mixer-input" (change)="pickDevice('input', $event)">
            <option value="" [selected]="!audio.selectedInputId()">-- Select Microphone --</option>
            @for (o of inputOptions(); track o.value) {
              <option [value]="o.value" [selected]="o.value === audio.selectedInputId()">{{ o.label }}</option>
            }
          </select>
        </label>
        <label>
          Virtual mic
          <select data-testid="mixer-output" (change)="pickDevice('output', $event)">
            <option value="" [selected]="!audio.selectedOutputId()">-- Select Virtual Output --</option>
            @for (o of outputOptions(); track o.value) {
              <option [value]="o.value" [selected]="o.value === audio.selectedOutputId()">{{ o.label }}</option>
            }
          </select>
        </label>
        @if (cableSetup()) {
          <button type="button" data-testid="mixer-cable-setup" (click)="tour.open('cable')">Set up the virtual cable…</button>
        }
        <label>
          Monitoring
          <select data-testid="mixer-preview" (change)="pickDevice('preview', $event)">
            <option value="" [selected]="!audio.selectedPreviewId()">-- System Default --</option>
            @for (o of previewOptions(); track o.value) {
              <option [value]="o.value" [selected]="o.value === audio.selectedPreviewId()">{{ o.label }}</option>
            }
          </select>
        </label>
      </div>
      </div>

      <div class="tsn-footer">
        Drag or use arrow keys · double-click = 100% · wheel on the dock = output volume · M = mute mic · Esc = close
      </div>
    </section>

    <ng-template #faderNode let-node>
      <div class="tsn-node">
        <div class="tsn-node-title">
          <span aria-hidden="true">{{ node.icon }}</span> {{ node.name }} <small [attr.title]="node.deviceTitle">{{ node.device }}</small>
        </div>
        @if (node.lost) { <span class="tsn-lost">Disconnected</span> }
        <app-meter-fader
          [label]="node.label"
          [attr.label]="node.label"
          [meter]="node.meter"
          [attr.meter]="node.meter"
          [max]="node.max"
          [showLabel]="false"
          [value]="node.value"
          [muted]="node.muted"
          (valueChange)="node.setValue($event)"
        />
        <button
          type="button"
          class="tsn-icon-btn"
          [attr.aria-pressed]="node.pressed"
          [attr.aria-label]="node.buttonLabel"
          (click)="node.press()"
        >{{ node.buttonText }}</button>
        @if (node.note) { <span class="tsn-small">{{ node.note }}</span> }
      </div>
    </ng-template>
  `,
})
export class MixerPanelComponent {
  protected readonly shell = inject(ShellUiService);
  protected readonly mixer = inject(MixerService);
  protected readonly audio = inject(AudioControlsService);
  protected readonly tour = inject(OnboardingService);
  private readonly toasts = inject(ToastService);
  private readonly live = inject(LiveAudio);
  private readonly frames = inject(FrameLoop);
  private readonly zone = inject(NgZone);
  private readonly host = inject<ElementRef<HTMLElement>>(ElementRef);

  readonly menu = signal<PanelMenu | null>(null);
  readonly hint = signal<PanelHint>('noise');
  readonly tipOpen = signal(false);
  readonly ducking = signal(false);
  private menuButton: HTMLElement | null = null;
  private stopDuckTask: (() => void) | null = null;

  protected readonly voiceItems = VOICE_ENHANCEMENTS;
  protected readonly duckingItems = DUCKING_OPTIONS;
  protected readonly noiseLabels = NOISE_MODES.map((m) => m.label);
  protected readonly voiceLabels = VOICE_ENHANCEMENTS.map((e) => e.label);
  protected readonly duckLabels = DUCKING_OPTIONS.map((o) => o.label);
  protected readonly noiseItems = computed<MenuItem[]>(() =>
    NOISE_MODES.map((m) => {
      const tags: string[] = [];
      if (m.experimental) tags.push('Experimental');
      const benchmark = this.audio.noiseBenchmarks().get(m.mode);
      const verdict = benchmarkVerdict(benchmark);
      const cost = measuredCostText(benchmark);
      if (verdict === 'not_available') tags.push('Not available in this build');
      else if (verdict === 'too_heavy') tags.push('Too heavy for this computer');
      else if (cost) tags.push(cost);
      if (this.audio.noiseModeTesting() === m.mode) tags.push('Testing this computer…');
      return { value: m.mode, label: m.label, note: m.note, tags, unavailable: verdict === 'not_available' || verdict === 'too_heavy' };
    }),
  );

  readonly inputLost = this.mixer.inputLost;
  readonly outputLost = this.mixer.outputLost;
  readonly monitoringLost = this.mixer.monitoringLost;
  protected readonly micNode = computed<FaderNode>(() => {
    const muted = this.audio.micMuted();
    return {
      icon: '🎙',
      name: 'Mic',
      device: this.audio.inputDeviceName(),
      deviceTitle: this.audio.inputDeviceName(),
      lost: this.inputLost(),
      label: 'Mic volume',
      meter: 'input',
      max: 2,
      value: this.audio.micVolume(),
      muted,
      setValue: (v) => void this.audio.setMicVolume(v),
      pressed: muted,
      buttonLabel: muted ? 'Unmute microphone (M)' : 'Mute microphone (M)',
      buttonText: muted ? '🔇' : '🎙',
      press: () => void this.toggleMute(),
      note: null,
    };
  });
  protected readonly monitoringNode = computed<FaderNode>(() => {
    const hearing = this.audio.micMonitoring();
    return {
      icon: '🎧',
      name: 'Monitoring',
      device: this.audio.previewDeviceName(),
      deviceTitle: null,
      lost: this.monitoringLost(),
      label: 'Monitoring volume',
      meter: 'monitoring',
      max: 2,
      value: this.mixer.monitoringVolume(),
      muted: false,
      setValue: (v) => void this.mixer.setMonitoringVolume(v),
      pressed: hearing,
      buttonLabel: 'Hear myself',
      buttonText: '👂',
      press: () => void this.audio.setMicMonitoring(!this.audio.micMonitoring()),
      note: 'What you hear on the Monitoring device, such as your headphones. It does not change what others hear.',
    };
  });
  readonly noiseLabel = computed(() => noiseModeLabel(this.audio.noiseSuppression()));
  readonly voiceLabel = computed(
    () => VOICE_ENHANCEMENTS.find((e) => e.value === this.audio.voiceProcessing().voiceEnhancement)?.label ?? 'Off',
  );
  readonly duckLabel = computed(() => duckingLabel(this.audio.voiceProcessing().duckingDb));
  private readonly hintState = computed<HintState>(() => ({
    mode: this.audio.noiseSuppression(),
    testing: this.audio.noiseModeTesting(),
    gateDelayMs: this.audio.voiceGateDelayMs(),
    enhancementNote: this.audio.voiceEnhancementNote(),
  }));
  readonly hintText = computed(() => panelHint(this.hint(), this.hintState()));
  protected readonly hintVariants = computed(() => panelHintVariants(this.hintState()));
  readonly inputOptions = computed(() => deviceOptions(this.audio.inputDevices(), this.audio.missingInputId(), true));
  /** No virtual output yet, on a platform where Tessarindo installs the cable itself. */
  readonly cableSetup = computed(
    () => this.audio.loaded() && this.audio.virtualOutputDevices().length === 0 && cableInstallable(this.tour.os()),
  );
  readonly outputOptions = computed(() =>
    deviceOptions(this.audio.virtualOutputDevices(), this.audio.missingOutputId(), false),
  );
  readonly previewOptions = computed(() =>
    deviceOptions(this.audio.physicalOutputDevices(), this.audio.missingPreviewId(), true),
  );

  constructor() {
    void this.audio.load(false);
    const destroy = inject(DestroyRef);
    // The panel leaves a band at the top of the window for one notification (the newest).
    this.toasts.limitVisible(1);
    destroy.onDestroy(() => this.toasts.limitVisible(null));
    const removeWake = this.live.onWake(() => this.startDuckTask());
    const onDocDown = (event: PointerEvent) => this.outsidePress(event);
    document.addEventListener('pointerdown', onDocDown, true);
    destroy.onDestroy(() => {
      removeWake();
      this.stopDuckTask?.();
      document.removeEventListener('pointerdown', onDocDown, true);
    });
    afterNextRender(() => {
      if (this.live.active) this.startDuckTask();
      this.host.nativeElement.querySelector<HTMLElement>('[role="slider"]')?.focus();
    });
    this.publishCover(destroy);
  }

  /** What the open panel hides, for the board beneath; nothing while it closes or a drag shows through it. */
  private publishCover(destroy: DestroyRef): void {
    const cover = inject(PanelCover);
    const drag = inject(PadDrag);
    const panel = signal<HTMLElement | null>(null);
    const measured = signal(0);
    effect(() => {
      measured();
      const el = panel();
      cover.set(el && this.shell.mixerOpen() && !drag.active() ? coverOf(el) : null);
    });
    const remeasure = () => measured.update((n) => n + 1);
    afterNextRender(() => {
      const el = this.host.nativeElement.querySelector<HTMLElement>('.tsn-mixer-panel');
      if (!el) return;
      panel.set(el);
      this.zone.runOutsideAngular(() => {
        const sizes = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(remeasure);
        sizes?.observe(el);
        window.addEventListener('resize', remeasure);
        destroy.onDestroy(() => {
          sizes?.disconnect();
          window.removeEventListener('resize', remeasure);
        });
      });
    });
    destroy.onDestroy(() => cover.set(null));
  }

  private startDuckTask(): void {
    if (this.stopDuckTask) return;
    this.zone.runOutsideAngular(() => {
      this.stopDuckTask = this.frames.add(() => {
        if (!this.live.drawDue) return;
        const acting = this.live.levels.duckingDb > 0.5 && this.live.levels.sounds > 0.001;
        const box = this.host.nativeElement.querySelector('.tsn-ducking');
        box?.classList.toggle('is-acting', acting);
        if (!acting && !this.live.active) {
          this.stopDuckTask?.();
          this.stopDuckTask = null;
        }
      }, { paced: true });
    });
  }

  protected toggleMute(): Promise<void> {
    return toggleMicMuteWithNotice(this.audio, this.toasts);
  }

  protected gate(): void {
    this.hint.set('gate');
    if (this.audio.noiseSuppression() !== 'off') void this.audio.toggleVoiceGate();
  }

  protected flip(which: 'echo' | 'lowcut'): void {
    this.hint.set(which);
    const p = this.audio.voiceProcessing();
    void this.audio.updateVoiceProcessing(which === 'echo' ? { echoCancellation: !p.echoCancellation } : { lowCut: !p.lowCut });
  }

  protected toggleMenu(menu: PanelMenu, event?: Event): void {
    if (this.menu() === menu) {
      this.closeMenu(false);
      return;
    }
    this.menuButton = (event?.currentTarget as HTMLElement) ?? (document.activeElement as HTMLElement | null);
    this.menu.set(menu);
    setTimeout(() => {
      const list = this.menuList();
      const items = this.items(list);
      (list?.querySelector<HTMLElement>('[aria-checked="true"]') ?? items[0])?.focus();
    });
  }

  protected menuButtonKey(event: KeyboardEvent, menu: PanelMenu): void {
    if (event.key === 'ArrowDown' && this.menu() !== menu) {
      event.preventDefault();
      this.toggleMenu(menu, event);
    }
  }

  private menuList(): HTMLElement | null {
    return this.host.nativeElement.querySelector<HTMLElement>('.tsn-menu');
  }

  private items(list: HTMLElement | null): HTMLElement[] {
    return list ? [...list.querySelectorAll<HTMLElement>('[role="menuitemradio"]')] : [];
  }

  protected menuKey(event: KeyboardEvent): void {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      this.closeMenu(true);
      return;
    }
    if (event.key === 'Tab') {
      this.menu.set(null);
      return;
    }
    const items = this.items(this.menuList());
    const next = menuFocusIndex(event.key, items.indexOf(document.activeElement as HTMLElement), items.length);
    if (next === null) return;
    event.preventDefault();
    items[next]?.focus();
  }

  private closeMenu(focusButton: boolean): void {
    this.menu.set(null);
    if (focusButton) this.menuButton?.focus();
  }

  private outsidePress(event: PointerEvent): void {
    if (!this.menu()) return;
    const target = event.target as Node | null;
    const wrap = this.menuList()?.parentElement;
    if (target && wrap?.contains(target)) return;
    this.menu.set(null);
  }

  protected pickNoise(mode: NoiseMode): void {
    this.hint.set('noise');
    this.closeMenu(true);
    void this.audio.setNoiseSuppression(mode);
  }

  protected pickVoice(preset: VoiceEnhancement): void {
    this.hint.set('voice');
    this.closeMenu(true);
    void this.audio.setVoiceEnhancement(preset);
  }

  protected pickDucking(db: number): void {
    this.closeMenu(true);
    void this.audio.setDucking(db);
  }

  protected pickDevice(kind: 'input' | 'output' | 'preview', event: Event): void {
    const value = (event.target as HTMLSelectElement).value || null;
    if (kind === 'input') void this.audio.setInputDevice(value);
    else if (kind === 'output') void this.audio.setOutputDevice(value);
    else void this.audio.setPreviewDevice(value);
  }
}
