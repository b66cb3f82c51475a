/** The grain texture of the page overlay. */
export const GRAIN_URL = '/assets/noise.svg';
const MIN_TILE = 200;
const MAX_TILE = 1200;

/** The side of the grain tile: the shorter side of the window, where the texture showed before. */
export function grainTile(width: number, height: number): number {
  const side = Math.round(Math.min(width, height));
  return Number.isFinite(side) ? Math.min(Math.max(side, MIN_TILE), MAX_TILE) : MIN_TILE;
}

/** The texture's text with a fixed size on its root element, so that it draws at that size. */
export function sizedSvg(text: string, size: number): string | null {
  const root = /<svg\b[^>]*>/.exec(text);
  if (!root || /\s(width|height)=/.test(root[0])) return null;
  return text.replace(/<svg\b/, `<svg width="${size}" height="${size}"`);
}

/** The bitmap each rasterized overlay shows, and its side in CSS pixels. */
export const grainTiles = new WeakMap<HTMLElement, { image: HTMLCanvasElement; size: number }>();

/**
 * Draws the grain once into a bitmap and shows that on the overlay. Painting without a GPU renders
 * an SVG background's filter again for every repaint of anything above it (a level meter 30 times a
 * second); a bitmap is only copied. Where drawing fails, the overlay keeps the SVG itself.
 */
export async function rasterizeGrain(overlay: HTMLElement, win: Window = window): Promise<boolean> {
  const size = grainTile(win.innerWidth, win.innerHeight);
  const scale = win.devicePixelRatio > 0 ? win.devicePixelRatio : 1;
  const answer = await fetch(GRAIN_URL);
  if (!answer.ok) return false;
  const text = sizedSvg(await answer.text(), size);
  if (!text) return false;
  const source = URL.createObjectURL(new Blob([text], { type: 'image/svg+xml' }));
  try {
    const image = new Image();
    image.src = source;
    await image.decode();
    const canvas = win.document.createElement('canvas');
    canvas.width = canvas.height = Math.round(size * scale);
    const ctx = canvas.getContext('2d');
    if (!ctx) return false;
    // The overlay's opacity goes into the bitmap: a translucent element is painted through a layer of its own.
    const opacity = Number.parseFloat(win.getComputedStyle(overlay).opacity);
    ctx.globalAlpha = Number.isFinite(opacity) ? Math.min(Math.max(opacity, 0), 1) : 1;
    ctx.drawImage(image, 0, 0, canvas.width, canvas.height);
    const bitmap = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/png'));
    if (!bitmap) return false;
    overlay.style.backgroundImage = `url("${URL.createObjectURL(bitmap)}")`;
    overlay.style.backgroundSize = `${size}px ${size}px`;
    overlay.style.backgroundPosition = 'center';
    overlay.style.opacity = '1';
    grainTiles.set(overlay, { image: canvas, size });
    return true;
  } finally {
    URL.revokeObjectURL(source);
  }
}
