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
  input,
  output,
  signal,
  untracked,
  viewChild,
} from '@angular/core';
import { NgComponentOutlet } from '@angular/common';
import { BackendBridge } from '../core/bridge.service';
import { trimWindow, trimmedLength } from '../core/records';
import { ToastService } from '../core/toast.service';
import { PadEditorState } from '../editor/pad-editor-state';
import { LiveAudio } from '../mixer/live-audio';
import { fileSrc } from '../platform/platform';
import { FrameLoop } from '../theme/frame-loop';
import { AuroraPadSkinComponent } from '../theme/skins/aurora-pad-skin.component';
import { PadSkins, type DrivenSkin, type PadSkinView } from '../theme/skins/pad-skin';
import { showProgress } from '../theme/skins/progress-fill.directive';
import { ThemeService } from '../theme/theme.service';
import { focusAfterRemoval, orderOnScreen } from './layout';
import { PadActions } from './pad-actions.service';
import { PadDrag } from './pad-drag.service';
import { ShortcutService, desktopShortcutNote, padShortcutText } from './shortcut.service';
import { SoundboardService } from './soundboard.service';
import { cleanSoundName, formatDuration, soundDisplayName, type PadCell, type SoundRecord } from './sound-records';
import { WaveformCache } from './waveform-cache.service';

export const PAD_PEAKS = 48;
const DOWN_MS = 110;
const CLICK_AFTER_PRESS_MS = 500;
const SAFE_IMAGE_NAME = /^[A-Za-z0-9_.-]+$/;
const isMac = () => typeof navigator !== 'undefined' && /Mac/i.test(navigator.platform);
let nextDescId = 0;

/** The image file's page address, only for a plain file name inside the images folder. */
export function padImageUrl(sound: Pick<SoundRecord, 'image'>, imagesDir: string | null): string | null {
  const name = sound.image?.localPath;
  if (typeof name !== 'string' || name.startsWith('.') || !SAFE_IMAGE_NAME.test(name) || !imagesDir) return null;
  return fileSrc(`${imagesDir}/${name}`);
}

const PROGRESS_STEPS_UNMEASURED = 200;

/** Steps of the progress fill that a pad of this box can show: one per device pixel of its longer side. */
export function progressSteps(box: { width: number; height: number }, pixelRatio: number): number {
  const ratio = Number.isFinite(pixelRatio) && pixelRatio > 0 ? pixelRatio : 1;
  const side = Math.max(box.width, box.height) * ratio;
  return Number.isFinite(side) && side >= 1 ? Math.ceil(side) : 0;
}

/** The share played, rounded to one of `steps` steps, as the text of the fill's custom property. */
export function steppedProgress(share: number, steps: number): string {
  return (Math.round(Math.min(1, Math.max(0, share)) * steps) / steps).toFixed(4);
}

function clearProgress(target: HTMLElement): void {
  if (!showProgress(target, null)) target.style.removeProperty('--p');
}

/** The peaks of the trimmed part of the sound. */
export function trimmedPeaks(peaks: Uint8Array, sound: Pick<SoundRecord, 'duration' | 'trimStart' | 'trimEnd'>): Uint8Array {
  const n = peaks.length;
  if (n === 0) return peaks;
  const d = typeof sound.duration === 'number' && sound.duration > 0 ? sound.duration : 0;
  const w = trimWindow(sound);
  const from = d === 0 ? 0 : w.start / d;
  const to = d === 0 ? 1 : w.end / d;
  const first = Math.min(n - 1, Math.floor(from * n));
  const last = Math.max(first + 1, Math.ceil(to * n));
  return first === 0 && last >= n ? peaks : peaks.slice(first, last);
}

export function nameSegments(name: string, matched: readonly number[]): { text: string; highlighted: boolean }[] {
  if (matched.length === 0) return [{ text: name, highlighted: false }];
  const marks = new Set(matched);
  const out: { text: string; highlighted: boolean }[] = [];
  [...name].forEach((ch, i) => {
    const highlighted = marks.has(i);
    const last = out[out.length - 1];
    if (last && last.highlighted === highlighted) last.text += ch;
    else out.push({ text: ch, highlighted });
  });
  return out;
}

