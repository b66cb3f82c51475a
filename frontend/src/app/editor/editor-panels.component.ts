import { ChangeDetectionStrategy, Component, DOCUMENT, DestroyRef, InjectionToken, computed, inject, input, output, signal } from '@angular/core';
import { BRIDGE_CHANNEL, BackendBridge } from '../core/bridge.service';
import { errorText } from '../core/bridge-records';
import { formatShortcut, isModifierKey, openFileDialog, shortcutFromEvent, type OriginRecord } from '../core/records';
import { ToastService } from '../core/toast.service';
import { ImageSearch, imageSearchErrorText, type ImageResult } from '../library/image-search.service';
import { ShortcutService, desktopShortcutNote, heldElsewhereText, type CapturedKey } from '../library/shortcut.service';
import { PadPictures } from '../library/pad-picture';
import { padImageUrl } from '../library/sound-pad.component';
import type { PadImageRef, SoundRecord } from '../library/sound-records';
import { isPaletteKey } from '../palette/palette-logic';
import { openUrl } from '../platform/platform';

export const EXTERNAL_OPENER = new InjectionToken<{ open(url: string): Promise<void> }>('EXTERNAL_OPENER', {
  providedIn: 'root',
  factory: () => ({ open: (url: string) => openUrl(url) }),
});

export const RESERVED_ERROR = 'This shortcut is reserved for the command palette';

/** Records the next key combination as a shortcut. */
@Component({
  selector: 'app-shortcut-capture',
  changeDetection: ChangeDetectionStrategy.OnPush,
  template: `
    <div class="row">
      <button type="button" class="tsn-btn-quiet rec" data-testid="pad-shortcut-record" [class.is-recording]="recording()"
        [attr.aria-pressed]="recording()" (click)="record()">{{ recording() ? 'Press keys...' : (hotkey() || 'Click to set') }}</button>
      @if (hotkey() && !recording()) {
        <button type="button" class="tsn-btn-quiet" aria-label="Clear shortcut" (click)="shortcutChange.emit(null)">×</button>
      }
    </div>
    @if (error(); as e) {
      <div class="err" role="alert" data-testid="pad-shortcut-error">{{ e }}</div>
    }
    @if (desktopNote(); as note) {
      <div class="desktop" role="status" data-testid="pad-shortcut-desktop">{{ note }}</div>
    }
    <div class="hint">Use Ctrl, Alt, Shift or Cmd + key</div>
  `,
  styles: `
    .row { display: flex; gap: .4rem; }
    .rec.is-recording { background: var(--tsn-accent-gradient); color: var(--tsn-on-accent); animation: tsn-rec 1s ease-in-out infinite; }
    @keyframes tsn-rec { 50% { box-shadow: 0 0 0 4px color-mix(in srgb, var(--tsn-accent-2) 40%, transparent); } }
    :host-context([data-fx="eco"]) .rec.is-recording, :host-context([data-reduce-motion]) .rec.is-recording { animation: none; box-shadow: 0 0 0 3px var(--tsn-accent-2); }
    .err { color: var(--tsn-danger); font-size: .75rem; margin-top: .25rem; }
    .hint { color: var(--tsn-text-muted); font-size: .7rem; margin-top: .25rem; }
    .desktop { color: var(--tsn-warning-text); font-size: .75rem; margin-top: .25rem; overflow-wrap: anywhere; }
  `,
})
export class ShortcutCaptureComponent {
  readonly soundId = input.required<string>();
  readonly hotkey = input<string | null | undefined>(null);
  private readonly shortcuts = inject(ShortcutService);
  protected readonly desktopNote = computed(() =>
    desktopShortcutNote(this.shortcuts.desktopStatus().get(this.soundId()), this.hotkey()),
  );
  readonly shortcutChange = output<string | null>();
  protected readonly recording = signal(false);
  protected readonly error = signal<string | null>(null);
  private readonly document = inject(DOCUMENT);
  private readonly onKey = (e: KeyboardEvent) => this.key(e);
  private endCapture: (() => void) | null = null;

  constructor() {
    inject(DestroyRef).onDestroy(() => this.stop());
  }

  protected record(): void {
    this.error.set(null);
    if (this.recording()) return;
    this.recording.set(true);
    this.document.addEventListener('keydown', this.onKey, true);
    // Where the desktop takes a key first, the window never sees it: the desktop's word comes here.
    this.endCapture = this.shortcuts.captureDesktopKeys((k) => this.desktopKey(k));
  }

  private stop(): void {
    this.recording.set(false);
    this.document.removeEventListener('keydown', this.onKey, true);
    this.endCapture?.();
    this.endCapture = null;
  }

  private desktopKey(k: CapturedKey): void {
    if (k.kind === 'elsewhere') {
      this.error.set(heldElsewhereText(k));
      return;
    }
    // One of our pads holds it: taken as pressed, so that it moves here with its notice and undo.
    this.take(k.shortcut);
  }

  /** Ends recording with a shortcut; a word about an earlier key no longer applies. */
  private take(shortcut: string): void {
    this.stop();
    this.error.set(null);
    this.shortcutChange.emit(shortcut);
  }

