import { Injectable, computed, inject, signal } from '@angular/core';
import { BackendBridge } from '../core/bridge.service';
import { SoundboardService } from './soundboard.service';

/** Damaged and restored durable stores, and their reset. */
@Injectable({ providedIn: 'root' })
export class StoreHealthService {
  private readonly bridge = inject(BackendBridge);
  private readonly library = inject(SoundboardService);
  private readonly health = signal<readonly { store: string; health: string }[]>([]);
  private readonly recoveredDismissed = signal(false);

  readonly damaged = computed(() => this.health().filter((h) => h.health === 'damaged').map((h) => h.store));
  readonly recovered = computed(() =>
    this.recoveredDismissed() ? [] : this.health().filter((h) => h.health === 'recovered').map((h) => h.store),
  );

  async refresh(): Promise<void> {
    try {
      const list = await this.bridge.storeGetHealth();
      this.health.set(Array.isArray(list) ? list : []);
    } catch (error) {
      console.error('Failed to read the state of the stores:', error);
    }
  }

  dismissRecovered(): void {
    this.recoveredDismissed.set(true);
  }

  async reset(store: string): Promise<void> {
    await this.bridge.storeResetDamaged(store);
    await this.refresh();
    await this.library.retryLoad();
  }
}