/** One cell of the board. */
@Component({
  selector: 'app-sound-pad',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [NgComponentOutlet, AuroraPadSkinComponent],
  host: {
    class: 'relative',
    '[attr.data-pad-id]': 'sound()?.id ?? null',
    '[attr.data-pad-name]': 'sound() ? sound()!.customName || sound()!.name : null',
    '[class.tsn-pad-born]': 'bornIndex() >= 0',
    '[class.tsn-pad-born-still]': 'bornIndex() >= 0 && reducedMotion()',
    '[style.--born-i]': 'bornIndex() >= 0 ? bornIndex() : null',
    '(animationend)': 'onAnimationEnd($event)',
  },
  template: `
    @let s = sound();
    <div
      #padEl
      class="tsn-pad"
      [class.tsn-pad-empty]="!s"
      [class.is-playing]="!!s?.isPlaying"
      [class.is-previewing]="isPreviewing()"
      [class.is-editing]="editing()"
      [class.is-loading]="loading()"
      [class.has-image]="!!imageUrl()"
      [style.--hue]="s ? pad().hue ?? 0 : null"
      [attr.title]="title()"
    >
      @if (s) {
        @if (skins.lazySkin(); as skin) {
          <ng-container *ngComponentOutlet="skin; inputs: { view: view() }" />
        } @else {
          <app-aurora-pad-skin [view]="view()!" />
        }
        <button
          #hit
          type="button"
          class="tsn-pad-hit"
          [disabled]="loading()"
          [attr.aria-label]="label()"
          [attr.aria-describedby]="description() ? descId : null"
          [attr.aria-keyshortcuts]="keyShortcuts()"
          (pointerdown)="onPointerDown($event)"
          (click)="onClick($event)"
          (contextmenu)="onContextMenu($event)"
          (keydown)="onKey($event)"
        ></button>
        <span class="sr-only" [id]="descId">{{ description() }}</span>
        @if (notSyncedReason(); as reason) {
          <span class="tsn-pad-unsynced" role="img" [attr.title]="reason" [attr.aria-label]="reason"></span>
        }
        <span class="tsn-pad-actions">
          <button
            type="button"
            class="tsn-pad-action"
            [attr.title]="isPreviewing() ? 'Stop preview' : 'Preview'"
            [attr.aria-label]="isPreviewing() ? 'Stop preview' : 'Preview'"
            (click)="preview.emit()"
          >{{ isPreviewing() ? '■' : '▶' }}</button>
          <button type="button" class="tsn-pad-action" title="Edit sound" aria-label="Edit sound" (click)="openEditor()">⋯</button>
        </span>
      } @else {
        <button type="button" class="tsn-pad-hit tsn-pad-import" aria-label="Import a sound" [disabled]="loading()" (click)="onClick($event)">
          <span aria-hidden="true" class="tsn-pad-plus">+</span>
          <span aria-hidden="true">Import</span>
        </button>
      }
    </div>
  `,
  styles: `
    :host { display: block; }
    /* The press and hover take effect at once: without a GPU every step of a moving pad repaints
       the whole pad, its text and shadows (some 5 ms of the page's time each), and a press is four
       of them when it moves in two steps down and two back. */
    .tsn-pad { position: relative; aspect-ratio: var(--tsn-pad-aspect); min-height: 4rem; border-radius: var(--tsn-radius-pad);
      background: linear-gradient(160deg, hsl(var(--hue, 265) 70% 55% / .28), var(--tsn-surface));
      box-shadow: inset 0 0 0 var(--tsn-edge-w, 1px) var(--tsn-edge);
      transition: opacity var(--tsn-dur-fade); }
    .tsn-pad:hover { transform: var(--tsn-pad-hover); }
    .tsn-pad.is-down { transform: var(--tsn-pad-down); }
    .tsn-pad.is-playing { box-shadow: inset 0 0 0 2px hsl(var(--hue, 265) 90% 65%); }
    /* The soft glow around a playing pad belongs to the "max" effects: its blur is a third of the
       cost of every repaint of the pad. */
    :host-context([data-fx="max"]) .tsn-pad.is-playing {
      box-shadow: inset 0 0 0 2px hsl(var(--hue, 265) 90% 65%), 0 0 1.2rem hsl(var(--hue, 265) 90% 60% / .45); }
    .tsn-pad.is-previewing { outline: 2px dashed var(--tsn-accent-2); outline-offset: 2px; }
    /* Rows of the list and index layouts are as tall as their skin. */
    :host-context(.tsn-grid[data-layout="list"]) .tsn-pad, :host-context(.tsn-grid[data-layout="index"]) .tsn-pad { min-height: 0; }
    .tsn-pad.is-editing, .tsn-pad.is-ghost-slot { opacity: 0; }
    /* The carried copy: out of the flow at the window's origin, moved by its transform alone. */
    .tsn-pad.tsn-drag-ghost { position: fixed; left: 0; top: 0; z-index: 65; margin: 0; min-height: 0; aspect-ratio: auto;
      pointer-events: none; transition: none; will-change: transform;
      box-shadow: inset 0 0 0 var(--tsn-edge-w, 1px) var(--tsn-edge), 0 .9rem 2rem rgb(0 0 0 / .4); }
    .tsn-pad.tsn-drag-ghost .tsn-pad-actions { display: none; }
    .tsn-pad.is-loading { opacity: .5; }
    .tsn-pad-empty { background: transparent; box-shadow: inset 0 0 0 1px var(--tsn-hairline); }
    .tsn-pad-hit { position: absolute; inset: 0; width: 100%; border: 0; background: transparent; border-radius: inherit; cursor: pointer; color: inherit; }
    .tsn-pad-hit:focus-visible { outline: var(--tsn-focus-w, 2px) solid var(--tsn-focus); outline-offset: var(--tsn-pad-focus-offset, 3px); }
    .tsn-pad-import { display: grid; place-content: center; gap: .2rem; color: var(--tsn-text-muted); font-size: .75rem; }
    .tsn-pad-plus { font-size: 1.4rem; }
    .tsn-pad-actions { position: absolute; inset: var(--tsn-pad-actions-inset, .35rem .35rem auto auto); display: flex; gap: .25rem; opacity: 0; transition: opacity var(--tsn-dur-fade); }
    .tsn-pad:hover .tsn-pad-actions, .tsn-pad:focus-within .tsn-pad-actions { opacity: 1; }
    .tsn-pad-action { width: 1.6rem; height: 1.6rem; border: 0; border-radius: 50%; background: var(--tsn-pad-chip-strong);
      color: var(--tsn-text); font-size: .7rem; cursor: pointer; }
    .tsn-pad-unsynced { position: absolute; bottom: .4rem; right: .45rem; width: .5rem; height: .5rem; border-radius: 50%; background: var(--tsn-warning, orange); }
  `,
})
export class SoundPadComponent {
  readonly pad = input.required<PadCell>();
  readonly loading = input(false);
  readonly isPreviewing = input(false);
  readonly notSyncedReason = input<string | null>(null);
  readonly play = output<void>();
  readonly preview = output<void>();
  readonly import = output<void>();

