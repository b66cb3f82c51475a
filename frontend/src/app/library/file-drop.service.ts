import { DOCUMENT, DestroyRef, Injectable, inject, signal } from '@angular/core';
import { BackendBridge } from '../core/bridge.service';
import { DemoService } from '../core/demo.service';
import { isAudioFile, isAudioPath } from '../core/records';

export type DropHandler = (paths: string[]) => unknown;

/** Follows files dragged over the window. */
@Injectable({ providedIn: 'root' })
export class FileDrop {
  private readonly bridge = inject(BackendBridge);
  private readonly demo = inject(DemoService);
  private readonly document = inject(DOCUMENT);
  private readonly handlers = new Set<DropHandler>();
  private started = false;
  private depth = 0;
  private stopFollowing: (() => void) | undefined;

  readonly dragging = signal(false);
  readonly totalCount = signal(0);
  readonly audioCount = signal(0);

  constructor() {
    inject(DestroyRef).onDestroy(() => this.stopFollowing?.());
  }

  onDrop(handler: DropHandler): () => void {
    this.handlers.add(handler);
    return () => this.handlers.delete(handler);
  }

  start(): void {
    if (this.started) return;
    this.started = true;
    if (this.demo.isDemoMode) {
      this.followPageDrags();
      return;
    }
    this.bridge
      .listenFileDrag({
        enter: (paths) => {
          if (paths.length === 0) return;
          this.show(paths.length, paths.filter(isAudioPath).length);
        },
        leave: () => this.reset(),
        drop: (paths) => this.drop(paths),
      })
      .then((stop) => (this.stopFollowing = stop))
      .catch((error) => console.error('Failed to follow file drags:', error));
  }

  private show(total: number, audio: number): void {
    this.totalCount.set(total);
    this.audioCount.set(audio);
    this.dragging.set(true);
  }

  private reset(): void {
    this.depth = 0;
    this.dragging.set(false);
    this.totalCount.set(0);
    this.audioCount.set(0);
  }

  private drop(paths: string[]): void {
    this.reset();
    for (const handler of [...this.handlers]) {
      try {
        const result = handler(paths);
        if (result instanceof Promise) result.catch((error) => console.error('Drop handler failed:', error));
      } catch (error) {
        console.error('Drop handler failed:', error);
      }
    }
  }

  private followPageDrags(): void {
    const hasFiles = (e: DragEvent) => !!e.dataTransfer && Array.from(e.dataTransfer.types).includes('Files');
    const enter = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      if (this.depth++ > 0) return;
      const items = Array.from(e.dataTransfer!.items).filter((i) => i.kind === 'file');
      const audio = items.filter((i) => isAudioFile(i.getAsFile()?.name ?? '', i.type)).length;
      this.show(items.length, audio);
    };
    const over = (e: DragEvent) => {
      if (hasFiles(e)) e.preventDefault();
    };
    const leave = (e: DragEvent) => {
      if (!hasFiles(e) || this.depth === 0) return;
      if (--this.depth === 0) this.reset();
    };
    const dropped = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      this.drop(Array.from(e.dataTransfer!.files).map((f) => f.name));
    };
    const doc = this.document;
    doc.addEventListener('dragenter', enter);
    doc.addEventListener('dragover', over);
    doc.addEventListener('dragleave', leave);
    doc.addEventListener('drop', dropped);
    this.stopFollowing = () => {
      doc.removeEventListener('dragenter', enter);
      doc.removeEventListener('dragover', over);
      doc.removeEventListener('dragleave', leave);
      doc.removeEventListener('drop', dropped);
    };
  }
}
