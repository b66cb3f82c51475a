import { Injectable, inject, signal } from '@angular/core';
import { BRIDGE_CHANNEL, BackendBridge } from '../core/bridge.service';
import * as demo from '../core/demo-fixtures';
import { DemoService } from '../core/demo.service';
import { sanitiseOrigin, type OriginRecord } from '../core/records';
import { ImageSearch } from '../library/image-search.service';
import { SoundboardService } from '../library/soundboard.service';
import { fileSrc } from '../platform/platform';
import {
  TRIM_LIMIT_S,
  canonicalVideoUrl,
  downloadRequest,
  pastedLinkOrigin,
  previewRequest,
  rawErrorText,
  resultOrigin,
  videoId,
  videoThumbnailUrl,
  type DownloadRequest,
  type DownloadedAudio,
  type ImportOutcome,
  type WebResult,
  type WebSource,
} from './web-import-logic';

const wait = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/** Video links, downloads and cuts of video audio. */
@Injectable({ providedIn: 'root' })
export class YouTubeService {
  private readonly channel = inject(BRIDGE_CHANNEL);
  private readonly demo = inject(DemoService).isDemoMode;

  videoId = videoId;
  isValidUrl(text: string): boolean {
    return videoId(text) !== null;
  }
  canonicalUrl = canonicalVideoUrl;

  async download(url: string): Promise<DownloadedAudio> {
    const canonical = canonicalVideoUrl(url);
    if (!canonical) throw new Error('Invalid YouTube URL');
    if (this.demo) {
      await wait(2500);
      return { temp_path: '/demo/yt.mp3', title: 'Demo video', duration: 4, source_key: canonical, video_id: videoId(url) ?? 'demo' };
    }
    return this.channel.invoke<DownloadedAudio>('youtube_download', { url: canonical });
  }

  async trimAndImport(tempPath: string, start: number, end: number, name: string) {
    if (this.demo) {
      return { hash: `demo-youtube-${crypto.randomUUID()}`, name, path: tempPath, duration: Math.max(0, end - start) };
    }
    return this.channel.invoke<{ hash: string; name: string; path: string; duration: number }>('youtube_trim_and_import', {
      tempPath,
      startSeconds: start,
      endSeconds: end,
      name,
    });
  }

  async cancel(tempPath: string): Promise<void> {
    if (!this.demo) await this.channel.invoke('youtube_cancel', { tempPath });
  }

  getAudioUrl(path: string): string {
    return this.demo ? path : fileSrc(path);
  }
}

export interface BinariesStatus {
  ytdlp_installed: boolean;
  ffmpeg_installed: boolean;
  deno_installed: boolean;
  all_installed: boolean;
}

export interface InstallProgress {
  binary: string;
  downloaded: number;
  total?: number | null;
  done: boolean;
}

/** The external download tools: status, install and updates. */
@Injectable({ providedIn: 'root' })
export class DownloadToolsService {
  private readonly channel = inject(BRIDGE_CHANNEL);
  private readonly demo = inject(DemoService).isDemoMode;
  readonly status = signal<BinariesStatus | null>(null);
  readonly installing = signal(false);
  readonly progress = signal<InstallProgress | null>(null);
  readonly updateAvailable = signal<string | null>(null);
  readonly error = signal<string | null>(null);
  private following = false;

  async checkStatus(): Promise<BinariesStatus> {
    const status = this.demo
      ? { ytdlp_installed: true, ffmpeg_installed: true, deno_installed: true, all_installed: true }
      : await this.channel.invoke<BinariesStatus>('check_binaries_status');
    this.status.set(status);
    return status;
  }

  async install(): Promise<void> {
    this.installing.set(true);
    this.error.set(null);
    this.progress.set(null);
    let stop: (() => void) | null = null;
    try {
      stop = await this.channel.listen<InstallProgress>('binary-download-progress', (p) => this.progress.set(p));
      await this.channel.invoke('install_binaries');
      await this.checkStatus();
    } catch (error) {
      this.error.set(rawErrorText(error) || 'Installation failed');
      throw error;
    } finally {
      stop?.();
      this.installing.set(false);
    }
  }

  async checkForUpdate(): Promise<void> {
    if (this.demo) return;
    this.updateAvailable.set((await this.channel.invoke<string | null>('check_ytdlp_update')) ?? null);
  }

  async updateYtdlp(): Promise<void> {
    await this.channel.invoke('update_ytdlp');
    this.updateAvailable.set(null);
  }

  async listenForUpdateNotification(): Promise<void> {
    if (this.following || this.demo) return;
    this.following = true;
    await this.channel.listen<string>('ytdlp-update-available', (version) => this.updateAvailable.set(version ?? null));
  }
}

export type SourceState = 'ok' | 'skipped' | 'unavailable' | 'error';