  private key(e: KeyboardEvent): void {
    e.preventDefault();
    e.stopImmediatePropagation();
    const anyMod = e.ctrlKey || e.altKey || e.shiftKey || e.metaKey;
    if (e.key === 'Escape' && !anyMod) {
      this.stop();
      return;
    }
    if (isPaletteKey(e)) {
      this.error.set(RESERVED_ERROR);
      return;
    }
    if (isModifierKey(e.key) || !anyMod) return;
    this.take(formatShortcut(shortcutFromEvent(e)));
  }
}

const PROVIDER_NAMES: Readonly<Record<string, string>> = { youtube: 'YouTube', freesound: 'Freesound', myinstants: 'MyInstants', web: 'Web' };
/** An absolute address on the plain or secure web protocol. */
export function isWebLink(url: unknown): url is string {
  if (typeof url !== 'string') return false;
  try {
    const { protocol } = new URL(url);
    return protocol === 'http:' || protocol === 'https:';
  } catch {
    return false;
  }
}

/** Where an imported sound came from. */
@Component({
  selector: 'app-sound-origin',
  changeDetection: ChangeDetectionStrategy.OnPush,
  template: `
    @let o = origin();
    <div><strong data-testid="origin-source">{{ source() }}</strong>@if (o.author) { by {{ o.author }} }</div>
    @if (license(); as name) {
      @if (licenseUrl(); as url) {
        <button type="button" class="link" [attr.aria-label]="'View license: ' + name" (click)="open(url)">{{ name }}</button>
      } @else {
        <span class="chip"><span class="sr-only">License: </span>{{ name }}</span>
      }
    }
    @if (pageUrl(); as url) {
      <button type="button" class="tsn-btn-quiet" [attr.aria-label]="'Open the source page on ' + source()" (click)="open(url)">Open source page</button>
    }
    @if (o.attribution) {
      <p class="attribution">{{ o.attribution }}</p>
    }
  `,
  styles: `
    :host { display: grid; gap: .3rem; font-size: .8rem; }
    .link { border: 0; background: none; padding: 0; color: var(--tsn-info); cursor: pointer; text-align: left; }
    .attribution { margin: 0; color: var(--tsn-text-muted); user-select: text; }
    .chip { justify-self: start; padding: .1rem .4rem; border-radius: .3rem; background: var(--tsn-chip); }
  `,
})
export class SoundOriginComponent {
  readonly origin = input.required<OriginRecord>();
  private readonly opener = inject(EXTERNAL_OPENER);
  protected readonly source = computed(() => PROVIDER_NAMES[this.origin().provider] ?? 'Web');
  protected readonly license = computed(() => {
    const o = this.origin();
    if (o.license?.name) return o.license.name;
    return o.provider === 'myinstants' ? 'License unknown' : null;
  });
  protected readonly licenseUrl = computed(() => {
    const url = this.origin().license?.url;
    return isWebLink(url) ? url : null;
  });
  protected readonly pageUrl = computed(() => (isWebLink(this.origin().url) ? this.origin().url : null));

  protected open(url: string): void {
    this.opener.open(url).catch((error) => console.error('Failed to open the link:', error));
  }
}

/** The extension of a chosen image file, in lower case; "jpg" when its name has none. */
export function imageExtension(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : 'jpg';
}

/** Downloads a search result's full image, or its thumbnail when that fails. */
export async function downloadResult(images: Pick<ImageSearch, 'downloadImage'>, result: ImageResult) {
  try {
    return { url: result.fullUrl, file: await images.downloadImage(result.fullUrl) };
  } catch (error) {
    console.warn('Full URL failed, trying thumbnail:', error);
    return { url: result.thumbnailUrl, file: await images.downloadImage(result.thumbnailUrl) };
  }
}

