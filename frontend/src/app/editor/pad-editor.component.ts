import {
  ChangeDetectionStrategy,
  DOCUMENT,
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
  Injector,
} from '@angular/core';
import { DialogDirective } from '../core/dialog.directive';
import { isTypingTarget } from '../shell/typing-target';
import { MAX_SPEED, MIN_SPEED, clamp, hueFromName, trimWindow, type TrimRange } from '../core/records';
import { focusAfterRemoval, orderOnScreen, padElement, rectWithoutTransform, type Rect } from '../library/layout';
import { PadActions } from '../library/pad-actions.service';
import { SoundboardService } from '../library/soundboard.service';
import { ALL_FOLDER_ID } from '../library/sound-records';
import { WaveformCache } from '../library/waveform-cache.service';
import { FrameLoop } from '../theme/frame-loop';
import { PadSkins } from '../theme/skins/pad-skin';
import { ThemeService } from '../theme/theme.service';
import { UI_CLOCK } from '../theme/tokens';
import { PadImagePickerComponent, ShortcutCaptureComponent, SoundOriginComponent } from './editor-panels.component';
import { PadEditorState } from './pad-editor-state';
import { TrimEditorComponent, type Playhead } from './trim-editor.component';

export const SPEEDS: readonly number[] = [0.5, 0.75, 1, 1.25, 1.5, 2];
export const EMOJIS: readonly { emoji: string; name: string }[] = [
  { emoji: '📯', name: 'Postal horn' }, { emoji: '👏', name: 'Clapping hands' }, { emoji: '🥁', name: 'Drum' },
  { emoji: '😐', name: 'Neutral face' }, { emoji: '🔔', name: 'Bell' }, { emoji: '💀', name: 'Skull' },
  { emoji: '🎺', name: 'Trumpet' }, { emoji: '😂', name: 'Face with tears of joy' }, { emoji: '🔥', name: 'Fire' },
  { emoji: '💥', name: 'Collision' }, { emoji: '🤡', name: 'Clown face' }, { emoji: '🗿', name: 'Moai' },
  { emoji: '👀', name: 'Eyes' }, { emoji: '🎉', name: 'Party popper' }, { emoji: '🦗', name: 'Cricket' },
  { emoji: '🎵', name: 'Musical note' },
];
export const HUES: readonly { hue: number; name: string }[] = [
  { hue: 8, name: 'Red' }, { hue: 32, name: 'Orange' }, { hue: 50, name: 'Yellow' }, { hue: 140, name: 'Green' },
  { hue: 172, name: 'Teal' }, { hue: 205, name: 'Blue' }, { hue: 265, name: 'Violet' }, { hue: 300, name: 'Pink' },
  { hue: 330, name: 'Rose' },
];
export const EDITOR_PEAKS = 240;
const CLOSED_SCALE = 0.92;
const CLOSE_FALLBACK_MS = 600;
/** A typed name is stored once the keys pause this long, or at once when the field or the editor is left. */
export const NAME_COMMIT_MS = 400;

/** The next index of a radio group for a key, wrapping; null for keys the group leaves alone. */
export function radioStep(key: string, index: number, count: number): number | null {
  const at = index < 0 ? 0 : index;
  if (key === 'ArrowRight' || key === 'ArrowDown') return (at + 1) % count;
  if (key === 'ArrowLeft' || key === 'ArrowUp') return (at - 1 + count) % count;
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  return null;
}

function visible(el: HTMLElement | null | undefined): el is HTMLElement {
  if (!el || !el.isConnected) return false;
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 && r.top < window.innerHeight && r.left < window.innerWidth;
}