function toWebResult(raw: Record<string, unknown>): WebResult {
  return {
    key: String(raw['id'] ?? ''),
    source: raw['source'] as WebSource,
    title: String(raw['title'] ?? ''),
    duration: typeof raw['duration'] === 'number' ? raw['duration'] : null,
    thumbnailUrl: null,
    pageUrl: String(raw['page_url'] ?? ''),
    author: (raw['author'] as string | null) ?? null,
    license: (raw['license'] as WebResult['license']) ?? null,
    attribution: (raw['attribution'] as string | null) ?? null,
    previewUrl: (raw['preview_url'] as string | undefined) ?? undefined,
    downloadUrl: (raw['download_url'] as string | undefined) ?? undefined,
  };
}

function toVideoResult(raw: Record<string, unknown>): WebResult {
  return {
    key: `youtube:${raw['videoId']}`,
    source: 'youtube',
    title: String(raw['title'] ?? ''),
    duration: typeof raw['duration'] === 'number' ? raw['duration'] : null,
    thumbnailUrl: (raw['thumbnailUrl'] as string | null) ?? null,
    pageUrl: String(raw['url'] ?? ''),
    author: (raw['channel'] as string | null) ?? null,
    license: null,
    attribution: null,
    videoId: String(raw['videoId'] ?? ''),
  };
}

function checkQuery(query: string): void {
  const q = query.trim();
  if (q.length < 2 || q.length > 100) throw 'invalid_query';
}

/** Search, preview, prefetch and download commands, with their answers in the page's form. */
@Injectable({ providedIn: 'root' })
export class WebSoundsService {
  private readonly channel = inject(BRIDGE_CHANNEL);
  private readonly demo = inject(DemoService).isDemoMode;
  private readonly demoDownloads = new Map<string, () => void>();

  async searchYouTube(query: string): Promise<WebResult[]> {
    if (this.demo) {
      checkQuery(query);
      await wait(300);
      return demo.demoWebResults(query).filter((r) => r.source === 'youtube') as WebResult[];
    }
    const hits = await this.channel.invoke<Record<string, unknown>[]>('youtube_search', { query });
    return (hits ?? []).map(toVideoResult);
  }

  async searchWeb(
    query: string,
    source: 'all' | 'freesound' | 'myinstants',
    page = 1,
  ): Promise<{ results: WebResult[]; sources: Record<'freesound' | 'myinstants', SourceState> }> {
    if (this.demo) {
      checkQuery(query);
      await wait(600);
      const results = demo
        .demoWebResults(query)
        .filter((r) => r.source !== 'youtube' && (source === 'all' || r.source === source)) as WebResult[];
      const state = (s: string): SourceState => (source === 'all' || source === s ? 'ok' : 'skipped');
      return { results, sources: { freesound: state('freesound'), myinstants: state('myinstants') } };
    }
    const answer = await this.channel.invoke<{ results?: Record<string, unknown>[]; sources?: Record<string, SourceState> }>(
      'web_sounds_search',
      { query, source, page },
    );
    return {
      results: (answer?.results ?? []).map(toWebResult),
      sources: { freesound: answer?.sources?.['freesound'] ?? 'error', myinstants: answer?.sources?.['myinstants'] ?? 'error' },
    };
  }

  async fetchPreview(result: WebResult, downloadId?: string): Promise<string> {
    const request = previewRequest(result);
    if (this.demo) return '/demo/preview.mp3';
    return this.channel.invoke<string>('web_preview_fetch', { request, ...(downloadId ? { downloadId } : {}) });
  }

  async playYouTubePreview(id: string, deviceName: string, padId: string, downloadId: string): Promise<string> {
    if (this.demo) return 'stream';
    return this.channel.invoke<string>('web_preview_play', { videoId: id, deviceName, padId, volume: 1, downloadId });
  }

  async prefetchYouTube(videoIds: string[]): Promise<void> {
    if (this.demo || videoIds.length === 0) return;
    await this.channel.invoke('web_preview_prefetch', { videoIds });
  }

  async cancelPrefetch(): Promise<void> {
    if (!this.demo) await this.channel.invoke('web_preview_prefetch_cancel');
  }

  async download(request: DownloadRequest, downloadId?: string): Promise<DownloadedAudio> {
    if (this.demo) {
      if (downloadId && this.demoDownloads.has(downloadId)) throw 'Already downloading';
      await new Promise<void>((resolve, reject) => {
        const timer = setTimeout(resolve, 2500);
        if (downloadId) {
          this.demoDownloads.set(downloadId, () => {
            clearTimeout(timer);
            reject('cancelled');
          });
        }
      }).finally(() => downloadId && this.demoDownloads.delete(downloadId));
      return demo.demoDownloadResult(request);
    }
    return this.channel.invoke<DownloadedAudio>('web_download', { request, ...(downloadId ? { downloadId } : {}) });
  }

