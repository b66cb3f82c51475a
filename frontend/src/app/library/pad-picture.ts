import { Injectable, InjectionToken, inject } from '@angular/core';
import { BackendBridge } from '../core/bridge.service';

/** Decodes picture bytes; rejects when they do not make a picture that can be shown. */
export type PictureDecoder = (bytes: Uint8Array, extension: string) => Promise<void>;

const MEDIA_TYPES: Record<string, string> = { jpg: 'image/jpeg', jpeg: 'image/jpeg', png: 'image/png', webp: 'image/webp', gif: 'image/gif' };

/** The engine's own decoder, the one that will draw the picture on the pad. */
export async function decodeWithEngine(bytes: Uint8Array, extension: string): Promise<void> {
  const type = MEDIA_TYPES[extension.toLowerCase()] ?? 'application/octet-stream';
  const url = URL.createObjectURL(new Blob([bytes as Uint8Array<ArrayBuffer>], { type }));
  try {
    const image = new Image();
    image.src = url;
    await image.decode();
    if (!image.naturalWidth || !image.naturalHeight) throw new Error('empty picture');
  } finally {
    URL.revokeObjectURL(url);
  }
}

export const PICTURE_DECODER = new InjectionToken<PictureDecoder>('PICTURE_DECODER', {
  providedIn: 'root',
  factory: () => decodeWithEngine,
});

export class NotAPicture extends Error {
  constructor(readonly what: string) {
    super(`${what} is not a picture that can be shown: it is damaged or of another kind. The pad keeps its picture.`);
  }
}

/** Stores a pad's new picture once it has been decoded: a file that is not one never replaces the old. */
@Injectable({ providedIn: 'root' })
export class PadPictures {
  private readonly bridge = inject(BackendBridge);
  private readonly decode = inject(PICTURE_DECODER);

  /** The stored file's name; NotAPicture (naming `what`) when the bytes do not decode. */
  async save(padId: string, bytes: Uint8Array | readonly number[], extension: string, what = 'The file'): Promise<string> {
    const data = bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes);
    try {
      await this.decode(data, extension);
    } catch {
      throw new NotAPicture(what);
    }
    return this.bridge.savePadImage(padId, data, extension);
  }
}
