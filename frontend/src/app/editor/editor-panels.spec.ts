import { describe, expect, it, vi } from 'vitest';
import { downloadResult, imageExtension, isWebLink } from './editor-panels.component';

describe('pad editor panels', () => {
  it.each([
    ['https://freesound.org/s/1/', true],
    ['HTTP://example.com', true],
    ['https://', false],
    ['ftp://example.com/a', false],
    ['javascript:alert(1)', false],
    ['/legal/terms/', false],
    [undefined, false],
  ])('%s is a web link: %s', (url, expected) => expect(isWebLink(url)).toBe(expected));

  it.each([
    ['/home/u/Pictures/cat.PNG', 'png'],
    ['/home/u/Pictures/cat', 'jpg'],
    ['/home/u/my.pics/cat', 'jpg'],
    ['C:\\Users\\u\\dog.webp', 'webp'],
  ])('the image %s is saved as %s', (path, ext) => expect(imageExtension(path)).toBe(ext));

  it('falls back to the thumbnail once when the full image fails, and reports the address used', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const result = { id: '1', title: 'Cat', fullUrl: 'https://img/full.jpg', thumbnailUrl: 'https://img/thumb.jpg' };
    const file = { data: [1], extension: 'jpg' };
    const downloadImage = vi.fn(async (url: string) => {
      if (url === result.fullUrl) throw new Error('HTTP 403');
      return file;
    });
    expect(await downloadResult({ downloadImage } as never, result)).toEqual({ url: result.thumbnailUrl, file });
    downloadImage.mockRejectedValue(new Error('offline'));
    await expect(downloadResult({ downloadImage } as never, result)).rejects.toThrow('offline');
    expect(downloadImage).toHaveBeenCalledTimes(4);
  });
});
