import { Injectable, inject } from '@angular/core';
import { reorder } from '../core/records';
import { ToastService } from '../core/toast.service';
import { ShortcutService, refusalReason, shortcutsByReason } from './shortcut.service';
import { SoundboardService } from './soundboard.service';
import { ALL_FOLDER_ID, plainName } from './sound-records';

const quoted = (name: string) => `\u201c${name}\u201d`;

/** The board edits that can be undone from a toast. */
@Injectable({ providedIn: 'root' })
export class PadActions {
  private readonly library = inject(SoundboardService);
  private readonly shortcuts = inject(ShortcutService);
  private readonly toasts = inject(ToastService);
  private moveUndo: Map<string, number | undefined> | null = null;

  deleteSound(id: string): void {
    const sound = this.library.getSound(id);
    if (!sound) return;
    if (sound.isPlaying) void this.library.stopSound(id);
    if (this.library.previewingSoundId() === id) void this.library.stopPreview();
    this.library.hideSound(id);
    this.toasts.show({
      key: `delete:${id}`,
      icon: '🗑',
      message: `${quoted(plainName(sound))} deleted`,
      undo: () => this.library.unhideSound(id),
      onExpire: () => {
        const shortcut = this.shortcuts.getShortcutForSound(id);
        if (shortcut !== null) void this.shortcuts.unregister(shortcut);
        this.library.removeHiddenSound(id);
      },
    });
  }

  addToFolder(soundId: string, folderId: string): void {
    const sound = this.library.getSound(soundId);
    const folder = this.library.folders().find((f) => f.id === folderId);
    if (folderId === ALL_FOLDER_ID || !sound || !folder) return;
    if (sound.folderIds.includes(folderId)) {
      this.toasts.show({ icon: '📁', message: `${quoted(plainName(sound))} is already in ${folder.name}` });
      return;
    }
    this.library.addSoundToFolder(soundId, folderId);
    this.toasts.show({
      icon: '📁',
      message: `${quoted(plainName(sound))} \u2192 ${folder.name}`,
      undo: () => this.library.removeSoundFromFolder(soundId, folderId),
    });
  }

  deleteFolder(folderId: string): void {
    const removal = this.library.deleteFolder(folderId);
    if (!removal) return;
    this.toasts.show({
      icon: '📁',
      message: `Folder ${quoted(removal.folder.name)} deleted`,
      undo: () => this.library.restoreFolder(removal),
    });
  }

  async assignShortcut(soundId: string, shortcut: string | null): Promise<void> {
    const sound = this.library.getSound(soundId);
    const previous = sound?.hotkey ?? null;
    let holder: string | null = null;
    if (shortcut) {
      const other = [...this.library.sounds().values()].find((s) => s.id !== soundId && s.hotkey === shortcut);
      holder = other?.id ?? this.shortcuts.checkConflict(shortcut, soundId);
    }
    const holderName = holder ? plainName(this.library.getSound(holder) ?? { name: holder }) : '';
    await this.applyShortcut(soundId, shortcut);
    if (holder && shortcut) {
      const taken = holder;
      this.toasts.show({
        icon: '⌨️',
        message: `${shortcut} was used by ${quoted(holderName)}, it was removed from it`,
        undo: async () => {
          await this.applyShortcut(taken, shortcut);
          await this.applyShortcut(soundId, previous);
        },
      });
    }
  }

  private async applyShortcut(soundId: string, shortcut: string | null): Promise<void> {
    if (!this.library.getSound(soundId)) return;
    if (shortcut && this.shortcuts.checkConflict(shortcut, soundId) !== null) await this.shortcuts.unregister(shortcut);
    this.library.setSoundHotkey(soundId, shortcut);
    if (this.library.hiddenIds().has(soundId)) return;
    if (shortcut) {
      try {
        await this.shortcuts.register(soundId, shortcut);
      } catch (error) {
        console.error('Failed to register shortcut:', error);
        this.toasts.show({ tone: 'error', message: `Could not activate ${shortcutsByReason([[shortcut, refusalReason(error)]])}.` });
      }
    } else {
      const held = this.shortcuts.getShortcutForSound(soundId);
      if (held !== null) await this.shortcuts.unregister(held);
    }
  }

  move(soundId: string, viewIds: readonly string[], targetIndex: number): string | null {
    const sound = this.library.getSound(soundId);
    if (!sound) return null;
    const all = [...this.library.sounds().values()];
    const changes = reorder(all, viewIds, soundId, targetIndex);
    if (changes.size === 0) return null;
    const undo = this.moveUndo ?? new Map<string, number | undefined>();
    for (const id of changes.keys()) if (!undo.has(id)) undo.set(id, this.library.getSound(id)?.order);
    this.moveUndo = undo;
    this.library.applyOrders(changes);
    const n = viewIds.length;
    const position = Math.min(n, Math.max(1, Math.floor(targetIndex) + 1));
    const text = `${plainName(sound)} moved to position ${position} of ${n}`;
    this.toasts.show({
      key: 'move',
      icon: '↕️',
      message: text,
      undo: () => {
        this.library.applyOrders(undo);
        this.moveUndo = null;
      },
      onExpire: () => {
        if (this.moveUndo === undo) this.moveUndo = null;
      },
    });
    return text;
  }
}
