/**
 * Where Tab (or Shift+Tab with `back`) takes the focus among `count` stops that keep it, from the
 * stop at `index` (-1 when the focus is elsewhere): round from the last to the first and back.
 */
export function tabCycle(count: number, index: number, back: boolean): number | null {
  if (count <= 0) return null;
  if (index < 0 || index >= count) return back ? count - 1 : 0;
  return (index + (back ? count - 1 : 1)) % count;
}