/** The dialog in which the user shapes one pad; every change is stored at once. */
@Component({
  selector: 'app-pad-editor',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [DialogDirective, TrimEditorComponent, ShortcutCaptureComponent, SoundOriginComponent, PadImagePickerComponent],
  template: `
    @if (sound(); as s) {
      <div #backdrop class="tsn-editor-backdrop" (mousedown)="$event.preventDefault()" (pointerdown)="close($event)"></div>
      <div #panel class="tsn-editor-panel" role="dialog" aria-modal="true" aria-labelledby="tsn-editor-title" tsnDialog (tsnClose)="close()"
        data-testid="pad-editor" [style.--hue]="hue()" (mousedown)="keepNameFocus($event, nameField)">
        <div #content class="tsn-editor-content">
          <h2 id="tsn-editor-title" class="sr-only">Edit {{ s.customName || s.name }}</h2>
          <div class="head">
            @if (s.emoji) { <span class="emoji" aria-hidden="true">{{ s.emoji }}</span> } @else { <span class="dot" aria-hidden="true"></span> }
            <input #nameField class="tsn-field name" aria-label="Name" data-testid="pad-editor-name" tsnAutofocus [placeholder]="s.name"
              [value]="nameText()" (input)="rename(nameField.value)" (blur)="nameLeft(nameField)" />
            <button type="button" class="tsn-btn-quiet" aria-label="Close" (click)="close($event)">✕</button>
          </div>
          <app-trim-editor [peaks]="peaks()" [duration]="s.duration ?? 0" [start]="trim().start" [end]="trim().end" [playhead]="playhead()"
            (trimCommit)="commitTrim($event)" (audition)="audition()" />
          <div class="rows">
            <label class="label" for="tsn-editor-volume">Volume</label>
            <input id="tsn-editor-volume" type="range" min="0" max="200" step="5" data-testid="pad-editor-volume" [value]="volumePercent()"
              aria-describedby="tsn-editor-volume-hint" (input)="setVolume($any($event.target).valueAsNumber)" />
            <span class="out">{{ volumePercent() }} %</span>
            <span></span><span id="tsn-editor-volume-hint" class="hint">On top of the sounds volume in the mixer.</span><span></span>

            <span class="label">Speed</span>
            <div role="radiogroup" aria-label="Speed" class="choices" (keydown)="radioKey($event, 'speed')">
              @for (v of speeds; track v; let i = $index) {
                <button type="button" role="radio" class="choice" [attr.aria-checked]="i === speedIndex()" [attr.tabindex]="i === speedIndex() ? 0 : -1"
                  (click)="chooseSpeed(i)">{{ v }}×</button>
              }
            </div><span></span>

            <span class="label">Shortcut</span>
            <app-shortcut-capture [soundId]="s.id" [hotkey]="s.hotkey" (shortcutChange)="actions.assignShortcut(s.id, $event)" /><span></span>

            <span class="label">Emoji</span>
            <div role="radiogroup" aria-label="Emoji" class="choices" (keydown)="radioKey($event, 'emoji')">
              <button type="button" role="radio" class="choice" [attr.aria-checked]="emojiIndex() === 0" [attr.tabindex]="emojiIndex() === 0 ? 0 : -1" (click)="chooseEmoji(0)">None</button>
              @for (e of emojis; track e.emoji; let i = $index) {
                <button type="button" role="radio" class="choice" [attr.aria-label]="e.name" [attr.aria-checked]="emojiIndex() === i + 1"
                  [attr.tabindex]="emojiIndex() === i + 1 ? 0 : -1" (click)="chooseEmoji(i + 1)">{{ e.emoji }}</button>
              }
            </div><span></span>

            <span class="label">Color</span>
            <div role="radiogroup" aria-label="Color" class="choices" (keydown)="radioKey($event, 'hue')">
              <button type="button" role="radio" class="choice" [attr.aria-checked]="hueIndex() === 0" [attr.tabindex]="hueIndex() === 0 ? 0 : -1" (click)="chooseHue(0)">Auto</button>
              @for (h of hues; track h.hue; let i = $index) {
                <button type="button" role="radio" class="swatch" [style.background]="'hsl(' + h.hue + ', 85%, 60%)'" [attr.aria-label]="h.name" [attr.title]="h.name"
                  [attr.aria-checked]="hueIndex() === i + 1" [attr.tabindex]="hueIndex() === i + 1 ? 0 : -1" (click)="chooseHue(i + 1)"></button>
              }
            </div><span></span>

            <span class="label">Image</span>
            <app-pad-image-picker [sound]="s" (imageChange)="library.setSoundImage(s.id, $event)" /><span></span>

            @if (s.origin; as origin) {
              <span class="label">Source</span>
              <app-sound-origin data-testid="editor-origin" [origin]="origin" /><span></span>
            }

            @if (userFolders().length) {
              <span class="label">Folders</span>
              <div class="choices">
                @for (f of userFolders(); track f.id) {
                  <label class="check"><input type="checkbox" [checked]="s.folderIds.includes(f.id)" (change)="library.toggleSoundFolder(s.id, f.id)" /> {{ f.name }}</label>
                }
              </div><span></span>
            }

            @if (showPosition()) {
              <span class="label">Position</span>
              <div class="choices">
                <button type="button" class="tsn-btn-quiet" [disabled]="position() <= 0" (click)="moveBy(-1)">Move earlier</button>
                <button type="button" class="tsn-btn-quiet" [disabled]="position() < 0 || position() >= viewOrder().length - 1" (click)="moveBy(1)">Move later</button>
              </div><span></span>
            }
          </div>
          <div class="foot">
            <button type="button" class="tsn-btn-primary" data-testid="pad-editor-play" (click)="library.playSound(s.id)">▶ Play</button>
            <button type="button" class="tsn-btn-quiet" [attr.aria-pressed]="previewing()" (click)="togglePreview()">🎧 {{ previewing() ? 'Stop preview' : 'Preview' }}</button>
            <span class="spacer"></span>
            <button type="button" class="tsn-btn-quiet" (click)="reset()">Reset to defaults</button>
            <button type="button" class="tsn-btn-danger" data-testid="pad-editor-delete" (click)="remove()">Delete</button>
            <button type="button" class="tsn-btn-quiet" data-testid="pad-editor-done" (click)="close($event)">Done</button>
          </div>
        </div>
      </div>
    }
  `,
  styles: `
    .tsn-editor-backdrop { position: fixed; inset: 0; z-index: 50; background: color-mix(in srgb, var(--tsn-scrim) 78%, transparent); }
    .tsn-editor-panel { position: fixed; z-index: 51; left: 50%; top: 50%; translate: -50% -50%; width: min(35rem, calc(100vw - 2rem));
      max-height: calc(100vh - 2 * var(--tsn-top-band) - 0.6rem); overflow: hidden; border-radius: 1.3rem; background: var(--tsn-panel-solid); box-shadow: var(--tsn-lift-shadow);
      padding: 1rem 1.1rem; transform-origin: top left; outline: none; display: flex; flex-direction: column; }
    /* The name and the buttons stay in sight; the rows between them scroll when the window is short. */
    .tsn-editor-content { display: flex; flex-direction: column; min-height: 0; }
    .tsn-editor-content > * { flex: none; }
    .tsn-editor-content > .rows { flex: 0 1 auto; min-height: 0; overflow: auto; scrollbar-gutter: stable; padding: .2rem; margin: .6rem -.2rem 0; }
    .head { display: flex; align-items: center; gap: .6rem; margin-bottom: .7rem; }
    .emoji { font-size: 1.8rem; }
    .dot { width: 1.4rem; height: 1.4rem; border-radius: 50%; background: hsl(var(--hue) 85% 60%); flex: none; }
    .name { flex: 1; }
    .rows { display: grid; grid-template-columns: 6rem 1fr auto; gap: .55rem .6rem; align-items: center; }
    .label { font-size: .78rem; font-weight: 700; color: var(--tsn-text-muted); }
    .out { font-size: .75rem; font-variant-numeric: tabular-nums; }
    .hint { font-size: .7rem; color: var(--tsn-text-muted); }
    .choices { display: flex; flex-wrap: wrap; gap: .25rem; }
    .choice { border: 0; border-radius: .45rem; padding: .25rem .45rem; background: var(--tsn-surface); color: var(--tsn-text); cursor: pointer; }
    .choice[aria-checked="true"] { box-shadow: inset 0 0 0 2px var(--tsn-accent-2); }
    .swatch { width: 1.4rem; height: 1.4rem; border-radius: 50%; border: 0; cursor: pointer; }
    .swatch[aria-checked="true"] { box-shadow: 0 0 0 2px var(--tsn-panel-solid), 0 0 0 4px var(--tsn-text); }
    .check { font-size: .8rem; display: flex; gap: .3rem; align-items: center; margin-right: .6rem; }
    .foot { display: flex; flex-wrap: wrap; gap: .4rem; margin-top: 1rem; }
    .spacer { flex: 1; }
  `,
})
export class PadEditorComponent {
  protected readonly library = inject(SoundboardService);
  protected readonly actions = inject(PadActions);
  private readonly editor = inject(PadEditorState);
  private readonly waves = inject(WaveformCache);
  private readonly skins = inject(PadSkins);
  private readonly theme = inject(ThemeService);
  private readonly loop = inject(FrameLoop);
  private readonly zone = inject(NgZone);
  private readonly clock = inject(UI_CLOCK);
  private readonly injector = inject(Injector);
  private readonly document = inject(DOCUMENT);
  private readonly panel = viewChild<ElementRef<HTMLElement>>('panel');
  private readonly backdrop = viewChild<ElementRef<HTMLElement>>('backdrop');
  private readonly content = viewChild<ElementRef<HTMLElement>>('content');
  private readonly dialog = viewChild(DialogDirective);

