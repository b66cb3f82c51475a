import { Injectable, InjectionToken, signal, type Type } from '@angular/core';
import { padElement } from '../library/layout';

export interface PadEditorOpen {
  soundId: string;
  origin: HTMLElement | null;
}

/** Which pad the editor is open for; lives in the main bundle so pads can open it before its chunk loads. */
@Injectable({ providedIn: 'root' })
export class PadEditorState {
  private readonly stateSig = signal<PadEditorOpen | null>(null);
  readonly state = this.stateSig.asReadonly();

  open(soundId: string, origin: HTMLElement | null = padElement(soundId)): void {
    if (!this.stateSig() && origin) {
      const hit = origin.querySelector<HTMLElement>('.tsn-pad-hit') ?? origin;
      if (!origin.contains(document.activeElement)) hit.focus({ preventScroll: true });
    }
    this.stateSig.set({ soundId, origin });
  }

  close(): void {
    this.stateSig.set(null);
  }
}

export const PAD_EDITOR_LOADER = new InjectionToken<() => Promise<Type<unknown>>>('PAD_EDITOR_LOADER', {
  providedIn: 'root',
  factory: () => () => import('./pad-editor.component').then((m) => m.PadEditorComponent),
});
