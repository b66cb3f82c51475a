import { Injectable, InjectionToken, computed, inject, signal } from '@angular/core';

export interface ToastAction {
  label: string;
  callback: () => unknown;
}

export interface ToastRecord {
  message: string;
  key?: string;
  tone?: string;
  icon?: string;
  duration?: number;
  undo?: () => unknown;
  action?: ToastAction;
  onExpire?: () => unknown;
  id?: string;
}

export type Toast = ToastRecord & { id: string };
export type PauseReason = 'hover' | 'focus' | 'queued';

export const DEFAULT_TOAST_MS = 10_000;
export const DEFAULT_UNDO_TOAST_MS = 5_000;
export const VISIBLE_TOASTS = 3;

/** Timeouts and a clock for the notification timers (replaceable in tests). */
export interface ToastTimers {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  uuid(): string;
}

export const TOAST_TIMERS = new InjectionToken<ToastTimers>('TOAST_TIMERS', {
  providedIn: 'root',
  factory: () => ({
    now: () => performance.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    uuid: () => crypto.randomUUID(),
  }),
});

interface Timer {
  handle: unknown;
  remaining: number;
  startedAt: number;
}

/** Short messages to the user; the newest three are shown and count down. */
@Injectable({ providedIn: 'root' })
export class ToastService {
  private readonly timers = inject(TOAST_TIMERS);
  private readonly list = signal<readonly Toast[]>([]);
  private readonly pausedIds = signal<ReadonlySet<string>>(new Set());
  private readonly clocks = new Map<string, Timer>();
  private readonly reasons = new Map<string, Set<PauseReason>>();
  private readonly room = signal(VISIBLE_TOASTS);

  readonly toasts = this.list.asReadonly();
  readonly visible = computed(() => this.list().slice(-this.room()));
  readonly paused = this.pausedIds.asReadonly();

  durationOf(record: ToastRecord): number {
    if (record.duration !== undefined) return record.duration;
    return record.undo ? DEFAULT_UNDO_TOAST_MS : DEFAULT_TOAST_MS;
  }

  show(record: ToastRecord): string {
    const current = this.list();
    const index = record.key === undefined ? -1 : current.findIndex((t) => t.key === record.key);
    const id = index >= 0 ? current[index]!.id : this.timers.uuid();
    const toast: Toast = { ...record, id };
    this.list.set(index >= 0 ? current.map((t, i) => (i === index ? toast : t)) : [...current, toast]);
    this.cancelTimer(id);
    const duration = this.durationOf(record);
    if (duration > 0) this.clocks.set(id, { handle: undefined, remaining: duration, startedAt: 0 });
    this.syncQueue();
    this.applyTimer(id);
    return id;
  }

  /**
   * Shows only the newest `count` notifications (all three again with null): the others wait, their
   * clocks stopped, as the ones past the third do.
   */
  limitVisible(count: number | null): void {
    this.room.set(Math.min(count ?? VISIBLE_TOASTS, VISIBLE_TOASTS));
    this.syncQueue();
  }

  dismiss(id: string): void {
    const toast = this.remove(id);
    if (toast) this.expire(toast);
  }

  undo(id: string): void {
    const toast = this.remove(id);
    if (!toast) return;
    try {
      toast.undo?.();
    } catch (error) {
      console.error('Toast undo failed:', error);
    }
  }

  runAction(id: string): void {
    const toast = this.remove(id);
    if (!toast) return;
    this.expire(toast);
    try {
      const result = toast.action?.callback();
      if (result instanceof Promise) result.catch((error) => console.error('Toast action failed:', error));
    } catch (error) {
      console.error('Toast action failed:', error);
    }
  }

  flushExpiries(): void {
    for (const toast of this.list()) if (toast.onExpire) this.dismiss(toast.id);
  }

  pause(id: string, reason: PauseReason = 'hover'): void {
    if (!this.has(id)) return;
    this.reasonsOf(id).add(reason);
    this.applyTimer(id);
  }

  resume(id: string, reason: PauseReason = 'hover'): void {
    if (!this.has(id)) return;
    this.reasons.get(id)?.delete(reason);
    this.applyTimer(id);
  }

  private has(id: string): boolean {
    return this.list().some((t) => t.id === id);
  }

  private reasonsOf(id: string): Set<PauseReason> {
    let set = this.reasons.get(id);
    if (!set) {
      set = new Set();
      this.reasons.set(id, set);
    }
    return set;
  }

  private expire(toast: Toast): void {
    try {
      const result = toast.onExpire?.();
      if (result instanceof Promise) result.catch((error) => console.error('Toast expiry callback failed:', error));
    } catch (error) {
      console.error('Toast expiry callback failed:', error);
    }
  }

  private remove(id: string): Toast | undefined {
    const toast = this.list().find((t) => t.id === id);
    if (!toast) return undefined;
    this.cancelTimer(id);
    this.reasons.delete(id);
    this.list.set(this.list().filter((t) => t.id !== id));
    this.syncQueue();
    this.publishPaused();
    return toast;
  }

  private cancelTimer(id: string): void {
    const timer = this.clocks.get(id);
    if (timer?.handle !== undefined) this.timers.clearTimeout(timer.handle);
    this.clocks.delete(id);
  }

  private syncQueue(): void {
    const list = this.list();
    const firstVisible = Math.max(0, list.length - this.room());
    list.forEach((toast, i) => {
      if (i < firstVisible) {
        this.reasonsOf(toast.id).add('queued');
      } else if (this.reasons.get(toast.id)?.delete('queued')) {
        this.applyTimer(toast.id);
      }
    });
    // Queued ones stop counting down.
    for (let i = 0; i < firstVisible; i++) this.applyTimer(list[i]!.id, false);
    this.publishPaused();
  }

  private applyTimer(id: string, publish = true): void {
    const timer = this.clocks.get(id);
    const pausedNow = (this.reasons.get(id)?.size ?? 0) > 0;
    if (timer) {
      if (pausedNow && timer.handle !== undefined) {
        this.timers.clearTimeout(timer.handle);
        timer.handle = undefined;
        timer.remaining = Math.max(0, timer.remaining - (this.timers.now() - timer.startedAt));
      } else if (!pausedNow && timer.handle === undefined) {
        timer.startedAt = this.timers.now();
        timer.handle = this.timers.setTimeout(() => {
          timer.handle = undefined;
          this.dismiss(id);
        }, timer.remaining);
      }
    }
    if (publish) this.publishPaused();
  }

  private publishPaused(): void {
    const next = new Set<string>();
    for (const [id, set] of this.reasons) if (set.size > 0 && this.has(id)) next.add(id);
    const before = this.pausedIds();
    if (next.size !== before.size || [...next].some((id) => !before.has(id))) this.pausedIds.set(next);
  }
}