  protected readonly speeds = SPEEDS;
  protected readonly emojis = EMOJIS;
  protected readonly hues = HUES;
  protected readonly nameText = signal('');
  protected readonly peaks = signal<Uint8Array | null>(null);
  private readonly previewStartedAt = signal<number | null>(null);
  private closing = false;
  private pendingName: { id: string; text: string } | null = null;
  /** The time of a press made while the name had the focus, until the blur it brings. */
  private pressFromName: number | null = null;
  /**
   * Where keys typed into the name before a press took the focus from it or closed the editor, and
   * still on their way, go: keys whose own time is before the press's.
   */
  private lateKeys: { id: string; text: string; start: number; end: number; before: number } | null = null;
  private readonly nameField = viewChild<ElementRef<HTMLInputElement>>('nameField');
  private nameTimer: ReturnType<typeof setTimeout> | undefined;
  private closeTimer: ReturnType<typeof setTimeout> | undefined;
  private stopOpening: (() => void) | undefined;

  protected readonly sound = computed(() => {
    const id = this.editor.state()?.soundId;
    return id ? (this.library.visibleSounds().find((s) => s.id === id) ?? null) : null;
  });
  protected readonly hue = computed(() => {
    const s = this.sound();
    return s ? (typeof s.hue === 'number' ? s.hue : hueFromName(s.id)) : 0;
  });
  protected readonly trim = computed<TrimRange>(() => {
    const s = this.sound();
    return s ? trimWindow(s) : { start: 0, end: 0 };
  });
  protected readonly volumePercent = computed(() => Math.round((this.sound()?.volume ?? 1) * 100));
  protected readonly previewing = computed(() => !!this.sound() && this.library.previewingSoundId() === this.sound()!.id);
  protected readonly speedIndex = computed(() => Math.max(0, SPEEDS.indexOf(this.sound()?.speed ?? 1)));
  protected readonly emojiIndex = computed(() => EMOJIS.findIndex((e) => e.emoji === this.sound()?.emoji) + 1);
  protected readonly hueIndex = computed(() => HUES.findIndex((h) => h.hue === this.sound()?.hue) + 1);
  protected readonly userFolders = computed(() => this.library.folders().filter((f) => f.id !== ALL_FOLDER_ID));
  protected readonly showPosition = computed(() => this.skins.layout() !== 'index');
  protected readonly viewOrder = computed(() => this.library.viewIds());
  protected readonly position = computed(() => this.viewOrder().indexOf(this.sound()?.id ?? ''));
  protected readonly playhead = computed<Playhead | null>(() => {
    const s = this.sound();
    if (!s) return null;
    if (s.isPlaying && s.startedAt !== undefined) {
      return { startedAt: s.startedAt, rate: typeof s.speed === 'number' ? clamp(s.speed, MIN_SPEED, MAX_SPEED) : 1 };
    }
    const at = this.previewStartedAt();
    return this.previewing() && at !== null ? { startedAt: at, rate: 1 } : null;
  }, { equal: (a, b) => a === b || (!!a && !!b && a.startedAt === b.startedAt && a.rate === b.rate) });

