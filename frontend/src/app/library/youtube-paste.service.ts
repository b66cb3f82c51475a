import { DOCUMENT, Injectable, NgZone, inject } from '@angular/core';
import { BackendBridge } from '../core/bridge.service';
import { eventMatchesShortcut } from '../core/records';
import { ToastService } from '../core/toast.service';
import { PadEditorState } from '../editor/pad-editor-state';
import { ShellUiService } from '../shell/shell-ui.service';
import { classifyImportInput, webImportErrorText } from '../web-import/web-import-logic';
import { DownloadToolsService, WebImportService, WebSoundsService, YouTubeService } from '../web-import/web-import.services';
import { ImportQueue } from './import-queue.service';
import { SoundboardService } from './soundboard.service';

const FALLBACK_DELAY_MS = 50;
const SAME_PASTE_MS = 1000;

/** The link a pasted text stands for, or null when it is no link. */
export function pastedLink(text: string, canonicalVideo: (url: string) => string | null): string | null {
  const t = text.trim();
  const input = classifyImportInput(t);
  if (input.kind !== 'link' || t.startsWith('-')) return null;
  if (t.includes('://') && !/^https?:\/\//i.test(t)) return null;
  return canonicalVideo(t) ?? t;
}

/** The label of a pending link import: "YouTube", else the host without "www.". */
export function linkLabel(link: string, isVideo: boolean): string {
  if (isVideo) return 'YouTube';
  try {
    return new URL(link.includes('://') ? link : `https://${link}`).hostname.replace(/^www\./, '');
  } catch {
    return 'Link';
  }
}

function insideEditable(el: Element | null): boolean {
  return !!el?.closest?.('input, textarea, [contenteditable]:not([contenteditable="false"])');
}

/** Web and video links pasted anywhere outside a text field become pads. */
@Injectable({ providedIn: 'root' })
export class YoutubePaste {
  private readonly document = inject(DOCUMENT);
  private readonly zone = inject(NgZone);
  private readonly bridge = inject(BackendBridge);
  private readonly library = inject(SoundboardService);
  private readonly queue = inject(ImportQueue);
  private readonly toasts = inject(ToastService);
  private readonly shell = inject(ShellUiService);
  private readonly editor = inject(PadEditorState);
  private readonly youtube = inject(YouTubeService);
  private readonly tools = inject(DownloadToolsService);
  private readonly web = inject(WebSoundsService);
  private readonly imports = inject(WebImportService);
  private lastFallback: { link: string; time: number } | null = null;

  private modalOpen(): boolean {
    return this.document.querySelector('[aria-modal="true"]') !== null;
  }

  private acceptsPaste(target: EventTarget | null): boolean {
    return !insideEditable(target as Element | null) && !insideEditable(this.document.activeElement) && !this.modalOpen();
  }

  private linkOf(text: string): string | null {
    return pastedLink(text, (t) => (this.youtube.videoId(t) ? this.youtube.canonicalUrl(t) : null));
  }

  start(): () => void {
    let pasteSeen = 0;
    const onPaste = (event: ClipboardEvent) => {
      pasteSeen++;
      if (event.defaultPrevented || !this.acceptsPaste(event.target)) return;
      const link = this.linkOf(event.clipboardData?.getData('text/plain') ?? '');
      if (!link) return;
      event.preventDefault();
      const last = this.lastFallback;
      if (last && last.link === link && performance.now() - last.time <= SAME_PASTE_MS) return;
      this.zone.run(() => void this.importLink(link));
    };
    const onKey = (event: KeyboardEvent) => {
      const isPaste = (event.ctrlKey || event.metaKey) && !event.shiftKey && !event.altKey && event.key.toLowerCase() === 'v';
      if (!isPaste || event.repeat || event.defaultPrevented || !this.acceptsPaste(event.target)) return;
      if (this.library.visibleSounds().some((s) => s.hotkey && eventMatchesShortcut(event, s.hotkey))) return;
      const seen = pasteSeen;
      setTimeout(async () => {
        if (pasteSeen !== seen) return;
        let text: string;
        try {
          text = await this.bridge.readClipboardText();
        } catch (error) {
          console.warn('Could not read the clipboard:', error);
          return;
        }
        const link = this.linkOf(text ?? '');
        if (!link || this.modalOpen()) return;
        this.lastFallback = { link, time: performance.now() };
        this.zone.run(() => void this.importLink(link));
      }, FALLBACK_DELAY_MS);
    };
    this.zone.runOutsideAngular(() => {
      this.document.addEventListener('paste', onPaste);
      this.document.addEventListener('keydown', onKey);
    });
    return () => {
      this.document.removeEventListener('paste', onPaste);
      this.document.removeEventListener('keydown', onKey);
    };
  }

  async importLink(link: string): Promise<void> {
    const id = this.youtube.videoId(link);
    const kind = id ? 'video' : 'link';
    const sourceKey = id ? `youtube:${id}` : `link:${link}`;
    if (this.queue.findSource(sourceKey)) {
      this.toasts.show({ message: `Already downloading this ${kind}` });
      return;
    }
    const downloadId = crypto.randomUUID();
    const toastId = this.toasts.show({
      key: sourceKey,
      icon: '⬇️',
      message: id ? 'YouTube link detected · downloading…' : 'Link detected · downloading…',
      duration: 0,
    });
    let cancelled = false;
    const pending = this.queue.add({
      kind: 'web',
      label: linkLabel(link, !!id),
      sourceKey,
      cancel: () => {
        cancelled = true;
        this.queue.remove(pending);
        this.toasts.dismiss(toastId);
        this.web.cancelDownload(downloadId).catch((error) => console.warn('Could not cancel the download:', error));
      },
    });
    try {
      const status = await this.tools.checkStatus();
      if (cancelled) return;
      if (!status.all_installed) {
        this.queue.remove(pending);
        this.toasts.dismiss(toastId);
        this.shell.openWebImport({ url: link });
        return;
      }
      const audio = await this.web.download({ kind: 'link', url: link }, downloadId);
      if (cancelled) {
        await this.youtube.cancel(audio.temp_path);
        return;
      }
      const origin = this.imports.linkOrigin(link, audio);
      this.queue.update(pending, { label: audio.title, cancel: undefined });
      const outcome = await this.imports.importAudio(audio, origin);
      this.queue.remove(pending);
      if (outcome.kind === 'trim') {
        this.toasts.show({ key: sourceKey, icon: '✂️', message: `This ${kind} is longer than 5 minutes: pick the part to keep` });
        this.shell.openWebImport({ trim: { audio: outcome.audio, origin: outcome.origin } });
      } else if (outcome.kind === 'added') {
        const soundId = outcome.id;
        this.toasts.show({
          key: sourceKey,
          icon: '✓',
          message: `\u201c${outcome.title}\u201d added`,
          duration: 10_000,
          action: { label: 'Edit', callback: () => this.editor.open(soundId) },
        });
      } else {
        this.toasts.show({ key: sourceKey, message: 'This sound is already in your library' });
      }
    } catch (error) {
      this.queue.remove(pending);
      if (cancelled) return;
      console.error('Web import failed:', error);
      this.toasts.show({
        key: sourceKey,
        tone: 'error',
        message: `Could not download this ${kind}: ${webImportErrorText(error)}`,
        action: { label: 'Try again', callback: () => this.importLink(link) },
      });
    }
  }
}
