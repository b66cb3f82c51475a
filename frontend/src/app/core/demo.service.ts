import { Injectable, InjectionToken, inject } from '@angular/core';
import { hasBridge } from '../platform/platform';
import { UI_LOCATION_SEARCH } from '../theme/tokens';

/** Whether the page has a command channel to the back end (replaceable in tests). */
export const BRIDGE_PRESENT = new InjectionToken<boolean>('BRIDGE_PRESENT', {
  providedIn: 'root',
  factory: () => hasBridge(),
});

/** Decides once whether the page runs on fixtures instead of the back end. */
@Injectable({ providedIn: 'root' })
export class DemoService {
  readonly isDemoMode: boolean;

  constructor() {
    const search = inject(UI_LOCATION_SEARCH);
    this.isDemoMode = new URLSearchParams(search).has('demo') || !inject(BRIDGE_PRESENT);
    if (this.isDemoMode) console.info('[DemoService] Running in demo mode');
  }
}
