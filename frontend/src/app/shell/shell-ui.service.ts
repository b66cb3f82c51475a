import { Injectable, signal } from '@angular/core';

export type PaletteScope = 'all' | 'settings';

export type ShellDialogRequest =
  | { kind: 'account' }
  | { kind: 'sync'; consent?: boolean }
  | { kind: 'danger'; action: string };

export type ImportMultipleHandler = () => unknown;

/** Application-wide switches through which distant parts of the screen open things. */
@Injectable({ providedIn: 'root' })
export class ShellUiService {
  readonly paletteOpen = signal(false);
  readonly paletteScope = signal<PaletteScope>('all');
  readonly dialog = signal<ShellDialogRequest | null>(null);
  readonly webImportOpen = signal(false);
  readonly webImportRequest = signal<Record<string, unknown> | null>(null);
  readonly newFolderOpen = signal(false);
  readonly mixerOpen = signal(false);
  private importHandler: ImportMultipleHandler | null = null;

  setImportMultipleHandler(handler: ImportMultipleHandler): () => void {
    this.importHandler = handler;
    return () => {
      if (this.importHandler === handler) this.importHandler = null;
    };
  }

  importMultiple(): void {
    this.importHandler?.();
  }

  openWebImport(request: Record<string, unknown> = {}): void {
    this.webImportRequest.set(request);
    this.webImportOpen.set(true);
  }

  closeWebImport(): void {
    this.webImportOpen.set(false);
    this.webImportRequest.set(null);
  }

  openPalette(scope: PaletteScope = 'all'): void {
    this.paletteScope.set(scope);
    this.paletteOpen.set(true);
  }

  openSettings(): void {
    this.openPalette('settings');
  }

  setPaletteScope(scope: PaletteScope): void {
    this.paletteScope.set(scope);
  }

  closePalette(): void {
    this.paletteOpen.set(false);
    this.paletteScope.set('all');
  }

  togglePalette(): void {
    if (this.paletteOpen()) this.closePalette();
    else this.openPalette('all');
  }

  openDialog(request: ShellDialogRequest): void {
    this.dialog.set(request);
  }

  closeDialog(): void {
    this.dialog.set(null);
  }

  openSyncSettings(signedIn: boolean): void {
    this.openDialog(signedIn ? { kind: 'sync' } : { kind: 'account' });
  }

  openMixer(): void {
    this.mixerOpen.set(true);
  }

  closeMixer(): void {
    this.mixerOpen.set(false);
  }

  toggleMixer(): void {
    this.mixerOpen.update((open) => !open);
  }
}