  constructor() {
    let lastId: string | null = null;
    effect(() => {
      const state = this.editor.state();
      const s = untracked(this.sound);
      if (!state) {
        lastId = null;
        this.cancelAnimations();
        return;
      }
      if (!s) {
        // Gone meanwhile (deleted elsewhere).
        untracked(() => this.editor.close());
        return;
      }
      if (state.soundId !== lastId) {
        this.lateKeys = null;
        untracked(() => this.commitName());
        const reopening = lastId === null || this.closing;
        lastId = state.soundId;
        this.nameText.set(s.customName ?? '');
        if (reopening) afterNextRender(() => this.playOpening(), { injector: this.injector });
      }
    });
    effect(() => {
      if (this.editor.state() && !this.sound()) untracked(() => this.editor.close());
    });
    effect((onCleanup) => {
      const s = this.sound();
      this.peaks.set(null);
      if (!s) return;
      const path = s.path;
      let live = true;
      this.waves.load(path, EDITOR_PEAKS).then((p) => {
        if (live && this.sound()?.path === path) this.peaks.set(p);
      });
      onCleanup(() => (live = false));
    });
    effect(() => {
      if (!this.previewing()) this.previewStartedAt.set(null);
    });
    const onKey = (event: KeyboardEvent) => this.lateNameKey(event);
    this.document.addEventListener('keydown', onKey, true);
    inject(DestroyRef).onDestroy(() => {
      this.document.removeEventListener('keydown', onKey, true);
      this.commitName();
    });
  }