  private readonly bridge = inject(BackendBridge);
  private readonly library = inject(SoundboardService);
  private readonly editor = inject(PadEditorState);
  private readonly actions = inject(PadActions);
  private readonly drag = inject(PadDrag);
  private readonly shortcuts = inject(ShortcutService);
  private readonly waves = inject(WaveformCache);
  private readonly loop = inject(FrameLoop);
  private readonly live = inject(LiveAudio);
  private readonly toasts = inject(ToastService);
  private readonly theme = inject(ThemeService);
  private readonly zone = inject(NgZone);
  private readonly host = inject(ElementRef<HTMLElement>);
  protected readonly skins = inject(PadSkins);
  private readonly padEl = viewChild<ElementRef<HTMLElement>>('padEl');
  private readonly hit = viewChild<ElementRef<HTMLButtonElement>>('hit');
  private readonly outlet = viewChild(NgComponentOutlet);

  protected readonly descId = `tsn-pad-desc-${nextDescId++}`;
  private readonly peaks = signal<Uint8Array | null>(null);
  private downTimer: ReturnType<typeof setTimeout> | undefined;
  private pressedAt = -Infinity;
  private lastPointerType = '';

  protected readonly sound = computed(() => this.pad().sound);
  protected readonly reducedMotion = this.theme.reducedMotion;
  protected readonly bornIndex = computed(() => {
    const s = this.sound();
    return s ? [...this.library.bornIds()].indexOf(s.id) : -1;
  });
  protected readonly editing = computed(() => {
    const s = this.sound();
    return !!s && this.editor.state()?.soundId === s.id;
  });
  protected readonly imageUrl = computed(() => {
    const s = this.sound();
    return s ? padImageUrl(s, this.bridge.imagesDir()) : null;
  });
  protected readonly view = computed<PadSkinView | null>(() => {
    const s = this.sound();
    if (!s) return null;
    const name = soundDisplayName(s);
    const image = this.imageUrl();
    return {
      id: s.id,
      name,
      segments: nameSegments(name, this.pad().matchedIndices),
      originalName: s.customName ? cleanSoundName(s.name) : null,
      duration: formatDuration(trimmedLength(s)),
      hotkey: padShortcutText(this.shortcuts.desktopStatus().get(s.id), s.hotkey),
      emoji: image ? null : (s.emoji ?? null),
      imageUrl: image,
      hue: this.pad().hue ?? 0,
      peaks: this.peaks(),
      drawWave: this.bornIndex() >= 0 && !this.reducedMotion(),
      playing: !!s.isPlaying,
      previewing: this.isPreviewing(),
    };
  });
  private readonly shortcutNote = computed(() => {
    const s = this.sound();
    return s?.hotkey ? desktopShortcutNote(this.shortcuts.desktopStatus().get(s.id), s.hotkey) : null;
  });
  protected readonly label = computed(() => {
    const s = this.sound();
    if (!s) return 'Import a sound';
    const name = soundDisplayName(s);
    if (!s.hotkey) return name;
    const note = this.shortcutNote();
    return note ? `${name}, shortcut ${s.hotkey} (${note})` : `${name}, shortcut ${s.hotkey}`;
  });
  /** The name on hover, and what keeps the pad's shortcut from working everywhere. */
  protected readonly title = computed(() => {
    const s = this.sound();
    if (!s) return null;
    const note = this.shortcutNote();
    return note ? `${s.customName || s.name}\n${s.hotkey}: ${note}` : s.customName || s.name;
  });
  protected readonly description = computed(() =>
    [this.sound()?.isPlaying ? 'Playing.' : '', this.notSyncedReason() ?? ''].filter(Boolean).join(' '),
  );
  protected readonly keyShortcuts = computed(() =>
    [
      'Shift+Enter Shift+F10 ContextMenu',
      isMac() ? 'Meta+Enter' : 'Control+Enter',
      this.skins.layout() === 'index' ? '' : 'Alt+ArrowLeft Alt+ArrowRight Alt+Home Alt+End',
      'Delete Backspace',
    ]
      .filter(Boolean)
      .join(' '),
  );
  private readonly wantsPeaks = computed(() => {
    const s = this.sound();
    return s && this.skins.usesPeaks() && !s.image ? s.path : null;
  });
  private readonly fullPeaks = signal<{ path: string; peaks: Uint8Array } | null>(null);

