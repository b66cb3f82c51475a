/** A box of pixels: columns x .. x + width - 1, rows y .. y + height - 1. */
export interface PixelBox {
  x: number;
  y: number;
  width: number;
  height: number;
}

/**
 * Anti-aliased polylines drawn into a pixel buffer, each pixel coloured from its column: a small
 * canvas's stroke with a horizontal gradient, at a fraction of the engine's cost. Joins and ends are
 * round; coverage falls off linearly over the pixel at the line's edge.
 *
 * The buffer keeps the box its lines cover: clearing and writing out touch only that and the box of
 * the lines before, and the writer hands on only what changed, so that the window repaints the rows
 * the wave moved in, not the whole strip with all that lies under it.
 */
export class WaveRaster {
  /** Premultiplied RGBA, 0..1. */
  private readonly pixels: Float32Array;
  private readonly coverage: Float32Array;
  /** Left, top, right, bottom (inclusive) of what was drawn since the last clear; right < left when nothing was. */
  private readonly drawn = [0, 0, -1, -1];
  /** The same of what was drawn or cleared since the last write. */
  private readonly changed = [0, 0, -1, -1];

  constructor(
    readonly width: number,
    readonly height: number,
  ) {
    this.pixels = new Float32Array(width * height * 4);
    this.coverage = new Float32Array(width * height);
  }

  clear(): void {
    const [left, top, right, bottom] = this.drawn;
    for (let py = top; py <= bottom && left <= right; py++) this.pixels.fill(0, (py * this.width + left) * 4, (py * this.width + right + 1) * 4);
    grow(this.changed, left, top, right, bottom);
    this.drawn[2] = this.drawn[3] = -1;
    this.drawn[0] = this.drawn[1] = 0;
  }

  /**
   * Draws the line through the first `count` points over what is there (source over). `colours`
   * holds a straight RGBA byte colour per column, as ImageData does.
   */
  stroke(xs: ArrayLike<number>, ys: ArrayLike<number>, count: number, lineWidth: number, colours: ArrayLike<number>): void {
    const { width, height, coverage, pixels } = this;
    const reach = lineWidth / 2 + 0.5;
    const reach2 = reach * reach;
    let left = width, right = -1, top = height, bottom = -1;
    for (let k = 0; k + 1 < count; k++) {
      const x0 = xs[k], y0 = ys[k], x1 = xs[k + 1], y1 = ys[k + 1];
      if (!Number.isFinite(x0 + y0 + x1 + y1)) continue;
      const dx = x1 - x0, dy = y1 - y0;
      const length2 = dx * dx + dy * dy;
      // Pixels whose centres lie within reach of the segment's box.
      const px0 = Math.max(0, Math.ceil(Math.min(x0, x1) - reach - 0.5));
      const px1 = Math.min(width - 1, Math.floor(Math.max(x0, x1) + reach - 0.5));
      const py0 = Math.max(0, Math.ceil(Math.min(y0, y1) - reach - 0.5));
      const py1 = Math.min(height - 1, Math.floor(Math.max(y0, y1) + reach - 0.5));
      if (px0 > px1 || py0 > py1) continue;
      left = Math.min(left, px0); right = Math.max(right, px1);
      top = Math.min(top, py0); bottom = Math.max(bottom, py1);
      for (let py = py0; py <= py1; py++) {
        const cy = py + 0.5 - y0;
        const row = py * width;
        for (let px = px0; px <= px1; px++) {
          const cx = px + 0.5 - x0;
          const t = length2 > 0 ? Math.min(1, Math.max(0, (cx * dx + cy * dy) / length2)) : 0;
          const ex = cx - t * dx, ey = cy - t * dy;
          const d2 = ex * ex + ey * ey;
          if (d2 >= reach2) continue;
          const i = row + px;
          const c = reach - Math.sqrt(d2);
          const covered = c < 1 ? c : 1;
          if (covered > coverage[i]) coverage[i] = covered;
        }
      }
    }
    grow(this.drawn, left, top, right, bottom);
    grow(this.changed, left, top, right, bottom);
    for (let py = top; py <= bottom; py++) {
      for (let px = left; px <= right; px++) {
        const i = py * width + px;
        const c = coverage[i];
        if (c === 0) continue;
        coverage[i] = 0;
        const a = (colours[px * 4 + 3] / 255) * c;
        const keep = 1 - a;
        const p = i * 4;
        pixels[p] = (colours[px * 4] / 255) * a + pixels[p] * keep;
        pixels[p + 1] = (colours[px * 4 + 1] / 255) * a + pixels[p + 1] * keep;
        pixels[p + 2] = (colours[px * 4 + 2] / 255) * a + pixels[p + 2] * keep;
        pixels[p + 3] = a + pixels[p + 3] * keep;
      }
    }
  }

  /**
   * The buffer as straight RGBA bytes into `data` (an ImageData's, width × height × 4), which holds
   * what the last write gave it: only the box of what was cleared or drawn since then is written,
   * and answered (null when nothing changed).
   */
  writeTo(data: Uint8ClampedArray): PixelBox | null {
    const { pixels, width } = this;
    const [left, top, right, bottom] = this.changed;
    this.changed[2] = this.changed[3] = -1;
    this.changed[0] = this.changed[1] = 0;
    if (right < left) return null;
    for (let py = top; py <= bottom; py++) {
      for (let p = (py * width + left) * 4, end = (py * width + right + 1) * 4; p < end; p += 4) {
        const a = pixels[p + 3];
        if (a <= 0) {
          data[p] = data[p + 1] = data[p + 2] = data[p + 3] = 0;
          continue;
        }
        const scale = 255 / a;
        data[p] = pixels[p] * scale;
        data[p + 1] = pixels[p + 1] * scale;
        data[p + 2] = pixels[p + 2] * scale;
        data[p + 3] = a * 255;
      }
    }
    return { x: left, y: top, width: right - left + 1, height: bottom - top + 1 };
  }
}

/** Grows the box [left, top, right, bottom] (empty when right < left) to hold another. */
function grow(box: number[], left: number, top: number, right: number, bottom: number): void {
  if (right < left) return;
  if (box[2] < box[0]) {
    box[0] = left;
    box[1] = top;
    box[2] = right;
    box[3] = bottom;
    return;
  }
  box[0] = Math.min(box[0], left);
  box[1] = Math.min(box[1], top);
  box[2] = Math.max(box[2], right);
  box[3] = Math.max(box[3], bottom);
}