  // ---- edits

  /**
   * A key in the name touches only the field: storing the name changes the library, which redraws
   * the board and saves it, too slow to keep up with typing. The name is stored when the keys
   * pause and whenever the field or the editor is left.
   */
  protected rename(text: string): void {
    this.setName(this.sound()!.id, text);
  }

  private setName(id: string, text: string): void {
    if (this.sound()?.id === id) this.nameText.set(text);
    this.pendingName = { id, text };
    clearTimeout(this.nameTimer);
    this.nameTimer = setTimeout(() => this.commitName(), NAME_COMMIT_MS);
  }

  protected commitName(): void {
    clearTimeout(this.nameTimer);
    const pending = this.pendingName;
    this.pendingName = null;
    if (pending) this.library.setSoundCustomName(pending.id, pending.text.trim() || null);
  }

  protected reset(): void {
    clearTimeout(this.nameTimer);
    this.pendingName = null;
    this.nameText.set('');
    this.library.resetSound(this.sound()!.id);
  }

  /**
   * A button or choice clicked while the name has the focus leaves the focus there. The engine
   * delivers a click before keys typed just ahead of it that are still on their way; those keys
   * then still reach the name instead of what the click would have focused.
   */
  protected keepNameFocus(event: MouseEvent, field: HTMLInputElement): void {
    if (this.document.activeElement !== field) return;
    const target = event.target instanceof Element ? event.target : null;
    // Only for the blur that this press's default brings (it comes after the listeners).
    this.pressFromName = event.timeStamp;
    setTimeout(() => (this.pressFromName = null));
    if (target?.closest('[role="radio"], button')) event.preventDefault();
  }

  /** The name lost the focus: stored now; when a press took it (the slider), keys typed before the press still go to it. */
  protected nameLeft(field: HTMLInputElement): void {
    this.commitName();
    if (this.pressFromName !== null) this.keepLateKeys(field, this.pressFromName);
    this.pressFromName = null;
  }

  private keepLateKeys(field: HTMLInputElement, before: number): void {
    const id = this.sound()?.id;
    if (!id) return;
    const end = field.value.length;
    this.lateKeys = { id, text: field.value, start: field.selectionStart ?? end, end: field.selectionEnd ?? end, before };
  }

