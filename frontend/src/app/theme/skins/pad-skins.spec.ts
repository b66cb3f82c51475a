import { TestBed } from '@angular/core/testing';
import { describe, expect, it, vi } from 'vitest';
import { BackendBridge } from '../../core/bridge.service';
import { BRIDGE_PRESENT } from '../../core/demo.service';
import { ThemeService } from '../theme.service';
import { HARDWARE_HINTS, UI_CLOCK, UI_LOCATION_SEARCH, UI_STORAGE, memoryStorage } from '../tokens';
import { capColor } from './console/console-pad-skin.component';
import { PAD_SKIN_LOADERS, PadSkins } from './pad-skin';

class SkinA {}
class SkinB {}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

function setup(loaders: Record<string, () => Promise<unknown>>) {
  const spectrum: boolean[] = [];
  TestBed.configureTestingModule({
    providers: [
      { provide: UI_STORAGE, useValue: memoryStorage() },
      { provide: UI_CLOCK, useValue: () => 0 },
      { provide: HARDWARE_HINTS, useValue: { cores: 16, platform: 'windows' } },
      { provide: UI_LOCATION_SEARCH, useValue: '' },
      { provide: BRIDGE_PRESENT, useValue: true },
      { provide: PAD_SKIN_LOADERS, useValue: loaders },
      { provide: BackendBridge, useValue: { setSpectrumEnabled: async (on: boolean) => void spectrum.push(on) } },
    ],
  });
  const skins = TestBed.inject(PadSkins);
  const theme = TestBed.inject(ThemeService);
  const flush = () => TestBed.tick();
  return { skins, theme, spectrum, flush };
}

describe('pad skins', () => {
  it('quick successive choices end on the last one, whichever load ends first', async () => {
    const k7 = deferred<unknown>();
    const index = deferred<unknown>();
    const { skins, theme } = setup({ k7: () => k7.promise, index: () => index.promise });
    const first = skins.select('k7');
    const second = skins.select('index');
    index.resolve(SkinB);
    await second;
    k7.resolve(SkinA);
    await first;
    expect(theme.theme()).toBe('index');
    expect(skins.layout()).toBe('index');
    expect(skins.lazySkin()).toBe(SkinB);
  });

  it('a skin that fails keeps the aurora skin and the grid, and is loaded again on the next choice', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const loader = vi.fn().mockRejectedValueOnce(new Error('chunk gone')).mockResolvedValue(SkinA);
    const { skins, theme } = setup({ playlist: loader });
    await skins.select('playlist');
    expect(theme.theme()).toBe('playlist');
    expect(skins.lazySkin()).toBeNull();
    expect(skins.layout()).toBe('grid');
    expect(console.warn).toHaveBeenCalledWith('Could not load the playlist pad skin:', expect.any(Error));
    await skins.select('playlist');
    expect(loader).toHaveBeenCalledTimes(2);
    expect(skins.layout()).toBe('list');
  });

  it('asks for the spectrum only while a loaded matrix skin shows and motion is not reduced', async () => {
    const { skins, theme, spectrum, flush } = setup({ matrix: async () => SkinA });
    flush();
    await skins.select('matrix');
    flush();
    let hidden = true;
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
    document.dispatchEvent(new Event('visibilitychange'));
    flush();
    hidden = false;
    document.dispatchEvent(new Event('visibilitychange'));
    flush();
    theme.setReduceMotion(true);
    flush();
    expect(spectrum).toEqual([false, true, false, true, false]);
    delete (document as { hidden?: boolean }).hidden;
    document.documentElement.removeAttribute('data-reduce-motion');
  });

  it.each([
    [44, false, 'orange'], [45, false, 'cream'], [190, false, 'graphite'], [290, false, 'cream'],
    [330, false, 'orange'], [-30, false, 'orange'], [200, true, 'cream'],
  ] as const)('hue %s (image %s) gives a %s console cap', (hue, image, cap) => expect(capColor(hue, image)).toBe(cap));
});
