import { isNetworkFailure } from '../core/network-errors';
import type { OriginRecord, WebResult, WebSource } from '../core/records';

export type { WebResult, WebSource } from '../core/records';

/** Pure pieces of the web import: links, inputs, result lists, durations and error texts. */

export const VIDEO_HOST = 'www.youtube.com';
export const VIDEO_SHORT_HOST = 'youtu.be';
export const VIDEO_IMAGE_HOST = 'i.ytimg.com';
export const TRIM_LIMIT_S = 300;

export interface DownloadedAudio {
  temp_path: string;
  title: string;
  duration: number;
  source_key: string;
  video_id: string | null;
}

export type ImportOutcome =
  | { kind: 'added'; id: string; title: string }
  | { kind: 'duplicate' }
  | { kind: 'trim'; audio: DownloadedAudio; origin?: OriginRecord };

const ID = '[A-Za-z0-9_-]{11}';
const VIDEO_LINK = new RegExp(
  `^(?:https?://)?(?:(?:www|m|music)\\.)?(?:youtube\\.com/(?:watch\\?(?:[^#&\\s]*&)*v=|embed/|shorts/)|youtu\\.be/)(${ID})(?:$|[^A-Za-z0-9_-])`,
);

export function videoId(text: string): string | null {
  const t = text.trim();
  if (!t || /\s/.test(t)) return null;
  return VIDEO_LINK.exec(t)?.[1] ?? null;
}

export function canonicalVideoUrl(text: string): string | null {
  const id = videoId(text);
  return id ? `https://${VIDEO_HOST}/watch?v=${id}` : null;
}

export function videoThumbnailUrl(id: string): string {
  if (!/^[A-Za-z0-9_-]{11}$/.test(id)) throw new Error('Invalid YouTube video id');
  return `https://${VIDEO_IMAGE_HOST}/vi/${id}/mqdefault.jpg`;
}

export type ImportInput = { kind: 'empty' } | { kind: 'link'; url: string } | { kind: 'query'; query: string };