  async cancelDownload(downloadId: string): Promise<void> {
    if (this.demo) {
      this.demoDownloads.get(downloadId)?.();
      return;
    }
    await this.channel.invoke('web_download_cancel', { downloadId });
  }

  async warmUp(): Promise<void> {
    if (this.demo) return;
    await this.channel.invoke('web_import_warm_up').catch(() => undefined);
  }

  async cleanup(): Promise<void> {
    if (!this.demo) await this.channel.invoke('web_import_cleanup');
  }
}

export const SPINNER_DELAY_MS = 200;
export const PREFETCH_DELAY_MS = 150;

/** Previews, prefetches and imports of web results. */
@Injectable({ providedIn: 'root' })
export class WebImportService {
  private readonly web = inject(WebSoundsService);
  private readonly youtube = inject(YouTubeService);
  private readonly bridge = inject(BackendBridge);
  private readonly library = inject(SoundboardService);
  private readonly images = inject(ImageSearch);
  private readonly demo = inject(DemoService).isDemoMode;

  readonly previewingKey = signal<string | null>(null);
  readonly previewLoadingKey = signal<string | null>(null);
  readonly previewSpinnerKey = signal<string | null>(null);
  private previewToken = 0;
  private previewDownloadId: string | null = null;
  private previewStartToken: number | null = null;
  private strayPreview = false;
  private listening = false;
  private readonly prefetched = new Set<string>();
  private prefetchSent = false;
  private searchAllowed: boolean | null = null;
  private readonly prefetchTimers: Record<'hover' | 'active', ReturnType<typeof setTimeout> | null> = { hover: null, active: null };
  private spinnerTimer: ReturnType<typeof setTimeout> | null = null;
  private demoTimer: ReturnType<typeof setTimeout> | null = null;

  private previewDevice(): string {
    return this.library.previewDeviceId() ?? 'default';
  }

  private setLoading(key: string | null): void {
    if (this.spinnerTimer) clearTimeout(this.spinnerTimer);
    this.spinnerTimer = null;
    this.previewLoadingKey.set(key);
    this.previewSpinnerKey.set(null);
    if (key !== null) {
      this.spinnerTimer = setTimeout(() => {
        if (this.previewLoadingKey() === key) this.previewSpinnerKey.set(key);
      }, SPINNER_DELAY_MS);
    }
  }

  private cancelPreparation(): number {
    const id = this.previewDownloadId;
    if (id) this.web.cancelDownload(id).catch((error) => console.warn('Could not cancel the preview:', error));
    this.previewDownloadId = null;
    return ++this.previewToken;
  }

  private stopBackend(): Promise<void> {
    return this.bridge.stopPreview().catch((error) => console.warn('Could not stop the preview:', error));
  }

  private stopStray(): void {
    this.strayPreview = false;
    void this.stopBackend();
  }

  private async listen(): Promise<void> {
    if (this.listening) return;
    this.listening = true;
    try {
      await this.bridge.listenPreviewStopped((padId) => {
        const key = this.previewingKey();
        if (key !== null && padId === `web-preview:${key}`) this.previewingKey.set(null);
      });
    } catch (error) {
      this.listening = false;
      console.warn('Could not listen to previews:', error);
    }
  }

  async togglePreview(result: WebResult): Promise<void> {
    if (result.key === this.previewingKey() || result.key === this.previewLoadingKey()) {
      this.stopPreview();
      return;
    }
    void this.listen();
    const wasPlaying = this.previewingKey() !== null;
    const token = this.cancelPreparation();
    if (this.demoTimer) clearTimeout(this.demoTimer);
    this.previewingKey.set(null);
    this.setLoading(result.key);
    const downloadId = crypto.randomUUID();
    this.previewDownloadId = downloadId;
    const current = () => token === this.previewToken;

    if (result.source === 'youtube' && result.videoId) {
      if (wasPlaying) {
        await this.stopBackend();
        if (!current()) return;
      }
      this.previewStartToken = token;
      try {
        await this.web.playYouTubePreview(result.videoId, this.previewDevice(), `web-preview:${result.key}`, downloadId);
      } catch (error) {
        if (this.previewStartToken === token) this.previewStartToken = null;
        if (!current()) return;
        this.previewDownloadId = null;
        this.setLoading(null);
        this.stopStray();
        if (rawErrorText(error) === 'cancelled') return;
        throw error;
      }
      if (this.previewStartToken === token) this.previewStartToken = null;
      if (current()) {
        this.previewDownloadId = null;
        this.setLoading(null);
      }
      this.finishStart(token, result.key);
      return;
    }

    if (wasPlaying) void this.stopBackend();
    let path: string;
    try {
      path = await this.web.fetchPreview(result, downloadId);
    } catch (error) {
      if (!current()) return;
      this.previewDownloadId = null;
      this.setLoading(null);
      this.stopStray();
      throw error;
    }
    if (!current()) return;
    this.previewDownloadId = null;
    this.previewStartToken = token;
    try {
      await this.bridge.previewSound(path, this.previewDevice(), `web-preview:${result.key}`, 1);
    } finally {
      if (this.previewStartToken === token) this.previewStartToken = null;
      if (current()) this.setLoading(null);
    }
    this.finishStart(token, result.key);
  }

