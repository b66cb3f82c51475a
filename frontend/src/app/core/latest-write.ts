/**
 * Writes of one whole-state store, one at a time. The back end runs each call on its own task, so
 * two writes out at once can land in either order and leave the older state on disk; here a write
 * asked for while one is out waits for it, and carries the state as it is when it goes.
 */
export class LatestWrite {
  private running: Promise<void> | null = null;
  private again = false;

  /** `write` takes its snapshot when called and never rejects. */
  constructor(private readonly write: () => Promise<void>) {}

  /** Settles once a write that started after this call has finished. */
  request(): Promise<void> {
    this.again = true;
    this.running ??= this.pump();
    return this.running;
  }

  private async pump(): Promise<void> {
    try {
      while (this.again) {
        this.again = false;
        await this.write();
      }
    } finally {
      // No await between the last check of `again` and this: a later request starts a new pump.
      this.running = null;
    }
  }
}
