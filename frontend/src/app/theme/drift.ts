/**
 * The backdrop blobs' drift, stepped by the page twice a second: a running animation has the
 * whole window drawn on every display frame, and the blobs, soft to their edges, move a few pixels a step.
 */
export interface Drift {
  /** One way of the alternating run, in milliseconds. */
  periodMs: number;
  /** Where the run turns: a translation in % of the blob's own box, and a scale. */
  x: number;
  y: number;
  scale: number;
}

export const DRIFTS: readonly Drift[] = [
  { periodMs: 26_000, x: 18, y: 22, scale: 1.15 },
  { periodMs: 31_000, x: -22, y: -12, scale: 0.9 },
  { periodMs: 23_000, x: -30, y: 15, scale: 1.25 },
];

export const DRIFT_STEP_MS = 500;

/** CSS's ease-in-out, cubic-bezier(.42, 0, .58, 1), at progress `t` (0..1). */
export function easeInOut(t: number): number {
  const p = Math.min(Math.max(Number.isFinite(t) ? t : 0, 0), 1);
  // x(s) = 3(1-s)²s·.42 + 3(1-s)s²·.58 + s³ rises with s: halve the interval to the s of x = p.
  const x = (s: number) => 3 * (1 - s) * (1 - s) * s * 0.42 + 3 * (1 - s) * s * s * 0.58 + s * s * s;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 24; i++) {
    const mid = (lo + hi) / 2;
    if (x(mid) < p) lo = mid;
    else hi = mid;
  }
  const s = (lo + hi) / 2;
  return 3 * (1 - s) * s * s + s * s * s;
}

/** A blob's transform `ms` into its drift, which goes out and back endlessly from the start. */
export function driftTransform(drift: Drift, ms: number): string {
  const elapsed = Number.isFinite(ms) && ms > 0 ? ms : 0;
  const run = Math.floor(elapsed / drift.periodMs);
  const within = (elapsed - run * drift.periodMs) / drift.periodMs;
  const e = easeInOut(run % 2 === 0 ? within : 1 - within);
  const round = (v: number) => Math.round(v * 1000) / 1000;
  return `translate(${round(drift.x * e)}%, ${round(drift.y * e)}%) scale(${round(1 + (drift.scale - 1) * e)})`;
}