  private finishStart(token: number, key: string): void {
    if (token !== this.previewToken) {
      if (this.previewingKey() !== null) return;
      if (this.previewStartToken !== null) this.strayPreview = true;
      else void this.stopBackend();
      return;
    }
    this.strayPreview = false;
    this.previewingKey.set(key);
    if (this.demo) {
      this.demoTimer = setTimeout(() => {
        if (token === this.previewToken) this.previewingKey.set(null);
      }, 1500);
    }
  }

  stopPreview(): void {
    if (this.previewingKey() !== null || this.strayPreview) void this.stopBackend();
    this.strayPreview = false;
    this.cancelPreparation();
    if (this.demoTimer) clearTimeout(this.demoTimer);
    this.previewingKey.set(null);
    this.setLoading(null);
  }

  setSearchAllowed(allowed: boolean): void {
    this.searchAllowed = allowed;
  }

  prefetch(results: readonly WebResult[]): void {
    if (this.searchAllowed === false) return;
    const ids = results
      .filter((r) => r.source === 'youtube' && r.videoId && !this.prefetched.has(r.videoId))
      .map((r) => r.videoId!);
    if (ids.length === 0) return;
    for (const id of ids) this.prefetched.add(id);
    this.prefetchSent = true;
    this.web.prefetchYouTube(ids).catch((error) => console.debug('Prefetch refused:', error));
  }

  prefetchSoon(result: WebResult, slot: 'hover' | 'active'): void {
    const timer = this.prefetchTimers[slot];
    if (timer) clearTimeout(timer);
    this.prefetchTimers[slot] = null;
    if (result.source !== 'youtube' || this.searchAllowed === false) return;
    this.prefetchTimers[slot] = setTimeout(() => this.prefetch([result]), PREFETCH_DELAY_MS);
  }

  cancelPrefetch(): void {
    for (const slot of ['hover', 'active'] as const) {
      const timer = this.prefetchTimers[slot];
      if (timer) clearTimeout(timer);
      this.prefetchTimers[slot] = null;
    }
    this.prefetched.clear();
    if (this.prefetchSent) {
      this.prefetchSent = false;
      this.web.cancelPrefetch().catch((error) => console.warn('Could not cancel the prefetch:', error));
    }
  }

  originOf = resultOrigin;
  linkOrigin = pastedLinkOrigin;

  async importResult(result: WebResult, downloadId: string): Promise<ImportOutcome> {
    this.stopPreview();
    const audio = await this.web.download(downloadRequest(result), downloadId);
    return this.importAudio(audio, resultOrigin(result));
  }

  async importLink(url: string, downloadId: string): Promise<ImportOutcome> {
    this.stopPreview();
    const audio = await this.web.download({ kind: 'link', url }, downloadId);
    return this.importAudio(audio, pastedLinkOrigin(url, audio));
  }

  importAudio(audio: DownloadedAudio, origin?: OriginRecord): Promise<ImportOutcome> {
    if (audio.duration > TRIM_LIMIT_S) return Promise.resolve({ kind: 'trim', audio, origin: sanitiseOrigin(origin) });
    return this.importTrimmed(audio, 0, audio.duration, audio.title, origin);
  }

  async importTrimmed(audio: DownloadedAudio, start: number, end: number, name: string, origin?: OriginRecord): Promise<ImportOutcome> {
    const imported = await this.youtube.trimAndImport(audio.temp_path, start, end, name);
    const clean = sanitiseOrigin(origin);
    const id = this.library.addImportedSound(clean ? { ...imported, origin: clean } : imported);
    if (!id) return { kind: 'duplicate' };
    this.library.markBorn([id]);
    if (audio.video_id) void this.attachThumbnail(id, audio.video_id);
    return { kind: 'added', id, title: imported.name };
  }

  private async attachThumbnail(soundId: string, video: string): Promise<void> {
    try {
      const url = videoThumbnailUrl(video);
      const image = await this.images.downloadImage(url);
      if (!this.library.getSound(soundId)) return;
      const localPath = await this.bridge.savePadImage(soundId, image.data, image.extension);
      if (this.library.getSound(soundId)) {
        this.library.setSoundImage(soundId, { localPath, originalUrl: url, attribution: 'YouTube thumbnail' });
      }
    } catch (error) {
      console.error('Could not save the YouTube thumbnail:', error);
    }
  }
}
