import { InjectionToken, type Type } from '@angular/core';

/**
 * Components of the main screen that live in other areas of the page. Provide them in the
 * application config, e.g. `{ provide: MAIN_SCREEN_SLOTS, useValue: { soundboard: SoundboardComponent } }`.
 */
export interface MainScreenSlots {
  /** The pad area (`app-soundboard`), filling the height under the top bar. */
  soundboard?: Type<unknown>;
  /** The folder bar (`app-folder-pills`), at the left of the top bar. */
  folderBar?: Type<unknown>;
}

export const MAIN_SCREEN_SLOTS = new InjectionToken<MainScreenSlots>('MAIN_SCREEN_SLOTS', {
  providedIn: 'root',
  factory: () => ({}),
});
