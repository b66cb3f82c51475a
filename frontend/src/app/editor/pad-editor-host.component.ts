import { ChangeDetectionStrategy, Component, NgZone, ViewContainerRef, effect, inject, untracked } from '@angular/core';
import { errorText } from '../core/bridge-records';
import { ToastService } from '../core/toast.service';
import { PAD_EDITOR_LOADER, PadEditorState } from './pad-editor-state';

/** Loads the pad editor the first time a pad is edited and creates it once. */
@Component({
  selector: 'app-pad-editor-host',
  changeDetection: ChangeDetectionStrategy.OnPush,
  template: '',
})
export class PadEditorHostComponent {
  private readonly state = inject(PadEditorState);
  private readonly load = inject(PAD_EDITOR_LOADER);
  private readonly toasts = inject(ToastService);
  private readonly zone = inject(NgZone);
  private readonly slot = inject(ViewContainerRef);
  private loading = false;
  private created = false;

  constructor() {
    effect(() => {
      if (this.state.state()) untracked(() => void this.create());
    });
  }

  private async create(): Promise<void> {
    if (this.loading || this.created) return;
    this.loading = true;
    try {
      const component = await this.zone.runOutsideAngular(() => this.load());
      this.zone.run(() => {
        if (this.created) return;
        this.slot.createComponent(component);
        this.created = true;
      });
    } catch (error) {
      console.error('Could not load the pad editor:', error);
      this.state.close();
      this.toasts.show({ tone: 'error', message: `Could not open the sound editor: ${errorText(error)}` });
    } finally {
      this.loading = false;
    }
  }
}
