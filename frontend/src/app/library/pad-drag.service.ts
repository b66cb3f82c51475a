import { DOCUMENT, Injectable, NgZone, inject, signal } from '@angular/core';
import { FrameLoop } from '../theme/frame-loop';
import { ThemeService } from '../theme/theme.service';
import { focusAfterRemoval, orderOnScreen, padElement, rectWithoutTransform } from './layout';
import { PadActions } from './pad-actions.service';
import { ALL_FOLDER_ID } from './sound-records';

export const DRAG_THRESHOLD_PX = 8;
export const GHOST_SCALE = 1.08;
export const TILT_LIMIT_DEG = 12;
export const LANDING_FALLBACK_MS = 700;

export type DropTarget =
  | { kind: 'trash'; el: HTMLElement }
  | { kind: 'folder'; id: string; el: HTMLElement }
  | { kind: 'pad'; id: string; el: HTMLElement }
  | null;

/** The drop target and on-board flag for the elements under the pointer, top first. */
export function findTarget(elements: readonly Element[], draggedId: string): { target: DropTarget; onBoard: boolean } {
  let target: DropTarget = null;
  for (const el of elements) {
    const trash = el.closest<HTMLElement>('[data-drop-trash]');
    if (trash) {
      target = { kind: 'trash', el: trash };
      break;
    }
    const folder = el.closest<HTMLElement>('[data-drop-folder]');
    const folderId = folder?.dataset['dropFolder'];
    if (folder && folderId && folderId !== ALL_FOLDER_ID) {
      target = { kind: 'folder', id: folderId, el: folder };
      break;
    }
    const pad = el.closest<HTMLElement>('[data-pad-id]');
    const padId = pad?.dataset['padId'];
    if (pad && padId && padId !== draggedId) {
      target = { kind: 'pad', id: padId, el: pad };
      break;
    }
  }
  const onBoard = elements.some((el) => el.closest('[data-drop-board]') !== null);
  return { target, onBoard };
}

/** Where the carried pad would land among the view without it. */
export function dropIndex(
  view: readonly string[],
  draggedId: string,
  target: DropTarget,
  onBoard: boolean,
  pointerX: number,
  current: number,
  start: number,
): number {
  if (!onBoard) return start;
  if (target?.kind !== 'pad') return current;
  const rest = view.filter((id) => id !== draggedId);
  const at = rest.indexOf(target.id);
  if (at < 0) return view.indexOf(draggedId);
  const r = target.el.getBoundingClientRect();
  return at + (pointerX > r.left + r.width / 2 ? 1 : 0);
}

export function previewOrder(view: readonly string[], draggedId: string, index: number): string[] {
  const rest = view.filter((id) => id !== draggedId);
  rest.splice(Math.min(Math.max(0, index), rest.length), 0, draggedId);
  return rest;
}

export function nextTilt(tilt: number, dx: number): number {
  const target = Math.min(TILT_LIMIT_DEG, Math.max(-TILT_LIMIT_DEG, 0.6 * dx));
  const next = tilt + (target - tilt) * 0.25;
  return Math.abs(next) < 0.01 ? 0 : next;
}

interface Press {
  pointerId: number;
  el: HTMLElement;
  soundId: string;
  view: readonly string[];
  onStart: () => void;
  reorder: boolean;
  startX: number;
  startY: number;
  offsetX: number;
  offsetY: number;
  x: number;
  y: number;
  lastX: number;
  lastY: number;
  tilt: number;
  index: number;
  startIndex: number;
  target: DropTarget;
  onBoard: boolean;
  lit: HTMLElement | null;
  ghost: HTMLElement | null;
  stopFrame: (() => void) | null;
  cleanups: (() => void)[];
  previewShown: boolean;
}

type OrderListener = (order: string[] | null) => void;

/** Picking a pad up and dropping it on a place, a folder or the trash. */
@Injectable({ providedIn: 'root' })
export class PadDrag {
  private readonly zone = inject(NgZone);
  private readonly document = inject(DOCUMENT);
  private readonly loop = inject(FrameLoop);
  private readonly theme = inject(ThemeService);
  private readonly actions = inject(PadActions);
  private readonly listeners = new Set<OrderListener>();
  private current: Press | null = null;

  readonly active = signal(false);
  readonly draggedId = signal<string | null>(null);
  readonly order = signal<string[] | null>(null);

