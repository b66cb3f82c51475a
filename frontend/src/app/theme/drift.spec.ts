import { signal } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { describe, expect, it, vi } from 'vitest';
import { AuroraBackdropComponent } from './aurora-backdrop.component';
import { DRIFTS, DRIFT_STEP_MS, driftTransform, easeInOut } from './drift';
import { FRAME_SCHEDULER } from './frame-loop';
import { ThemeService, type EffectsTier, type ThemeId } from './theme.service';
import { UI_CLOCK } from './tokens';

describe('blob drift', () => {
  it.each([
    [0, 0], [1, 1], [0.5, 0.5], [-1, 0], [2, 1], [Number.NaN, 0],
  ])('easeInOut(%s) is %s', (t, v) => expect(easeInOut(t)).toBeCloseTo(v, 5));

  it('eases in and out like CSS', () => {
    expect(easeInOut(0.1)).toBeLessThan(0.05);
    expect(easeInOut(0.9)).toBeGreaterThan(0.95);
    for (let t = 0; t < 1; t += 0.05) expect(easeInOut(t + 0.05)).toBeGreaterThanOrEqual(easeInOut(t));
  });

  const drift = DRIFTS[0]!;
  it.each([
    ['the start', 0, 'translate(0%, 0%) scale(1)'],
    ['the turn', drift.periodMs, 'translate(18%, 22%) scale(1.15)'],
    ['back at the start', 2 * drift.periodMs, 'translate(0%, 0%) scale(1)'],
    ['halfway back', 1.5 * drift.periodMs, 'translate(9%, 11%) scale(1.075)'],
    ['a time before the start', -5, 'translate(0%, 0%) scale(1)'],
  ])('stands at %s', (_, ms, transform) => expect(driftTransform(drift, ms)).toBe(transform));
});

describe('the backdrop', () => {
  function setup(tier: EffectsTier, theme: ThemeId = 'aurora') {
    let now = 0;
    let hidden = false;
    const waits = new Map<number, { at: number; run: () => void }>();
    let handle = 0;
    const scheduler = {
      request: () => 0,
      cancel: () => undefined,
      wait: (run: () => void, ms: number) => (waits.set(++handle, { at: now + ms, run }), handle),
      cancelWait: (h: unknown) => void waits.delete(h as number),
    };
    const look = { effectiveTier: signal(tier), theme: signal(theme), reducedMotion: signal(false) };
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    // The test's document counts as hidden: this one is shown.
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
    TestBed.configureTestingModule({
      providers: [
        { provide: FRAME_SCHEDULER, useValue: scheduler },
        { provide: UI_CLOCK, useValue: () => now },
        { provide: ThemeService, useValue: look },
      ],
    });
    const fixture = TestBed.createComponent(AuroraBackdropComponent);
    fixture.detectChanges();
    TestBed.tick();
    const blobs = [...(fixture.nativeElement as HTMLElement).querySelectorAll<HTMLElement>('.tsn-blob')];
    const advance = (ms: number) => {
      const end = now + ms;
      for (;;) {
        const due = [...waits].filter(([, w]) => w.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        waits.delete(due[0]);
        now = due[1].at;
        due[1].run();
      }
      now = end;
    };
    const hide = (value: boolean) => {
      hidden = value;
      document.dispatchEvent(new Event('visibilitychange'));
      TestBed.tick();
    };
    return { look, blobs, waits, advance, fixture, hide };
  }

  it('steps the drift twice a second with every effect on, and only then', () => {
    const { look, blobs, waits, advance } = setup('max');
    expect(waits.size).toBe(1);
    advance(10 * DRIFT_STEP_MS);
    expect(blobs.map((b) => b.style.transform)).toEqual(DRIFTS.map((d) => driftTransform(d, 10 * DRIFT_STEP_MS)));
    expect(waits.size).toBe(1);

    for (const change of [() => look.effectiveTier.set('balanced'), () => look.reducedMotion.set(true), () => look.theme.set('k7')]) {
      change();
      TestBed.tick();
      expect(waits.size).toBe(0);
      expect(blobs.every((b) => b.style.transform === '')).toBe(true);
      look.effectiveTier.set('max');
      look.reducedMotion.set(false);
      look.theme.set('aurora');
      TestBed.tick();
      expect(waits.size).toBe(1);
    }
  });

  it('does not drift in a lower tier', () => {
    const { waits, blobs } = setup('eco');
    expect(waits.size).toBe(0);
    expect(blobs.every((b) => b.style.transform === '')).toBe(true);
  });

  it('stops while the page is hidden and once gone', () => {
    const { waits, hide, fixture } = setup('max');
    hide(true);
    expect(waits.size).toBe(0);
    hide(false);
    expect(waits.size).toBe(1);
    fixture.destroy();
    expect(waits.size).toBe(0);
  });
});
