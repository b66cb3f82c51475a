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

/** The back end's limits: a picture beyond them is refused there, and never decoded here. */
export const MAX_PICTURE_PIXELS = 32_000_000;
export const MAX_JPEG_SCANS = 100;

const be16 = (b: Uint8Array, at: number) => (b[at]! << 8) | b[at + 1]!;
const be32 = (b: Uint8Array, at: number) => ((b[at]! << 24) >>> 0) + (b[at + 1]! << 16) + (b[at + 2]! << 8) + b[at + 3]!;
const le16 = (b: Uint8Array, at: number) => b[at]! | (b[at + 1]! << 8);
const le24 = (b: Uint8Array, at: number) => le16(b, at) | (b[at + 2]! << 16);
const starts = (b: Uint8Array, at: number, text: string) =>
  b.length >= at + text.length && [...text].every((c, i) => b[at + i] === c.charCodeAt(0));

/** A JPEG's size from its frame header and how many scans it has, read marker by marker. */
function jpegHeader(b: Uint8Array): { width: number; height: number; scans: number } | null {
  let at = 2;
  let size: { width: number; height: number } | null = null;
  let scans = 0;
  while (at + 4 <= b.length) {
    if (b[at] !== 0xff) return size && { ...size, scans };
    const marker = b[at + 1]!;
    if (marker === 0xff) {
      at += 1;
      continue;
    }
    if (marker === 0xd9) break;
    if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      at += 2;
      continue;
    }
    const length = be16(b, at + 2);
    const frame = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
    if (frame && at + 9 <= b.length) size = { height: be16(b, at + 5), width: be16(b, at + 7) };
    at += 2 + length;
    if (marker === 0xda) {
      scans++;
      // The scan's data runs to the next marker: 0xFF before anything but a stuffed 0 or a restart.
      while (at + 1 < b.length && !(b[at] === 0xff && b[at + 1] !== 0 && (b[at + 1]! < 0xd0 || b[at + 1]! > 0xd7))) at++;
    }
  }
  return size && { ...size, scans };
}

/** The size a picture's header states, before anything decodes it; null when it states none. */
export function statedPictureSize(b: Uint8Array): { width: number; height: number; scans?: number } | null {
  if (starts(b, 0, '\x89PNG\r\n\x1a\n') && b.length >= 24) return { width: be32(b, 16), height: be32(b, 20) };
  if ((starts(b, 0, 'GIF87a') || starts(b, 0, 'GIF89a')) && b.length >= 10) return { width: le16(b, 6), height: le16(b, 8) };
  if (starts(b, 0, 'RIFF') && starts(b, 8, 'WEBP')) {
    if (starts(b, 12, 'VP8X') && b.length >= 30) return { width: 1 + le24(b, 24), height: 1 + le24(b, 27) };
    if (starts(b, 12, 'VP8L') && b.length >= 25)
      return { width: 1 + (b[21]! | ((b[22]! & 0x3f) << 8)), height: 1 + ((b[22]! >> 6) | (b[23]! << 2) | ((b[24]! & 0x0f) << 10)) };
    if (starts(b, 12, 'VP8 ') && b.length >= 30) return { width: le16(b, 26) & 0x3fff, height: le16(b, 28) & 0x3fff };
    return null;
  }
  if (b[0] === 0xff && b[1] === 0xd8) return jpegHeader(b);
  return null;
}

/** The back end's sentence for a picture its header already rules out; null when it does not. */
export function pictureHeaderFault(b: Uint8Array): string | null {
  const size = statedPictureSize(b);
  if (!size) return null;
  if (size.width * size.height > MAX_PICTURE_PIXELS)
    return `The picture is too large: ${size.width} x ${size.height} pixels, more than ${MAX_PICTURE_PIXELS / 1_000_000} million. The pad keeps its picture.`;
  if ((size.scans ?? 0) > MAX_JPEG_SCANS)
    return `The picture takes too long to decode: it has more than ${MAX_JPEG_SCANS} scans. The pad keeps its picture.`;
  return null;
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

  /**
   * The stored file's name; NotAPicture (naming `what`) when the bytes do not decode, and the back
   * end's sentence when the header states more than it takes.
   */
  async save(padId: string, bytes: Uint8Array | readonly number[], extension: string, what = 'The file'): Promise<string> {
    const data = bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes);
    // A header asking for more than the back end takes is refused before the engine decodes it.
    const fault = pictureHeaderFault(data);
    if (fault) throw new Error(fault);
    try {
      await this.decode(data, extension);
    } catch {
      throw new NotAPicture(what);
    }
    return this.bridge.savePadImage(padId, data, extension);
  }
}
