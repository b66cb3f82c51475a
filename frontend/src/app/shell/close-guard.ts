import { Injectable, inject } from '@angular/core';
import { BackendBridge } from '../core/bridge.service';
import { ToastService } from '../core/toast.service';
import { SHELL_HOOKS } from './shell-hooks';

export const CLOSE_WAIT_MS = 2000;

/** Lets the window close only after pending work is committed (at most 2 s of waiting). */
@Injectable({ providedIn: 'root' })
export class CloseGuard {
  private readonly bridge = inject(BackendBridge);
  private readonly toasts = inject(ToastService);
  private readonly hooks = inject(SHELL_HOOKS);
  private started = false;

  async start(): Promise<void> {
    if (this.started) return;
    this.started = true;
    await this.bridge.onCloseRequested(() => this.beforeClose());
  }

  async beforeClose(): Promise<void> {
    let timer: ReturnType<typeof setTimeout> | undefined;
    try {
      this.toasts.flushExpiries();
      const saved = this.hooks.whenSaved?.();
      if (saved) {
        await Promise.race([saved, new Promise<void>((resolve) => (timer = setTimeout(resolve, CLOSE_WAIT_MS)))]);
      }
    } catch (error) {
      console.error('Failed to finish pending work before closing:', error);
    } finally {
      if (timer !== undefined) clearTimeout(timer);
    }
  }
}