  constructor() {
    this.bridge.getImagesDir().catch((error) => console.error('Failed to get images dir:', error));
    inject(DestroyRef).onDestroy(() => clearTimeout(this.downTimer));

    effect((onCleanup) => {
      const path = this.wantsPeaks();
      this.fullPeaks.set(null);
      if (!path) return;
      let current = true;
      const stop = this.waves.observe(this.host.nativeElement, () => {
        this.waves.load(path, PAD_PEAKS).then((peaks) => {
          if (current && this.wantsPeaks() === path) this.fullPeaks.set({ path, peaks });
        });
      });
      onCleanup(() => {
        current = false;
        stop();
      });
    });
    effect(() => {
      const full = this.fullPeaks();
      const s = this.sound();
      this.peaks.set(full && s ? trimmedPeaks(full.peaks, s) : null);
    });

    effect((onCleanup) => {
      const s = this.sound();
      if (!s?.isPlaying || s.startedAt === undefined || !s.playDurationMs) return;
      const startedAt = s.startedAt;
      const duration = s.playDurationMs;
      let target: HTMLElement | null = null;
      let meter: HTMLElement | null = null;
      let last = '';
      let lastLevel = '';
      let skin: DrivenSkin | null = null;
      let driven: DrivenSkin | null = null;
      let frame = 0;
      let steps = 0;
      let held = 0;
      const run = (time: number) => {
        const pad = this.padEl()?.nativeElement;
        const current = (this.outlet()?.componentInstance as DrivenSkin | null | undefined) ?? null;
        if (current !== skin) {
          // Another skin: find its elements again.
          if (target) clearProgress(target);
          meter?.style.removeProperty('--lvl');
          target = meter = null;
          last = lastLevel = '';
          skin = current;
          steps = 0;
        }
        target ??= pad?.querySelector<HTMLElement>('[data-tsn-p]') ?? null;
        meter ??= pad?.querySelector<HTMLElement>('[data-tsn-lvl]') ?? null;
        if (!steps && pad) {
          const box = pad.getBoundingClientRect();
          steps = progressSteps(box, window.devicePixelRatio);
        }
        if (skin !== driven) {
          driven?.rest?.();
          driven = skin;
          frame = 0;
        }
        const due = this.live.drawDue;
        const level = due ? this.live.levels.sounds.toFixed(2) : lastLevel;
        if (meter && level !== lastLevel) {
          meter.style.setProperty('--lvl', level);
          lastLevel = level;
        }
        const share = Math.min(1, Math.max(0, (time - startedAt) / duration));
        // Each change repaints the pad: only a step of a pixel or a new level report is worth one.
        const progress = steppedProgress(share, steps || PROGRESS_STEPS_UNMEASURED);
        // A step waits a frame or two for the next level report, whose meters repaint anyway: the
        // window then takes one update for both instead of one more of its own.
        const moved = progress !== last && (due || !this.live.active || ++held > 2);
        if (skin?.frame && (due || moved)) skin.frame(share, this.live.levels, frame++);
        if (!moved) return;
        if (target && !showProgress(target, progress)) target.style.setProperty('--p', progress);
        last = progress;
        held = 0;
      };
      untracked(() => run(performance.now()));
      const stop = this.loop.add(run, { measure: true, paced: true });
      onCleanup(() => {
        stop();
        if (target) clearProgress(target);
        meter?.style.removeProperty('--lvl');
        const now = (this.outlet()?.componentInstance as DrivenSkin | null | undefined) ?? null;
        now?.rest?.();
        if (driven && driven !== now) driven.rest?.();
      });
    });

    afterNextRender(() => this.followPointerLight());
  }

