export const WHEEL_LINE_PX = 50;
export const WHEEL_STEP_PX = 50;
export const WHEEL_PAUSE_MS = 300;
export const WHEEL_VOLUME_STEP = 0.05;

/** Adds up wheel movement into volume steps. */
export class WheelSteps {
  private total = 0;
  private last = -Infinity;

  /** deltaMode 0 pixels, 1 lines, 2 pages; answers -1, 0 or +1 (the sign of the wheel distance). */
  push(delta: number, deltaMode: number, now: number, pageHeight: number): number {
    const px = deltaMode === 1 ? delta * WHEEL_LINE_PX : deltaMode === 2 ? delta * pageHeight : delta;
    if (!(Math.abs(px) >= 1)) return 0;
    if (now - this.last > WHEEL_PAUSE_MS) this.total = 0;
    this.last = now;
    this.total += px;
    if (Math.abs(this.total) < WHEEL_STEP_PX) return 0;
    const direction = Math.sign(this.total);
    this.total = 0;
    return direction;
  }
}

/** The output volume after one wheel step (rolling away from the user, a negative distance, raises it). */
export function wheelVolume(current: number, direction: number): number {
  const next = Math.round((current - direction * WHEEL_VOLUME_STEP) * 100) / 100;
  return Math.min(Math.max(next, 0), 1);
}