export function classifyImportInput(text: string): ImportInput {
  const t = text.trim();
  if (!t) return { kind: 'empty' };
  if (!/\s/.test(t) && (t.includes('://') || /^[A-Za-z0-9_-]+(\.[A-Za-z0-9_-]+)+\//.test(t))) return { kind: 'link', url: t };
  return { kind: 'query', query: t };
}

export function interleaveResults(groups: Partial<Record<WebSource, readonly WebResult[]>>): WebResult[] {
  const lists = (['youtube', 'freesound', 'myinstants'] as const).map((s) => groups[s] ?? []);
  const out: WebResult[] = [];
  for (let i = 0; lists.some((l) => i < l.length); i++) for (const l of lists) if (i < l.length) out.push(l[i]!);
  return out;
}

export function formatWebDuration(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds < 0) return '—';
  if (seconds > 0 && seconds < 1) return `${Math.max(1, Math.round(seconds * 10)) / 10}s`;
  const whole = Math.floor(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = String(whole % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

const ERROR_TEXTS: Record<string, string> = {
  invalid_query: 'Search for 2 to 100 characters.',
  sign_in_required: 'Sign in to search.',
  rate_limited: 'Too many searches. Try again in a minute.',
  session_expired: 'Your session expired. Sign in again.',
  offline: 'You seem to be offline.',
  unavailable: 'Search is unavailable right now. Try again later.',
  cancelled: 'Cancelled.',
  preview_on_virtual_output: 'Previews only play on your headphones. Pick a monitoring device in the settings.',
};

export function rawErrorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return '';
}

export function webImportErrorText(error: unknown): string {
  const text = rawErrorText(error);
  if (!text) return 'Something went wrong.';
  if (ERROR_TEXTS[text]) return ERROR_TEXTS[text];
  if (isNetworkFailure(text)) return ERROR_TEXTS['offline']!;
  if (/^(yt-dlp|ffmpeg|deno) is not installed\b/.test(text)) return TOOLS_MISSING_TEXT;
  return text;
}

export const TOOLS_MISSING_TEXT = 'The download tools are not installed, and links and YouTube need them.';

/** What went wrong with installing the download tools, and what it leaves out. */
export function toolsFailureText(error: string): string {
  if (isNetworkFailure(error) || error === ERROR_TEXTS['offline']) {
    return 'there is no network connection, so the download tools could not be downloaded. Links and YouTube need them.';
  }
  return `${error.replace(/\.$/, '')}. Links and YouTube need the download tools.`;
}

/** The link as a provenance address: https:// in front when it has no scheme, without query and fragment. */
export function linkAddress(url: string): string | null {
  const withScheme = url.includes('://') ? url : `https://${url}`;
  try {
    const u = new URL(withScheme);
    u.search = '';
    u.hash = '';
    return u.toString();
  } catch {
    return null;
  }
}

function put(origin: OriginRecord, key: 'title' | 'author' | 'attribution', value: string | null | undefined): void {
  if (value) origin[key] = value;
}

export function resultOrigin(result: WebResult): OriginRecord {
  if (result.source === 'youtube') {
    const origin: OriginRecord = {
      provider: 'youtube',
      url: result.videoId ? `https://${VIDEO_HOST}/watch?v=${result.videoId}` : result.pageUrl,
    };
    put(origin, 'title', result.title);
    put(origin, 'author', result.author);
    return origin;
  }
  const origin: OriginRecord = { provider: result.source, url: result.pageUrl };
  put(origin, 'title', result.title);
  if (result.source === 'freesound') {
    put(origin, 'author', result.author);
    put(origin, 'attribution', result.attribution);
    if (result.license) origin.license = result.license;
  } else {
    origin.license = { code: 'unknown', name: 'License unknown', url: null };
  }
  return origin;
}

export function pastedLinkOrigin(url: string, audio: Pick<DownloadedAudio, 'title'>): OriginRecord | undefined {
  const video = canonicalVideoUrl(url);
  const address = video ?? linkAddress(url);
  if (!address) return undefined;
  const origin: OriginRecord = { provider: video ? 'youtube' : 'web', url: address };
  put(origin, 'title', audio.title);
  return origin;
}

export type DownloadRequest =
  | { kind: 'youtube'; videoId: string }
  | { kind: 'link'; url: string }
  | { kind: 'freesound' | 'myinstants'; url: string; title: string };

export function downloadRequest(result: WebResult): DownloadRequest {
  if (result.source === 'youtube') {
    if (!result.videoId) throw new Error('This video cannot be downloaded');
    return { kind: 'youtube', videoId: result.videoId };
  }
  if (!result.downloadUrl) throw new Error('This sound cannot be downloaded');
  return { kind: result.source, url: result.downloadUrl, title: result.title };
}

export function previewRequest(result: WebResult): { kind: string; videoId?: string; url?: string } {
  if (result.source === 'youtube' && result.videoId) return { kind: 'youtube', videoId: result.videoId };
  if (result.previewUrl) return { kind: result.source, url: result.previewUrl };
  throw new Error('This sound has no preview');
}

export function bytesText(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1_048_576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1_048_576).toFixed(1)} MB`;
}

/** A time taken to tenths of a second. */
export function tenths(seconds: number): number {
  return Math.round(seconds * 10) / 10;
}

/** A typed trim start: between 0 and half a second before the end. */
export function clampTrimStart(value: number, end: number): number {
  const start = Number.isFinite(value) ? value : 0;
  return tenths(Math.min(Math.max(start, 0), Math.max(0, end - 0.5)));
}

/** A typed trim end: between half a second after the start and the duration. */
export function clampTrimEnd(value: number, start: number, duration: number): number {
  const end = Number.isFinite(value) ? value : duration;
  return tenths(Math.min(Math.max(end, start + 0.5), duration));
}

/** Trim times as minutes, seconds and tenths (0:05.3). */
export function selectionText(seconds: number): string {
  const t = Math.round(Math.max(0, seconds) * 10);
  const m = Math.floor(t / 600);
  const s = Math.floor((t % 600) / 10);
  return `${m}:${String(s).padStart(2, '0')}.${t % 10}`;
}
