import { TestBed } from '@angular/core/testing';
import { describe, expect, it, vi } from 'vitest';
import { FakeBackend, libraryProviders } from './fake-backend';
import { NotAPicture, PICTURE_DECODER, PadPictures } from './pad-picture';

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
    expect(fake.named('save_pad_image')).toEqual([{ padId: 'p', imageData: [0x89, 0x50, 0x4e, 0x47], extension: 'png' }]);
    expect(decode.mock.calls[0]![1]).toBe('png');

    const refused = pictures.save('p', [1, 2, 3], 'png', '"cat.png"');
    await expect(refused).rejects.toBeInstanceOf(NotAPicture);
    await expect(refused).rejects.toThrow('"cat.png" is not a picture that can be shown');
    expect(fake.named('save_pad_image')).toHaveLength(1);
  });
});
