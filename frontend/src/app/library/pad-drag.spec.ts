import { describe, expect, it } from 'vitest';
import { dropIndex, findTarget, nextTilt, previewOrder } from './pad-drag.service';

function board(): HTMLElement {
  document.body.innerHTML = `
    <nav><button data-folder-id="all" data-testid="all"></button><button data-drop-folder="f1"><span id="f1-text"></span></button></nav>
    <div data-drop-trash><span id="trash-icon"></span></div>
    <div class="tsn-grid" data-drop-board>
      <div data-pad-id="a"><div class="tsn-pad" id="a-pad"></div></div>
      <div data-pad-id="b"><div class="tsn-pad" id="b-pad"></div></div>
      <div id="empty"></div>
    </div>`;
  return document.body;
}
const el = (id: string) => document.getElementById(id)!;

describe('drop targets', () => {
  it.each([
    ['trash-icon', 'trash', false],
    ['f1-text', 'folder', false],
    ['b-pad', 'pad', true],
    ['a-pad', null, true],
    ['empty', null, true],
  ])('under %s the target is %s (on board: %s)', (id, kind, onBoard) => {
    board();
    const found = findTarget([el(id)], 'a');
    expect(found.target?.kind ?? null).toBe(kind);
    expect(found.onBoard).toBe(onBoard);
  });

  it('the "All" pill is no folder target', () => {
    board();
    expect(findTarget([document.querySelector('[data-testid="all"]')!], 'a').target).toBeNull();
  });
});

describe('drop index', () => {
  const view = ['a', 'b', 'c', 'd'];
  const padAt = (id: string, left: number) => {
    const e = document.createElement('div');
    e.getBoundingClientRect = () => ({ left, width: 100, top: 0, height: 100 }) as DOMRect;
    return { kind: 'pad' as const, id, el: e };
  };
  it.each([
    ['left half of c', padAt('c', 200), true, 220, 1],
    ['right half of c', padAt('c', 200), true, 280, 2],
    ['right half of d', padAt('d', 300), true, 390, 3],
    ['off the board', padAt('c', 200), false, 280, 1],
    ['a pad not in the view', padAt('zz', 0), true, 10, 1],
    ['an empty cell', null, true, 10, 3],
  ])('over %s the index is %s', (_name, target, onBoard, x, index) => {
    // Carrying b (start 1), last index 3.
    expect(dropIndex(view, 'b', target, onBoard, x, 3, 1)).toBe(index);
  });

  it('previews the carried pad at its index', () => {
    expect(previewOrder(view, 'b', 3)).toEqual(['a', 'c', 'd', 'b']);
    expect(previewOrder(view, 'd', 0)).toEqual(['d', 'a', 'b', 'c']);
  });

  it('tilt follows the pointer speed within 12 degrees and settles to 0', () => {
    expect(nextTilt(0, 100)).toBe(3);
    let t = 12;
    for (let i = 0; i < 60; i++) t = nextTilt(t, 0);
    expect(t).toBe(0);
  });
});