  onPreviewOrder(listener: OrderListener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  press(
    event: PointerEvent,
    el: HTMLElement,
    soundId: string,
    view: readonly string[],
    onStart: () => void,
    options: { reorder?: boolean } = {},
  ): void {
    if (!soundId || event.button !== 0 || !event.isPrimary || event.pointerType === 'touch') return;
    this.cancel();
    const index = view.indexOf(soundId);
    const p: Press = {
      pointerId: event.pointerId, el, soundId, view: [...view], onStart, reorder: options.reorder ?? true,
      startX: event.clientX, startY: event.clientY, offsetX: 0, offsetY: 0,
      x: event.clientX, y: event.clientY, lastX: event.clientX, lastY: event.clientY, tilt: 0,
      index, startIndex: index, target: null, onBoard: true, lit: null, ghost: null, stopFrame: null, cleanups: [],
      previewShown: false,
    };
    this.current = p;
    this.zone.runOutsideAngular(() => {
      const win = this.document.defaultView!;
      const own = (e: PointerEvent) => e.pointerId === p.pointerId;
      const move = (e: PointerEvent) => {
        if (!own(e)) return;
        p.x = e.clientX;
        p.y = e.clientY;
        const dx = p.x - p.startX, dy = p.y - p.startY;
        if (!p.ghost && dx * dx + dy * dy > DRAG_THRESHOLD_PX * DRAG_THRESHOLD_PX) this.zone.run(() => this.begin(p));
      };
      const up = (e: PointerEvent) => {
        if (own(e)) this.zone.run(() => this.release(p));
      };
      const cancel = (e: Event) => {
        if (!(e instanceof PointerEvent) || own(e)) this.zone.run(() => this.cancel());
      };
      win.addEventListener('pointermove', move);
      win.addEventListener('pointerup', up, true);
      win.addEventListener('pointercancel', cancel, true);
      win.addEventListener('blur', cancel);
      p.cleanups.push(() => {
        win.removeEventListener('pointermove', move);
        win.removeEventListener('pointerup', up, true);
        win.removeEventListener('pointercancel', cancel, true);
        win.removeEventListener('blur', cancel);
      });
    });
  }

  cancel(): void {
    const p = this.current;
    if (!p) return;
    if (p.ghost) this.land(p, null);
    this.end(p, false);
  }

  private begin(p: Press): void {
    const rect = p.el.getBoundingClientRect();
    p.offsetX = p.startX - rect.left;
    p.offsetY = p.startY - rect.top;
    const ghost = p.el.cloneNode(true) as HTMLElement;
    for (const node of [ghost, ...Array.from(ghost.querySelectorAll<HTMLElement>('*'))]) {
      node.removeAttribute('id');
      node.removeAttribute('data-testid');
      node.removeAttribute('data-pad-id');
    }
    ghost.classList.remove('is-ghost-slot', 'is-editing', 'tsn-pad-enter', 'tsn-pad-born', 'tsn-pad-born-still');
    ghost.style.transition = '';
    ghost.classList.add('tsn-drag-ghost');
    ghost.setAttribute('aria-hidden', 'true');
    ghost.inert = true;
    ghost.style.width = `${rect.width}px`;
    ghost.style.height = `${rect.height}px`;
    const from = p.el.querySelectorAll('canvas');
    ghost.querySelectorAll('canvas').forEach((c, i) => c.getContext('2d')?.drawImage(from[i]!, 0, 0));
    p.el.classList.add('is-ghost-slot');
    // No pointer capture: the live preview moves the carried pad's element, which drops a capture,
    // and taking it again from the lost-capture event kills the page's web process in WebKitGTK.
    // The window's listeners follow the pointer anywhere, and a clear cover over the page keeps
    // the pads under it from reacting to the pointer.
    const cover = this.document.createElement('div');
    cover.className = 'tsn-drag-cover';
    cover.setAttribute('aria-hidden', 'true');
    this.document.body.append(cover);
    p.cleanups.push(() => cover.remove());
    this.document.body.append(ghost);
    p.ghost = ghost;
    this.placeGhost(p);

    const win = this.document.defaultView!;
    const escape = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopImmediatePropagation();
      this.zone.run(() => this.cancel());
    };
    win.addEventListener('keydown', escape, true);
    p.cleanups.push(() => win.removeEventListener('keydown', escape, true));
    p.stopFrame = this.loop.add(() => this.frame(p), { measure: true });
    this.active.set(true);
    this.draggedId.set(p.soundId);
    p.onStart();
  }

  private frame(p: Press): void {
    if (p.x !== p.lastX || p.y !== p.lastY) {
      p.tilt = nextTilt(p.tilt, p.x - p.lastX);
      p.lastX = p.x;
      p.lastY = p.y;
      this.hitTest(p, true);
    } else {
      p.tilt = nextTilt(p.tilt, 0);
    }
    this.placeGhost(p);
  }

  private placeGhost(p: Press): void {
    if (!p.ghost) return;
    const base = `translate3d(${p.x - p.offsetX}px, ${p.y - p.offsetY}px, 0)`;
    p.ghost.style.transform = this.theme.reducedMotion() ? base : `${base} scale(${GHOST_SCALE}) rotate(${p.tilt.toFixed(2)}deg)`;
  }

