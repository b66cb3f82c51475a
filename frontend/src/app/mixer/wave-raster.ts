/**
 * Anti-aliased polylines drawn into a pixel buffer, each pixel coloured from its column: a small
 * canvas's stroke with a horizontal gradient, at a fraction of the engine's cost. Joins and ends are
 * round; coverage falls off linearly over the pixel at the line's edge.
 */
export class WaveRaster {
  /** Premultiplied RGBA, 0..1. */
  private readonly pixels: Float32Array;
  private readonly coverage: Float32Array;

  constructor(
    readonly width: number,
    readonly height: number,
  ) {
    this.pixels = new Float32Array(width * height * 4);
    this.coverage = new Float32Array(width * height);
  }

  clear(): void {
    this.pixels.fill(0);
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

  /** The buffer as straight RGBA bytes (an ImageData's `data`, width × height × 4). */
  writeTo(data: Uint8ClampedArray): void {
    const { pixels } = this;
    for (let p = 0; p < pixels.length; p += 4) {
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
}