  /**
   * A character key that reaches anything but the name after a press took the focus from it or
   * closed the editor, and that was typed before the press (its time, the input's own, says so),
   * was typed into the name: it goes there, and not on to the board. The first key typed after the
   * press ends it: the engine hands keys over in the order they were typed.
   */
  private lateNameKey(event: KeyboardEvent): void {
    const late = this.lateKeys;
    const field = this.nameField()?.nativeElement;
    if (!late || (field && event.target === field) || isTypingTarget(event.target)) return;
    if (event.timeStamp >= late.before) {
      this.lateKeys = null;
      return;
    }
    if (event.ctrlKey || event.altKey || event.metaKey || event.isComposing) return;
    const text = late.text;
    let next: string;
    let caret: number;
    if (event.key.length === 1 || [...event.key].length === 1) {
      next = text.slice(0, late.start) + event.key + text.slice(late.end);
      caret = late.start + event.key.length;
    } else if (event.key === 'Backspace') {
      const from = late.start === late.end ? Math.max(0, late.start - 1) : late.start;
      next = text.slice(0, from) + text.slice(late.end);
      caret = from;
    } else {
      return;
    }
    event.preventDefault();
    event.stopPropagation();
    if (field && this.sound()?.id === late.id) field.value = next;
    this.lateKeys = { ...late, text: next, start: caret, end: caret };
    this.setName(late.id, next);
  }

  protected setVolume(percent: number): void {
    this.library.setSoundVolume(this.sound()!.id, percent / 100);
  }

  protected commitTrim(range: TrimRange): void {
    this.library.setSoundTrim(this.sound()!.id, range.start, range.end);
  }

  protected async audition(): Promise<void> {
    const id = this.sound()!.id;
    if (this.library.previewingSoundId() === id) await this.library.stopPreview();
    this.previewStartedAt.set(this.clock());
    await this.library.previewSound(id);
  }

  protected async togglePreview(): Promise<void> {
    const id = this.sound()!.id;
    if (!this.previewing()) this.previewStartedAt.set(this.clock());
    await this.library.previewSound(id);
  }

  protected chooseSpeed(i: number): void {
    this.library.setSoundSpeed(this.sound()!.id, SPEEDS[i]!);
  }

  protected chooseEmoji(i: number): void {
    this.library.setSoundEmoji(this.sound()!.id, i === 0 ? null : EMOJIS[i - 1]!.emoji);
  }

  protected chooseHue(i: number): void {
    this.library.setSoundHue(this.sound()!.id, i === 0 ? null : HUES[i - 1]!.hue);
  }

  protected radioKey(event: KeyboardEvent, group: 'speed' | 'emoji' | 'hue'): void {
    const count = group === 'speed' ? SPEEDS.length : group === 'emoji' ? EMOJIS.length + 1 : HUES.length + 1;
    const index = group === 'speed' ? this.speedIndex() : group === 'emoji' ? this.emojiIndex() : this.hueIndex();
    const next = radioStep(event.key, index, count);
    if (next === null) return;
    event.preventDefault();
    if (group === 'speed') this.chooseSpeed(next);
    else if (group === 'emoji') this.chooseEmoji(next);
    else this.chooseHue(next);
    const buttons = (event.currentTarget as HTMLElement).querySelectorAll<HTMLElement>('[role="radio"]');
    afterNextRender(() => buttons[next]?.focus(), { injector: this.injector });
  }

  protected moveBy(step: number): void {
    const s = this.sound()!;
    const view = orderOnScreen(this.viewOrder());
    const at = view.indexOf(s.id);
    if (at < 0) return;
    this.actions.move(s.id, view, at + step);
  }

  protected remove(): void {
    const s = this.sound()!;
    clearTimeout(this.nameTimer);
    this.pendingName = null;
    const order = orderOnScreen(this.viewOrder());
    this.dialog()?.returnFocusTo(focusAfterRemoval(order, s.id));
    this.actions.deleteSound(s.id);
    this.cancelAnimations();
    this.editor.close();
  }

  // ---- animations

  private cancelAnimations(): void {
    this.stopOpening?.();
    this.stopOpening = undefined;
    clearTimeout(this.closeTimer);
    this.closing = false;
  }

