import { Injectable, signal } from '@angular/core';
import { pathTail } from './sound-records';

export interface PendingImport {
  id: string;
  kind: 'files' | 'web';
  label: string;
  sourceKey?: string;
  cancel?: () => void;
  /** The files of a file import, imported one after the other in this order. */
  paths?: readonly string[];
  /** How far the whole item has come, 0 to 1, once the back end has said. */
  progress?: number;
}

/** Imports in progress, shown as pending pads. */
@Injectable({ providedIn: 'root' })
export class ImportQueue {
  private readonly list = signal<readonly PendingImport[]>([]);
  readonly pending = this.list.asReadonly();

  add(item: Omit<PendingImport, 'id'>): string {
    const id = crypto.randomUUID();
    this.list.set([...this.list(), { ...item, id }]);
    return id;
  }

  update(id: string, changes: Partial<Omit<PendingImport, 'id'>>): void {
    if (!this.list().some((p) => p.id === id)) return;
    this.list.set(
      this.list().map((p) => {
        if (p.id !== id) return p;
        const next: PendingImport = { ...p, ...changes };
        if ('cancel' in changes && changes.cancel === undefined) delete next.cancel;
        return next;
      }),
    );
  }

  remove(id: string): void {
    if (this.list().some((p) => p.id === id)) this.list.set(this.list().filter((p) => p.id !== id));
  }

  /**
   * The back end's word that `percent` of the file at `path` is imported: the item importing it
   * counts its earlier files as done. Progress never goes back.
   */
  fileProgress(path: string, percent: number): void {
    if (!Number.isFinite(percent)) return;
    for (const item of this.list()) {
      const at = item.paths?.indexOf(path) ?? -1;
      if (at < 0) continue;
      const whole = (at + Math.min(100, Math.max(0, percent)) / 100) / item.paths!.length;
      if (whole > (item.progress ?? 0)) this.update(item.id, { progress: whole });
    }
  }

  findSource(sourceKey: string): PendingImport | undefined {
    return this.list().find((p) => p.sourceKey === sourceKey);
  }
}

/** Label of a pending file import: the count, or the one file's name. */
export function filesLabel(paths: readonly string[]): string {
  if (paths.length !== 1) return `${paths.length} sounds`;
  return pathTail(paths[0]!);
}
