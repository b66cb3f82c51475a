import type { FrameLoop } from '../theme/frame-loop';

/** Small layout helpers the board pieces share. */

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

const rectOf = (r: DOMRect): Rect => ({ left: r.left, top: r.top, width: r.width, height: r.height });

export function measurePads(container: ParentNode): Map<string, Rect> {
  const out = new Map<string, Rect>();
  for (const el of Array.from(container.querySelectorAll<HTMLElement>('[data-pad-id]'))) {
    out.set(el.dataset['padId']!, rectOf(el.getBoundingClientRect()));
  }
  return out;
}

export function translationOf(el: Element): { x: number; y: number } {
  const transform = getComputedStyle(el).transform;
  if (!transform || transform === 'none') return { x: 0, y: 0 };
  const m = new DOMMatrixReadOnly(transform);
  return { x: m.m41, y: m.m42 };
}

export function rectWithoutTransform(el: Element): Rect {
  const r = rectOf(el.getBoundingClientRect());
  const t = translationOf(el);
  return { ...r, left: r.left - t.x, top: r.top - t.y };
}

export function rectToRect(from: Rect, to: Rect): { x: number; y: number; sx: number; sy: number } {
  return {
    x: from.left - to.left,
    y: from.top - to.top,
    sx: to.width === 0 ? 1 : from.width / to.width,
    sy: to.height === 0 ? 1 : from.height / to.height,
  };
}

export function rectTransform(from: Rect, to: Rect): string {
  const m = rectToRect(from, to);
  return `translate(${m.x}px, ${m.y}px) scale(${m.sx}, ${m.sy})`;
}

export function padElement(id: string, root: ParentNode = document): HTMLElement | null {
  return root.querySelector<HTMLElement>(`[data-pad-id="${CSS.escape(id)}"]`);
}

export function boardElement(root: ParentNode = document): HTMLElement | null {
  return root.querySelector<HTMLElement>('.tsn-grid');
}

export function orderOnScreen(ids: readonly string[], root: ParentNode = document): string[] {
  const board = boardElement(root);
  if (board?.dataset['layout'] !== 'index') return [...ids];
  return Array.from(board.querySelectorAll<HTMLElement>('[data-pad-id]')).map((el) => el.dataset['padId']!);
}

/** The element that takes the focus when a pad leaves the screen order. */
export function focusAfterRemoval(ids: readonly string[], removed: string, root: ParentNode = document): HTMLElement | null {
  const at = ids.indexOf(removed);
  const hit = (id: string | undefined) =>
    id === undefined ? null : (padElement(id, root)?.querySelector<HTMLElement>('.tsn-pad-hit') ?? null);
  if (at >= 0) {
    const next = hit(ids[at + 1]) ?? hit(ids[at - 1]);
    if (next) return next;
  }
  const board = boardElement(root);
  if (!board) return null;
  const empty = Array.from(board.querySelectorAll<HTMLElement>('.tsn-pad-hit')).find((el) => !el.closest('[data-pad-id]'));
  const row = board.querySelector<HTMLElement>('[data-testid="import-row"]');
  if (empty ?? row) return (empty ?? row)!;
  if (board.tabIndex < 0 && !board.hasAttribute('tabindex')) board.tabIndex = -1;
  return board;
}

/** Glides pads from their earlier places to their new ones. */
export function animateReflow(container: ParentNode, before: ReadonlyMap<string, Rect>, loop: FrameLoop, reducedMotion: boolean): void {
  if (reducedMotion) return;
  const after = measurePads(container);
  const moved: HTMLElement[] = [];
  for (const [id, old] of before) {
    const now = after.get(id);
    const el = now ? (container.querySelector<HTMLElement>(`[data-pad-id="${CSS.escape(id)}"]`) ?? null) : null;
    if (!now || !el) continue;
    const dx = old.left - now.left;
    const dy = old.top - now.top;
    if (dx === 0 && dy === 0) continue;
    el.style.transition = 'none';
    el.style.transform = `translate(${dx}px, ${dy}px)`;
    moved.push(el);
  }
  if (moved.length === 0) return;
  void (moved[0]!.offsetWidth);
  const stop = loop.add(() => {
    stop();
    for (const el of moved) {
      const done = (event: Event) => {
        if ((event as TransitionEvent).propertyName !== 'transform') return;
        el.removeEventListener('transitionend', done);
        el.removeEventListener('transitioncancel', done);
        if (el.style.transform === '') el.style.transition = '';
      };
      el.addEventListener('transitionend', done);
      el.addEventListener('transitioncancel', done);
      el.style.transition = 'transform var(--tsn-dur-spring) var(--tsn-ease-spring)';
      el.style.transform = '';
    }
  });
}