  private hitTest(p: Press, live: boolean): void {
    const elements = this.document.elementsFromPoint(p.x, p.y).filter((el) => !p.ghost?.contains(el));
    const { target, onBoard } = findTarget(elements, p.soundId);
    if (target?.el !== p.target?.el) {
      p.lit?.classList.remove('is-hot', 'is-drop-target');
      p.lit = null;
      if (target?.kind === 'trash') (p.lit = target.el).classList.add('is-hot');
      if (target?.kind === 'folder') (p.lit = target.el).classList.add('is-drop-target');
    }
    p.target = target;
    p.onBoard = onBoard;
    if (!p.reorder) return;
    const index = dropIndex(p.view, p.soundId, target, onBoard, p.x, p.index, p.startIndex);
    if (index === p.index) return;
    p.index = index;
    if (!live) return;
    const order = previewOrder(p.view, p.soundId, index);
    p.previewShown = true;
    this.zone.run(() => this.order.set(order));
    for (const listener of [...this.listeners]) listener(order);
  }

  private release(p: Press): void {
    if (!p.ghost) {
      this.end(p, false);
      return;
    }
    this.hitTest(p, false);
    const target = p.target;
    const hadFocus = p.el.contains(this.document.activeElement);
    const screenOrder = orderOnScreen(p.view, this.document);
    let deleted = false;
    if (target?.kind === 'trash') {
      this.actions.deleteSound(p.soundId);
      deleted = true;
    } else if (target?.kind === 'folder') {
      this.actions.addToFolder(p.soundId, target.id);
    } else if (p.reorder && p.onBoard && p.index !== p.startIndex) {
      this.actions.move(p.soundId, p.view, p.index);
    }
    this.land(p, target?.kind === 'pad' ? null : target);
    this.end(p, deleted);
    if (deleted && hadFocus) {
      queueMicrotask(() =>
        requestAnimationFrame(() => focusAfterRemoval(screenOrder, p.soundId, this.document)?.focus({ preventScroll: true })),
      );
    }
  }

  private end(p: Press, deleted: boolean): void {
    p.lit?.classList.remove('is-hot', 'is-drop-target');
    for (const cleanup of p.cleanups) cleanup();
    p.stopFrame?.();
    if (p.previewShown || deleted) for (const listener of [...this.listeners]) listener(null);
    if (this.current === p) this.current = null;
    this.active.set(false);
    this.draggedId.set(null);
    this.order.set(null);
  }

  private land(p: Press, target: DropTarget): void {
    const ghost = p.ghost;
    if (!ghost) return;
    p.ghost = null;
    const reduced = this.theme.reducedMotion();
    let folderEl: HTMLElement | null = null;
    const finish = () => {
      clearTimeout(timer);
      ghost.remove();
      p.el.classList.remove('is-ghost-slot');
      padElement(p.soundId, this.document)?.querySelector('.tsn-pad')?.classList.remove('is-ghost-slot');
      if (folderEl && !reduced) {
        folderEl.classList.remove('is-gulping');
        void folderEl.offsetWidth;
        folderEl.classList.add('is-gulping');
        folderEl.addEventListener('animationend', () => folderEl?.classList.remove('is-gulping'), { once: true });
      }
    };
    const timer = setTimeout(finish, LANDING_FALLBACK_MS);
    ghost.addEventListener('transitionend', finish, { once: true });
    const home = padElement(p.soundId, this.document)?.querySelector<HTMLElement>('.tsn-pad') ?? p.el;
    const landing = target?.el ?? home;
    if (reduced || !landing) {
      ghost.style.transition = 'opacity 150ms ease-out';
      ghost.style.opacity = '0';
      return;
    }
    const gr = ghost.getBoundingClientRect();
    if (target) {
      const r = target.el.getBoundingClientRect();
      const x = r.left + r.width / 2 - gr.width / 2;
      const y = r.top + r.height / 2 - gr.height / 2;
      const into = target.kind === 'trash';
      if (!into) folderEl = target.el;
      const ms = into ? 350 : 450;
      ghost.style.transition = `transform ${ms}ms var(--tsn-ease-soft), opacity ${ms}ms ease-in`;
      ghost.style.transform = `translate3d(${x}px, ${y}px, 0) scale(${into ? 0.2 : 0.15})${into ? '' : ' rotate(20deg)'}`;
      ghost.style.opacity = into ? '0' : '0.2';
      return;
    }
    const r = rectWithoutTransform(landing);
    ghost.style.transition = 'transform var(--tsn-dur-spring) var(--tsn-ease-spring), opacity var(--tsn-dur-fade) ease-out';
    const stop = this.loop.add(() => {
      stop();
      ghost.style.transform = `translate3d(${r.left}px, ${r.top}px, 0) scale(1) rotate(0deg)`;
    });
  }
}