  private playOpening(): void {
    const panel = this.panel()?.nativeElement;
    const backdrop = this.backdrop()?.nativeElement;
    const content = this.content()?.nativeElement;
    if (!panel || !backdrop || !content) return;
    this.cancelAnimations();
    const reduced = this.theme.reducedMotion();
    for (const el of [panel, backdrop, content]) {
      el.style.transition = 'none';
      el.style.transform = '';
      el.style.opacity = '';
    }
    backdrop.style.opacity = '0';
    const origin = this.editor.state()?.origin;
    if (reduced) {
      panel.style.opacity = '0';
    } else {
      content.style.opacity = '0';
      if (visible(origin)) {
        panel.style.transformOrigin = 'top left';
        panel.style.transform = this.coverTransform(rectWithoutTransform(panel), origin.getBoundingClientRect());
      } else {
        panel.style.transformOrigin = 'center';
        panel.style.transform = `scale(${CLOSED_SCALE})`;
        panel.style.opacity = '0';
      }
    }
    void panel.offsetWidth;
    this.zone.runOutsideAngular(() => {
      const stop = this.loop.add(() => {
        stop();
        const fade = 'opacity var(--tsn-dur-fade) ease-out';
        panel.style.transition = reduced ? fade : `transform var(--tsn-dur-spring) var(--tsn-ease-spring), ${fade}`;
        panel.style.transform = '';
        panel.style.opacity = '';
        backdrop.style.transition = fade;
        backdrop.style.opacity = '';
        content.style.transition = reduced ? 'none' : `${fade} 120ms`;
        content.style.opacity = '';
      });
      this.stopOpening = stop;
    });
  }

  private coverTransform(panel: Rect, target: Rect): string {
    const sx = panel.width === 0 ? 1 : target.width / panel.width;
    const sy = panel.height === 0 ? 1 : target.height / panel.height;
    return `translate(${target.left - panel.left}px, ${target.top - panel.top}px) scale(${sx}, ${sy})`;
  }

  /** `press`: the click or press that closes it, which may come before keys typed ahead of it (a key such as Escape cannot). */
  protected close(press?: Event): void {
    const state = this.editor.state();
    if (!state || this.closing) return;
    this.commitName();
    const field = this.nameField()?.nativeElement;
    const pressedAt = press && field && this.document.activeElement === field ? press.timeStamp : null;
    const panel = this.panel()?.nativeElement;
    const backdrop = this.backdrop()?.nativeElement;
    const content = this.content()?.nativeElement;
    if (!panel || !backdrop || !content) {
      this.editor.close();
      return;
    }
    this.closing = true;
    this.stopOpening?.();
    backdrop.style.transition = 'opacity var(--tsn-dur-fade) ease-out';
    backdrop.style.opacity = '0';
    backdrop.style.pointerEvents = 'none';
    const done = () => {
      if (!this.closing) return;
      this.zone.run(() => {
        // Keys that were still on their way when the close began reached the field meanwhile;
        // those typed before the press and still to come go to the name too.
        const field = this.nameField()?.nativeElement;
        if (field && pressedAt !== null) this.keepLateKeys(field, pressedAt);
        this.commitName();
        this.closing = false;
        clearTimeout(this.closeTimer);
        this.editor.close();
      });
    };
    if (this.theme.reducedMotion()) {
      panel.style.transition = 'opacity var(--tsn-dur-fade) ease-out';
      panel.style.opacity = '0';
    } else {
      const before = panel.style.transform;
      panel.style.transform = '';
      const rect = rectWithoutTransform(panel);
      panel.style.transform = before;
      const origin = state.origin;
      const target = visible(origin) ? origin : padElement(state.soundId);
      content.style.transition = 'opacity var(--tsn-dur-fade) ease-out';
      content.style.opacity = '0';
      panel.style.transition = 'transform var(--tsn-dur-spring) var(--tsn-ease-soft), opacity var(--tsn-dur-fade) ease-out';
      if (visible(target)) {
        panel.style.transformOrigin = 'top left';
        panel.style.transform = this.coverTransform(rect, target.getBoundingClientRect());
      } else {
        panel.style.transformOrigin = 'center';
        panel.style.transform = `scale(${CLOSED_SCALE})`;
        panel.style.opacity = '0';
      }
    }
    panel.addEventListener('transitionend', (e) => {
      if (e.target === panel) done();
    });
    this.closeTimer = setTimeout(done, CLOSE_FALLBACK_MS);
  }
}