  private followPointerLight(): void {
    const el = this.padEl()?.nativeElement;
    if (!el) return;
    this.zone.runOutsideAngular(() => {
      let box: DOMRect | null = null;
      el.addEventListener('pointerenter', () => {
        box = el.querySelector('.tsn-pad-halo') ? el.getBoundingClientRect() : null;
      });
      el.addEventListener('pointerleave', () => (box = null));
      el.addEventListener('pointermove', (e) => {
        if (!box || document.documentElement.dataset['fx'] === 'eco') return;
        const halo = el.querySelector<HTMLElement>('.tsn-pad-halo');
        halo?.style.setProperty('--mx', `${e.clientX - box.left}px`);
        halo?.style.setProperty('--my', `${e.clientY - box.top}px`);
      });
      window.addEventListener('resize', () => (box = null));
    });
  }

  protected onPointerDown(event: PointerEvent): void {
    this.lastPointerType = event.pointerType;
    const s = this.sound();
    if (!s || this.loading() || event.button !== 0 || event.pointerType === 'touch') return;
    if (isMac() && event.ctrlKey) return;
    this.pressedAt = performance.now();
    const wasSilent = !s.isPlaying;
    this.showDown();
    this.play.emit();
    const el = this.padEl()?.nativeElement;
    if (!el) return;
    this.drag.press(
      event,
      el,
      s.id,
      this.library.viewIds(),
      () => {
        if (wasSilent) void this.library.stopSound(s.id);
      },
      { reorder: this.skins.layout() !== 'index' },
    );
  }

