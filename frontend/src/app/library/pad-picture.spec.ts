import { TestBed } from '@angular/core/testing';
import { describe, expect, it, vi } from 'vitest';
import { FakeBackend, libraryProviders } from './fake-backend';
import { NotAPicture, PICTURE_DECODER, PadPictures, statedPictureSize } from './pad-picture';

describe('pad pictures', () => {
  it('stores a picture only once it decodes: a damaged file never replaces the one in place', async () => {
    const fake = new FakeBackend();
    fake.answers['save_pad_image'] = ({ padId, extension }) => `${padId}-0000.${extension}`;
    const decode = vi.fn(async (bytes: Uint8Array) => {
      if (bytes[0] !== 0x89) throw new Error('bad');
    });
    TestBed.configureTestingModule({ providers: [...libraryProviders(fake), { provide: PICTURE_DECODER, useValue: decode }] });
    const pictures = TestBed.inject(PadPictures);

    expect(await pictures.save('p', [0x89, 0x50, 0x4e, 0x47], 'png')).toBe('p-0000.png');
    expect(fake.named('save_pad_image')).toEqual([{ padId: 'p', extension: 'png', bytes: [0x89, 0x50, 0x4e, 0x47] }]);
    expect(decode.mock.calls[0]![1]).toBe('png');

    const refused = pictures.save('p', [1, 2, 3], 'png', '"cat.png"');
    await expect(refused).rejects.toBeInstanceOf(NotAPicture);
    await expect(refused).rejects.toThrow('"cat.png" is not a picture that can be shown');
    expect(fake.named('save_pad_image')).toHaveLength(1);
  });

  // Headers whose pictures the back end refuses: the engine never decodes them (a 20000 x 20000
  // header alone grows the web process by gigabytes).
  const text = (t: string) => [...t].map((c) => c.charCodeAt(0));
  const u16be = (n: number) => [n >> 8, n & 0xff];
  const u16le = (n: number) => [n & 0xff, n >> 8];
  const u32be = (n: number) => [n >>> 24, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff];
  const png = (w: number, h: number) => [0x89, ...text('PNG\r\n\x1a\n'), 0, 0, 0, 13, ...text('IHDR'), ...u32be(w), ...u32be(h), 8, 6, 0, 0, 0];
  const gif = (w: number, h: number) => [...text('GIF89a'), ...u16le(w), ...u16le(h), 0, 0, 0];
  const webp = (w: number, h: number) => [
    ...text('RIFF'), 22, 0, 0, 0, ...text('WEBPVP8X'), 10, 0, 0, 0, 0, 0, 0, 0,
    (w - 1) & 0xff, ((w - 1) >> 8) & 0xff, (w - 1) >> 16, (h - 1) & 0xff, ((h - 1) >> 8) & 0xff, (h - 1) >> 16,
  ];
  const jpeg = (w: number, h: number, scans: number) => {
    const scan = [0xff, 0xda, 0, 8, 1, 1, 0, 0, 0x3f, 0, 0x12, 0xff, 0x00, 0x34, 0xff, 0xd0, 0x56];
    return [0xff, 0xd8, 0xff, 0xe0, 0, 4, 0xff, 0xda, 0xff, 0xc2, 0, 11, 8, ...u16be(h), ...u16be(w), 1, 1, 0x11, 0,
      ...Array.from({ length: scans }, () => scan).flat(), 0xff, 0xd9];
  };
  it.each([
    ['a PNG claiming 20000 x 20000', png(20000, 20000), 'The picture is too large: 20000 x 20000 pixels, more than 32 million'],
    ['a GIF claiming 65535 x 65535', gif(65535, 65535), 'The picture is too large: 65535 x 65535 pixels'],
    ['a WebP claiming 16384 x 16384', webp(16384, 16384), 'The picture is too large: 16384 x 16384 pixels'],
    ['a JPEG claiming 10000 x 5000', jpeg(10000, 5000, 1), 'The picture is too large: 10000 x 5000 pixels'],
    ['a JPEG of 101 scans', jpeg(4000, 4000, 101), 'The picture takes too long to decode: it has more than 100 scans'],
  ])('refuses %s before anything decodes it', async (_what, bytes, says) => {
    const fake = new FakeBackend();
    const decode = vi.fn(async () => undefined);
    TestBed.configureTestingModule({ providers: [...libraryProviders(fake), { provide: PICTURE_DECODER, useValue: decode }] });
    await expect(TestBed.inject(PadPictures).save('p', bytes, 'png')).rejects.toThrow(says);
    expect(decode).not.toHaveBeenCalled();
    expect(fake.named('save_pad_image')).toHaveLength(0);
  });

  it("reads the size a header states, and a JPEG's scans past the data inside them", () => {
    expect(statedPictureSize(Uint8Array.from(png(640, 480)))).toEqual({ width: 640, height: 480 });
    expect(statedPictureSize(Uint8Array.from(webp(300, 200)))).toEqual({ width: 300, height: 200 });
    expect(statedPictureSize(Uint8Array.from(jpeg(64, 48, 100)))).toEqual({ width: 64, height: 48, scans: 100 });
    expect(statedPictureSize(Uint8Array.from(text('not a picture')))).toBeNull();
  });
});
