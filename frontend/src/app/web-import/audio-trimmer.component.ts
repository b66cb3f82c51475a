import { ChangeDetectionStrategy, Component, DestroyRef, InjectionToken, effect, inject, input, output, signal, untracked } from '@angular/core';
import type { TrimRange } from '../core/records';
import { TrimEditorComponent, type Playhead } from '../editor/trim-editor.component';
import { WaveformCache } from '../library/waveform-cache.service';
import { UI_CLOCK } from '../theme/tokens';
import { clampTrimEnd, clampTrimStart, selectionText, tenths } from './web-import-logic';

const TRIMMER_PEAKS = 400;
const PLAY_CHECK_MS = 50;

/** The part of a media element the trimmer plays. */
export interface PlayableAudio {
  currentTime: number;
  readonly paused: boolean;
  play(): Promise<void> | void;
  pause(): void;
  removeAttribute?(name: string): void;
}

/** Makes the player of an audio address; replaceable in tests. */
export const TRIMMER_AUDIO = new InjectionToken<(url: string) => PlayableAudio>('TRIMMER_AUDIO', {
  providedIn: 'root',
  factory: () => (url: string) => {
    const audio = new Audio();
    audio.preload = 'auto';
    audio.src = url;
    return audio;
  },
});

/** Plays a selection of one audio address and pauses once the play position reaches its end. */
export class SelectionPlayer {
  readonly playing = signal(false);
  private audio: PlayableAudio | null = null;
  private url = '';
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly make: (url: string) => PlayableAudio) {}

  async play(url: string, start: number, end: () => number): Promise<void> {
    this.pause();
    if (!this.audio || this.url !== url) {
      this.drop();
      this.audio = this.make(url);
      this.url = url;
    }
    const audio = this.audio;
    audio.currentTime = start;
    this.playing.set(true);
    this.timer = setInterval(() => {
      if (audio.paused || audio.currentTime >= end()) this.pause();
    }, PLAY_CHECK_MS);
    try {
      await audio.play();
    } catch (error) {
      if (this.audio === audio) this.pause();
      console.error('Could not play the selection:', error);
    }
  }

  pause(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    if (this.audio && !this.audio.paused) this.audio.pause();
    this.playing.set(false);
  }

  /** Stops and lets go of the audio. */
  drop(): void {
    this.pause();
    this.audio?.removeAttribute?.('src');
    this.audio = null;
    this.url = '';
  }
}

/** Picks the part of a long download to keep: waveform with handles, typed times, playback of the part. */
@Component({
  selector: 'app-audio-trimmer',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [TrimEditorComponent],
  styles: `
    :host { display: block; margin: 0.4rem 0; }
    .row { display: flex; gap: 0.5rem; align-items: center; margin: 0.4rem 0; }
    label { display: flex; gap: 0.3rem; align-items: center; font-size: 0.8rem; }
    input { width: 6rem; background: var(--tsn-surface); color: var(--tsn-text); border: 1px solid var(--tsn-edge); border-radius: 0.45rem; padding: 0.3rem 0.45rem; }
    .btn { background: var(--tsn-chip); color: var(--tsn-text); border: 1px solid var(--tsn-hairline); border-radius: 999px; padding: 0.2rem 0.6rem; font-size: 0.75rem; cursor: pointer; }
    .length { font-variant-numeric: tabular-nums; color: var(--tsn-text-muted); font-size: 0.8rem; }
  `,
  template: `
    <app-trim-editor
      [peaks]="peaks()"
      [duration]="duration()"
      [start]="startTime()"
      [end]="endTime()"
      [playhead]="playhead()"
      (trimCommit)="region($event)"
    />
    <div class="row">
      <label>Start
        <input type="number" data-testid="trim-start" step="0.1" min="0" [max]="maxStart()" [value]="startTime()"
          (change)="typeStart($any($event.target).valueAsNumber)" />
      </label>
      <label>End
        <input type="number" data-testid="trim-end" step="0.1" [min]="startTime() + 0.5" [max]="duration()" [value]="endTime()"
          (change)="typeEnd($any($event.target).valueAsNumber)" />
      </label>
      <span class="length">{{ selectionText(endTime() - startTime()) }}</span>
    </div>
    <div class="row">
      <button type="button" class="btn" (click)="togglePlay()">{{ player.playing() ? 'Pause' : 'Play Selection' }}</button>
      <button type="button" class="btn" (click)="reset()">Reset</button>
    </div>
  `,
})
export class AudioTrimmerComponent {
  readonly audioUrl = input.required<string>();
  readonly duration = input(0);
  readonly initialEnd = input<number | undefined>(undefined);
  /** The file whose waveform is drawn. */
  readonly wavePath = input<string | null>(null);
  readonly selectionChange = output<TrimRange>();

  private readonly waves = inject(WaveformCache);
  private readonly clock = inject(UI_CLOCK);
  protected readonly player = new SelectionPlayer(inject(TRIMMER_AUDIO));
  protected readonly selectionText = selectionText;
  readonly startTime = signal(0);
  readonly endTime = signal(0);
  readonly peaks = signal<Uint8Array | null>(null);
  protected readonly playhead = signal<Playhead | null>(null);

  constructor() {
    effect(() => {
      const end = this.firstEnd();
      untracked(() => {
        this.startTime.set(0);
        this.endTime.set(end);
      });
    });
    effect(() => {
      const path = this.wavePath();
      untracked(() => this.peaks.set(null));
      if (!path) return;
      void this.waves.load(path, TRIMMER_PEAKS).then((peaks) => {
        if (this.wavePath() === path) this.peaks.set(peaks);
      });
    });
    effect(() => {
      if (!this.player.playing()) untracked(() => this.playhead.set(null));
    });
    inject(DestroyRef).onDestroy(() => this.player.drop());
  }

  private firstEnd(): number {
    const d = Math.max(0, this.duration() || 0);
    return Math.min(this.initialEnd() ?? d, d);
  }

  protected maxStart(): number {
    return Math.max(0, this.endTime() - 0.5);
  }

  private emit(): void {
    this.selectionChange.emit({ start: this.startTime(), end: this.endTime() });
  }

  protected region(range: TrimRange): void {
    this.startTime.set(tenths(range.start));
    this.endTime.set(tenths(range.end));
    this.emit();
  }

  protected typeStart(value: number): void {
    this.startTime.set(clampTrimStart(value, this.endTime()));
    this.emit();
  }

  protected typeEnd(value: number): void {
    this.endTime.set(clampTrimEnd(value, this.startTime(), this.duration()));
    this.emit();
  }

  protected reset(): void {
    this.startTime.set(0);
    this.endTime.set(this.firstEnd());
    this.emit();
  }

  protected togglePlay(): void {
    if (this.player.playing()) {
      this.player.pause();
      return;
    }
    this.playhead.set({ startedAt: this.clock(), rate: 1 });
    void this.player.play(this.audioUrl(), this.startTime(), () => this.endTime());
  }
}
