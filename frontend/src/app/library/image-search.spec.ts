import { TestBed } from '@angular/core/testing';
import { describe, expect, it, vi } from 'vitest';
import { HTTP_FETCH, IMAGE_SEARCH_HOST, ImageSearch, extractQueryFromFilename, imageExtension } from './image-search.service';

function service(pages: Record<string, () => Response>) {
  const fetch = vi.fn(async (url: string) => {
    const path = new URL(url).pathname;
    return pages[path]?.() ?? new Response('', { status: 404 });
  });
  TestBed.configureTestingModule({
    providers: [
      { provide: HTTP_FETCH, useValue: fetch },
      { provide: IMAGE_SEARCH_HOST, useValue: 'images.test' },
    ],
  });
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  return { search: TestBed.inject(ImageSearch), fetch };
}

describe('image search', () => {
  it.each([
    ['air_horn-loud (2).mp3', 'air horn loud'],
    ['Applause.WAV', 'applause'],
    ['a.b/c', 'a.b/c'],
    ['', ''],
  ])('the query of %j is %j', (name, query) => expect(extractQueryFromFilename(name)).toBe(query));

  it.each([
    ['image/jpeg', 'https://x/a.png', 'png'],
    ['image/webp', 'https://x/a', 'webp'],
    ['', 'https://x/a.gif?x=1', 'gif'],
    ['application/octet-stream', 'https://x/a', 'jpg'],
  ])('content type %j at %s is stored as %s', (type, url, ext) => expect(imageExtension(type, url)).toBe(ext));

  it('takes the page token, asks for the results with it and names untitled results "Image"', async () => {
    const { search, fetch } = service({
      '/': () => new Response(`<script>vqd='4-123abc';</script>`),
      '/i.js': () =>
        Response.json({ results: [{ thumbnail: 't1', image: 'f1', title: 'Horn' }, { thumbnail: 't2', image: 'f2', title: '' }, {}] }),
    });
    const results = await search.search('air horn', 1, 2);
    expect(results.map((r) => [r.thumbnailUrl, r.fullUrl, r.title])).toEqual([['t1', 'f1', 'Horn'], ['t2', 'f2', 'Image']]);
    const second = new URL(fetch.mock.calls[1]![0]);
    expect(Object.fromEntries(second.searchParams)).toEqual({ l: 'fr-fr', o: 'json', q: 'air horn', vqd: '4-123abc', p: '1' });
    expect(fetch.mock.calls[0]![0]).toBe('https://images.test/?q=air%20horn&iax=images&ia=images');
  });

  const unreachable = (): Response => {
    throw new Error('Could not resolve host: images.test');
  };
  it.each([
    [{ '/': () => new Response('<html>no token</html>') }, 'Could not extract search token', null],
    [{ '/': () => new Response('', { status: 503 }) }, 'Failed to get search token (status: 503)', null],
    [{ '/': () => new Response('vqd="x"'), '/i.js': () => new Response('', { status: 403 }) }, 'Search failed (status: 403)', null],
    // Offline is not "no results".
    [{ '/': unreachable }, 'Could not resolve host', 'The image search cannot be reached: no network connection.'],
    [{ '/': () => new Response('vqd="x"'), '/i.js': unreachable }, 'Could not resolve host', 'The image search cannot be reached: no network connection.'],
  ])('a failing search reports %#', async (pages, message, shown) => {
    const { search } = service(pages);
    await expect(search.search('horn')).rejects.toThrow(message);
    expect(search.error()).toBe(shown ?? message);
    expect(search.loading()).toBe(false);
  });
});
