import { Injectable, InjectionToken, inject, signal } from '@angular/core';
import { isNetworkFailure } from '../core/network-errors';
import { httpFetch, type HttpRequest } from '../platform/platform';

export interface ImageResult {
  id: string;
  thumbnailUrl: string;
  fullUrl: string;
  title: string;
}

export interface DownloadedImage {
  data: Uint8Array;
  extension: 'png' | 'webp' | 'gif' | 'jpg';
}

/** HTTP requests sent through the desktop framework (replaceable in tests). */
export const HTTP_FETCH = new InjectionToken<(url: string, request?: HttpRequest) => Promise<Response>>('HTTP_FETCH', {
  providedIn: 'root',
  factory: () => httpFetch,
});

/** Host name of the image search service, reached over HTTPS. */
export const IMAGE_SEARCH_HOST = new InjectionToken<string>('IMAGE_SEARCH_HOST', {
  providedIn: 'root',
  factory: () => 'duckduckgo.com',
});

const USER_AGENT =
  'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36';
const LANGUAGE = 'en-US,en;q=0.9';
const TAG = '[ImageSearch]';

export function extractQueryFromFilename(name: string): string {
  return name
    .replace(/\.[^./]+$/, '')
    .replace(/[-_]/g, ' ')
    .split(/\s+/)
    .filter(Boolean)
    .slice(0, 3)
    .join(' ')
    .toLowerCase();
}

export function imageExtension(contentType: string, url: string): DownloadedImage['extension'] {
  for (const ext of ['png', 'webp', 'gif'] as const) {
    if (contentType.includes(ext) || url.includes(`.${ext}`)) return ext;
  }
  return 'jpg';
}

/** A failed image search in words for the user. */
export function imageSearchErrorText(error: unknown): string {
  const text = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  if (isNetworkFailure(text)) return 'The image search cannot be reached: no network connection.';
  return text || 'Search failed';
}

/** Pictures for pads from a public web image search. */
@Injectable({ providedIn: 'root' })
export class ImageSearch {
  private readonly fetch = inject(HTTP_FETCH);
  private readonly host = inject(IMAGE_SEARCH_HOST);
  private readonly loadingSig = signal(false);
  private readonly errorSig = signal<string | null>(null);
  readonly loading = this.loadingSig.asReadonly();
  readonly error = this.errorSig.asReadonly();

  async search(query: string, page = 1, perPage = 12): Promise<ImageResult[]> {
    this.loadingSig.set(true);
    this.errorSig.set(null);
    const q = encodeURIComponent(query);
    try {
      console.log(TAG, 'Starting search', query);
      const root = `https://${this.host}/`;
      console.log(TAG, 'Fetching vqd token');
      const pageAnswer = await this.fetch(`${root}?q=${q}&iax=images&ia=images`, {
        headers: {
          'User-Agent': USER_AGENT,
          Accept: 'text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8',
          'Accept-Language': LANGUAGE,
        },
      });
      console.log(TAG, 'vqd token response', pageAnswer.status);
      if (!pageAnswer.ok) {
        console.log(TAG, 'Failed to get vqd token');
        throw new Error(`Failed to get search token (status: ${pageAnswer.status})`);
      }
      const html = await pageAnswer.text();
      console.log(TAG, 'HTML received');
      const token = /vqd=(?:"([^"]*)"|'([^']*)')/.exec(html);
      const vqd = token?.[1] ?? token?.[2];
      if (vqd === undefined) {
        console.log(TAG, 'Could not extract vqd token from HTML');
        throw new Error('Could not extract search token');
      }
      console.log(TAG, 'vqd token extracted', `${vqd.slice(0, 20)}...`);
      console.log(TAG, 'Fetching images');
      const answer = await this.fetch(`https://${this.host}/i.js?l=fr-fr&o=json&q=${q}&vqd=${encodeURIComponent(vqd)}&p=${page}`, {
        headers: {
          'User-Agent': USER_AGENT,
          Accept: 'application/json, text/javascript, */*; q=0.01',
          'Accept-Language': LANGUAGE,
          Referer: root,
          'X-Requested-With': 'XMLHttpRequest',
        },
      });
      console.log(TAG, 'Images response', answer.status);
      if (!answer.ok) {
        console.log(TAG, 'Search request failed');
        throw new Error(`Search failed (status: ${answer.status})`);
      }
      const data = (await answer.json()) as { results?: { thumbnail?: string; image?: string; title?: string }[] };
      console.log(TAG, 'Results received');
      const results = Array.isArray(data?.results) ? data.results : [];
      if (results.length === 0) console.log(TAG, 'No results found');
      const now = Date.now();
      const out = results.slice(0, perPage).map((r, i) => ({
        id: `ddg-${i}-${now}`,
        thumbnailUrl: r.thumbnail ?? '',
        fullUrl: r.image ?? '',
        title: r.title || 'Image',
      }));
      console.log(TAG, 'Search completed', out.length);
      return out;
    } catch (error) {
      console.log(TAG, 'Search error', error);
      this.errorSig.set(imageSearchErrorText(error));
      throw error;
    } finally {
      this.loadingSig.set(false);
    }
  }

  async downloadImage(url: string): Promise<DownloadedImage> {
    console.log(TAG, 'Downloading image', `${url.slice(0, 100)}...`);
    const answer = await this.fetch(url, {
      headers: { 'User-Agent': USER_AGENT, Accept: 'image/webp,image/apng,image/*,*/*;q=0.8' },
    });
    console.log(TAG, 'Download response', answer.status);
    if (!answer.ok) {
      console.log(TAG, 'Failed to download image');
      throw new Error('Failed to download image');
    }
    const data = new Uint8Array(await answer.arrayBuffer());
    const extension = imageExtension(answer.headers.get('content-type') ?? '', url);
    console.log(TAG, 'Image downloaded', extension, data.length);
    return { data, extension };
  }
}
