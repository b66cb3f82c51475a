import { inject, type Provider } from '@angular/core';
import { MAIN_SCREEN_SLOTS } from '../mixer/screen-slots';
import { SHELL_HOOKS } from '../shell/shell-hooks';
import { PadSkins } from '../theme/skins/pad-skin';
import { FolderPillsComponent } from './folder-pills.component';
import { SoundboardComponent } from './soundboard.component';
import { SoundboardService } from './soundboard.service';

/** The board and folder bar in the main screen, and the library's start and close steps. */
export function provideLibrary(): Provider[] {
  return [
    { provide: MAIN_SCREEN_SLOTS, useValue: { soundboard: SoundboardComponent, folderBar: FolderPillsComponent } },
    {
      provide: SHELL_HOOKS,
      useFactory: () => {
        const skins = inject(PadSkins);
        const library = inject(SoundboardService);
        return { skinReady: () => skins.ready(), whenSaved: () => library.whenSaved() };
      },
    },
  ];
}