  /**
   * The press's look for DOWN_MS, set on the element itself: its end changes nothing Angular draws,
   * and a signal there cost the page a round of change detection a press.
   */
  private showDown(): void {
    const el = this.padEl()?.nativeElement;
    if (!el) return;
    el.classList.add('is-down');
    clearTimeout(this.downTimer);
    this.downTimer = setTimeout(() => el.classList.remove('is-down'), DOWN_MS);
  }

  protected onClick(event: MouseEvent): void {
    if (isMac() && event.ctrlKey) return;
    if (!this.sound()) {
      this.import.emit();
      return;
    }
    if (performance.now() - this.pressedAt < CLICK_AFTER_PRESS_MS) return;
    if (event.detail === 0 || this.lastPointerType === 'touch') this.play.emit();
  }

  protected onContextMenu(event: MouseEvent): void {
    event.preventDefault();
    this.openEditor();
  }

  protected openEditor(): void {
    const s = this.sound();
    if (!s || this.editor.state()?.soundId === s.id) return;
    this.editor.open(s.id, this.host.nativeElement);
  }

  protected onKey(event: KeyboardEvent): void {
    const s = this.sound();
    if (!s || this.loading()) return;
    const platformKey = isMac() ? event.metaKey : event.ctrlKey;
    const noMod = !event.altKey && !event.ctrlKey && !event.metaKey;
    let handled = true;
    if (event.key === 'Enter' && event.shiftKey && noMod) this.preview.emit();
    else if (
      (event.key === 'F10' && event.shiftKey && noMod) ||
      (event.key === 'ContextMenu' && noMod && !event.shiftKey) ||
      (event.key === 'Enter' && platformKey && !event.shiftKey && !event.altKey)
    )
      this.openEditor();
    else if (event.altKey && !event.ctrlKey && !event.metaKey && !event.shiftKey && ['ArrowLeft', 'ArrowRight', 'Home', 'End'].includes(event.key))
      this.moveByKey(s.id, event.key);
    else if ((event.key === 'Delete' || event.key === 'Backspace') && noMod && !event.shiftKey) this.deleteByKey(s.id);
    else handled = false;
    if (handled) event.preventDefault();
  }

  private moveByKey(id: string, key: string): void {
    if (this.skins.layout() === 'index') {
      this.toasts.show({ key: 'move-index', icon: '🔤', message: 'The Index sorts pads by name' });
      return;
    }
    const view = this.library.viewIds();
    const at = view.indexOf(id);
    const target = key === 'Home' ? 0 : key === 'End' ? view.length - 1 : at + (key === 'ArrowLeft' ? -1 : 1);
    if (at < 0 || target < 0 || target >= view.length) return;
    this.actions.move(id, view, target);
    requestAnimationFrame(() => {
      const hit = this.hit()?.nativeElement;
      if (hit && document.activeElement !== hit) hit.focus({ preventScroll: true });
    });
  }

  private deleteByKey(id: string): void {
    const order = orderOnScreen(this.library.viewIds());
    this.actions.deleteSound(id);
    requestAnimationFrame(() => focusAfterRemoval(order, id)?.focus({ preventScroll: true }));
  }

  protected onAnimationEnd(event: AnimationEvent): void {
    const host = this.host.nativeElement;
    // The entry or arrival animation plays once; a later layout change must not replay it.
    if (event.target === host && /tsn-pad-(rise|born|fade)/.test(event.animationName)) host.classList.remove('tsn-pad-enter');
    const s = this.sound();
    if (!s || this.bornIndex() < 0) return;
    if (event.animationName.includes('tsn-wave-draw')) this.library.clearBorn(s.id);
    else if (event.animationName.includes('tsn-pad-born') && !this.view()?.drawWave) this.library.clearBorn(s.id);
    else if (event.animationName.includes('tsn-pad-born') && !this.peaks()) this.library.clearBorn(s.id);
  }
}