/** Gives a pad a picture from a local file or a web image search. */
@Component({
  selector: 'app-pad-image-picker',
  changeDetection: ChangeDetectionStrategy.OnPush,
  template: `
    <div class="row">
      <button type="button" class="thumb" [disabled]="busy()" (click)="toggleOptions()" aria-label="Image">
        @if (url(); as u) { <img [src]="u" alt="" draggable="false" /> } @else { <span aria-hidden="true">📷</span> }
        @if (busy()) { <span class="busy">Loading...</span> }
      </button>
      <button type="button" class="tsn-btn-quiet" [disabled]="busy()" (click)="toggleOptions()">{{ sound().image ? 'Change' : 'Click to add' }}</button>
      @if (sound().image && !busy()) {
        <button type="button" class="tsn-btn-quiet" aria-label="Remove image" (click)="remove()">Remove</button>
      }
    </div>
    @if (options()) {
      <div class="row">
        <button type="button" class="tsn-btn-quiet" [disabled]="busy()" (click)="fromFile()">📁 Local file</button>
        <button type="button" class="tsn-btn-quiet" [disabled]="busy()" (click)="toggleSearch()">🔍 Search online</button>
      </div>
    }
    @if (searching()) {
      <div class="row">
        <input #q class="tsn-field" aria-label="Search images" placeholder="Search images..." (keydown.enter)="search(q.value)" />
        <button type="button" class="tsn-btn-quiet" [disabled]="busy()" (click)="search(q.value)">{{ images.loading() ? '...' : 'Search' }}</button>
        <button type="button" class="tsn-btn-quiet" [disabled]="busy()" (click)="searching.set(false)">Close</button>
      </div>
      @if (results().length) {
        <div class="grid">
          @for (r of results(); track r.id) {
            <button type="button" class="pick" [class.on]="picked() === r.id" [disabled]="busy()" [attr.aria-label]="r.title || 'Image'" (click)="choose(r)">
              <img [src]="r.thumbnailUrl" alt="" draggable="false" />
            </button>
          }
        </div>
      } @else if (problem(); as p) {
        <p class="note failed" role="status">{{ p }}</p>
      } @else if (!busy() && !images.loading()) {
        <p class="note">Search for images</p>
      }
    }
  `,
  styles: `
    .row { display: flex; gap: .4rem; align-items: center; flex-wrap: wrap; }
    .thumb { position: relative; width: 3.5rem; height: 3.5rem; border-radius: .6rem; border: 0; overflow: hidden; background: var(--tsn-surface); cursor: pointer; font-size: 1.3rem; }
    .thumb img { width: 100%; height: 100%; object-fit: cover; }
    .grid { display: grid; grid-template-columns: repeat(3, 1fr); gap: .3rem; margin-top: .4rem; }
    .pick { padding: 0; border: 0; background: none; border-radius: .4rem; cursor: pointer; }
    .pick.on { outline: 2px solid var(--tsn-accent-2); }
    .pick img { width: 100%; aspect-ratio: 1; object-fit: cover; border-radius: .4rem; }
    .note { color: var(--tsn-text-muted); font-size: .75rem; }
    .note.failed { color: var(--tsn-danger-text); }
    .busy { position: absolute; inset: 0; display: grid; place-items: center; font-size: .6rem; background: var(--tsn-scrim); color: var(--tsn-text); }
  `,
})
export class PadImagePickerComponent {
  readonly sound = input.required<SoundRecord>();
  readonly imageChange = output<PadImageRef | null>();
  private readonly bridge = inject(BackendBridge);
  private readonly channel = inject(BRIDGE_CHANNEL);
  private readonly toasts = inject(ToastService);
  private readonly pictures = inject(PadPictures);
  protected readonly images = inject(ImageSearch);
  protected readonly options = signal(false);
  protected readonly busy = signal(false);
  protected readonly searching = signal(false);
  protected readonly results = signal<ImageResult[]>([]);
  protected readonly picked = signal<string | null>(null);
  protected readonly problem = signal<string | null>(null);
  protected readonly url = computed(() => padImageUrl(this.sound(), this.bridge.imagesDir()));

  protected toggleOptions(): void {
    this.options.set(!this.options());
    this.searching.set(false);
  }

  protected toggleSearch(): void {
    this.options.set(false);
    this.searching.set(!this.searching());
  }

  protected async search(text: string): Promise<void> {
    const q = text.trim();
    if (!q) return;
    this.problem.set(null);
    try {
      this.results.set(await this.images.search(q, 1, 12));
    } catch (error) {
      console.error('Image search failed:', error);
      this.results.set([]);
      this.problem.set(imageSearchErrorText(error));
    }
  }

  protected async choose(result: ImageResult): Promise<void> {
    this.picked.set(result.id);
    this.busy.set(true);
    try {
      const { url, file } = await downloadResult(this.images, result);
      const localPath = await this.pictures.save(this.sound().id, file.data, file.extension);
      this.imageChange.emit({ localPath, originalUrl: url, attribution: result.title });
      this.searching.set(false);
    } catch (error) {
      console.error('Failed to save image:', error);
      this.picked.set(null);
      this.toasts.show({ tone: 'error', message: 'Failed to download the image. Try another one.' });
    } finally {
      this.busy.set(false);
    }
  }

  protected async fromFile(): Promise<void> {
    this.options.set(false);
    const chosen = await openFileDialog({ multiple: false, title: 'Choose an image', filters: [{ name: 'Images', extensions: ['jpg', 'jpeg', 'png', 'webp', 'gif'] }] }).catch(
      (error) => {
        this.fail(error);
        return null;
      },
    );
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!path) return;
    this.busy.set(true);
    try {
      const bytes = (await this.channel.invoke<number[]>('read_image_file', { path })) ?? [];
      const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
      const localPath = await this.pictures.save(this.sound().id, bytes, imageExtension(path), `"${name}"`);
      this.imageChange.emit({ localPath });
    } catch (error) {
      this.fail(error);
    } finally {
      this.busy.set(false);
    }
  }

  private fail(error: unknown): void {
    console.error('Failed to upload image:', error);
    this.toasts.show({ tone: 'error', message: errorText(error) });
  }

  protected async remove(): Promise<void> {
    this.busy.set(true);
    try {
      await this.bridge.deletePadImage(this.sound().id);
      this.imageChange.emit(null);
    } catch (error) {
      console.error('Failed to remove image:', error);
    } finally {
      this.busy.set(false);
    }
  }
}
