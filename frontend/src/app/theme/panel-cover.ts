import { Injectable, signal } from '@angular/core';
import { rgbaColour } from './flat-backdrop';

/** A box in the window's coordinates, in CSS pixels. */
export interface CoverBox {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/**
 * What an open opaque panel hides of the window. Painted without a GPU, each repaint of a box (a
 * meter of the panel) paints everything beneath it first; the board leaves out what the panel
 * hides, so that the panel's own boxes repaint over the panel alone.
 */
@Injectable({ providedIn: 'root' })
export class PanelCover {
  private readonly boxSig = signal<CoverBox | null>(null);
  readonly box = this.boxSig.asReadonly();

  set(box: CoverBox | null): void {
    const now = this.boxSig();
    const same =
      now === box ||
      (now !== null && box !== null && now.left === box.left && now.top === box.top && now.right === box.right && now.bottom === box.bottom);
    if (!same) this.boxSig.set(box);
  }
}

/** Whether a computed colour hides what is beneath it: "rgb(…)", or "rgba(…)" with an alpha of 1. */
export function opaqueColour(colour: string): boolean {
  const text = colour.trim();
  return /^rgba?\(/.test(text) && rgbaColour(text)?.[3] === 1;
}

/**
 * The part of `el` that its background hides whole, inside its border and its rounded corners, in
 * whole pixels; null where its background, or its or an ancestor's opacity, lets anything through.
 */
export function coverOf(el: HTMLElement): CoverBox | null {
  const style = getComputedStyle(el);
  if (!opaqueColour(style.backgroundColor)) return null;
  for (let e: Element | null = el; e; e = e.parentElement) {
    if (Number(getComputedStyle(e).opacity) < 1) return null;
  }
  const px = (v: string) => Number.parseFloat(v) || 0;
  const radius = Math.max(
    px(style.borderTopLeftRadius),
    px(style.borderTopRightRadius),
    px(style.borderBottomLeftRadius),
    px(style.borderBottomRightRadius),
  );
  const border = Math.max(px(style.borderTopWidth), px(style.borderRightWidth), px(style.borderBottomWidth), px(style.borderLeftWidth));
  const inset = radius + border;
  const r = el.getBoundingClientRect();
  const box = {
    left: Math.ceil(r.left + inset),
    top: Math.ceil(r.top + inset),
    right: Math.floor(r.right - inset),
    bottom: Math.floor(r.bottom - inset),
  };
  return box.right > box.left && box.bottom > box.top ? box : null;
}

/** Far enough outside any box that a pad's glow or hover never meets the clip's outer edge. */
const FAR = 100000;

/**
 * A clip-path for a box whose corner is at `origin` that keeps everything but `cover`, its edges
 * on whole pixels of the box; '' for no cover.
 */
export function coverClipPath(origin: { left: number; top: number }, cover: CoverBox | null): string {
  if (!cover) return '';
  const x0 = Math.ceil(cover.left - origin.left);
  const y0 = Math.ceil(cover.top - origin.top);
  const x1 = Math.floor(cover.right - origin.left);
  const y1 = Math.floor(cover.bottom - origin.top);
  if (x1 <= x0 || y1 <= y0) return '';
  const p = (x: number, y: number) => `${x}px ${y}px`;
  // The window's whole plane, then the hole: even-odd leaves the hole out.
  return (
    `polygon(evenodd, ${p(-FAR, -FAR)}, ${p(FAR, -FAR)}, ${p(FAR, FAR)}, ${p(-FAR, FAR)}, ${p(-FAR, -FAR)}, ` +
    `${p(x0, y0)}, ${p(x1, y0)}, ${p(x1, y1)}, ${p(x0, y1)}, ${p(x0, y0)})`
  );
}
