/**
 * The still backdrop drawn once into a bitmap: its colour, the blobs' radial gradients and the
 * grain. Painting without a GPU draws every layer of the backdrop again under each repaint of
 * anything above it (the level ribbon and the meters, some 30 times a second); one opaque bitmap is
 * only copied.
 */

/** The first colour of a computed `radial-gradient(...)` as r, g, b and alpha (0..1), or null. */
export function gradientColour(backgroundImage: string): [number, number, number, number] | null {
  if (!/^radial-gradient\(/.test(backgroundImage.trim())) return null;
  return rgbaColour(backgroundImage);
}

/** The first `rgb(...)` or `rgba(...)` colour in a computed value as r, g, b and alpha (0..1), or null. */
export function rgbaColour(text: string): [number, number, number, number] | null {
  const m = /rgba?\(\s*([\d.]+)[,\s]+([\d.]+)[,\s]+([\d.]+)(?:\s*[,/]\s*([\d.]+%?))?\s*\)/.exec(text);
  if (!m) return null;
  const [r, g, b] = [m[1], m[2], m[3]].map(Number);
  let a = m[4] === undefined ? 1 : m[4].endsWith('%') ? Number.parseFloat(m[4]) / 100 : Number(m[4]);
  if (![r, g, b, a].every(Number.isFinite)) return null;
  a = Math.min(Math.max(a, 0), 1);
  return [r, g, b, a];
}

/** Whether a computed `background-image` has no image in any of its layers ("none, none"). */
export function imageless(backgroundImage: string): boolean {
  return backgroundImage.split(',').every((layer) => layer.trim() === 'none');
}

/** Where a tile of `tile` pixels centred in a box `length` long starts, within [-tile, 0]. */
export function centredTileOffset(length: number, tile: number): number {
  if (!(tile > 0) || !Number.isFinite(length)) return 0;
  const start = ((length - tile) / 2) % tile;
  return start > 0 ? start - tile : start;
}

export interface BackdropLayers {
  /** The backdrop's own box and colour. */
  box: DOMRect;
  colour: string;
  /** Each blob's box and the computed background image of its gradient. */
  blobs: { box: DOMRect; backgroundImage: string }[];
  /** The grain's tile, its side in CSS pixels, or none. */
  grain: { image: CanvasImageSource; size: number } | null;
}

/** Draws the layers on `canvas` at `scale` device pixels a CSS pixel; false where it cannot. */
export function drawBackdrop(canvas: HTMLCanvasElement, layers: BackdropLayers, scale: number): boolean {
  const { box } = layers;
  const width = Math.round(box.width * scale);
  const height = Math.round(box.height * scale);
  if (width <= 0 || height <= 0) return false;
  const colours = layers.blobs.map((b) => gradientColour(b.backgroundImage));
  if (colours.some((c) => c === null)) return false;
  canvas.width = width;
  canvas.height = height;
  let ctx: CanvasRenderingContext2D | null = null;
  try {
    ctx = canvas.getContext('2d', { alpha: false });
  } catch {
    ctx = null;
  }
  if (!ctx) return false;
  ctx.setTransform(scale, 0, 0, scale, 0, 0);
  ctx.fillStyle = layers.colour;
  ctx.fillRect(0, 0, box.width, box.height);
  layers.blobs.forEach((blob, i) => {
    const [r, g, b, a] = colours[i]!;
    const rx = blob.box.width / 2;
    const ry = blob.box.height / 2;
    if (!(rx > 0 && ry > 0)) return;
    // closest-side in a box: an ellipse meeting its sides, from the colour to the same colour clear.
    ctx.save();
    ctx.translate(blob.box.left - box.left + rx, blob.box.top - box.top + ry);
    ctx.scale(rx, ry);
    const gradient = ctx.createRadialGradient(0, 0, 0, 0, 0, 1);
    gradient.addColorStop(0, `rgba(${r}, ${g}, ${b}, ${a})`);
    gradient.addColorStop(1, `rgba(${r}, ${g}, ${b}, 0)`);
    ctx.fillStyle = gradient;
    ctx.fillRect(-1, -1, 2, 2);
    ctx.restore();
  });
  const grain = layers.grain;
  if (grain && grain.size > 0) {
    const pattern = ctx.createPattern(grain.image, 'repeat');
    if (pattern) {
      // The tile is drawn at the grain's size and centred, as the overlay's background is.
      const source = grain.image as { width: number };
      const k = grain.size / (source.width || grain.size);
      pattern.setTransform(
        new DOMMatrix([k, 0, 0, k, centredTileOffset(box.width, grain.size), centredTileOffset(box.height, grain.size)]),
      );
      ctx.fillStyle = pattern;
      ctx.fillRect(0, 0, box.width, box.height);
    }
  }
  return true;
}
