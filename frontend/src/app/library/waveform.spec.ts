import { TestBed } from '@angular/core/testing';
import { describe, expect, it, vi } from 'vitest';
import { FakeBackend, deferred, libraryProviders, settle } from './fake-backend';
import { VIEWPORT_OBSERVER, WaveformCache, wavePath } from './waveform-cache.service';

function cache(fake: FakeBackend) {
  TestBed.configureTestingModule({ providers: [...libraryProviders(fake), { provide: VIEWPORT_OBSERVER, useValue: null }] });
  return TestBed.inject(WaveformCache);
}

describe('waveform paths', () => {
  it.each([
    [[0, 255], 'line', 'M0,15 L100,0'],
    [[0, 255], 'area', 'M0,15 L100,0 L100,30 L0,15 Z'],
    [[255], 'line', 'M0,0 L100,0'],
    [[128, Number.NaN, 999], 'line', 'M0,7.47 L50,15 L100,0'],
    [[], 'line', ''],
  ] as const)('%j as %s is %s', (peaks, variant, d) => expect(wavePath(peaks, variant)).toBe(d));
});

describe('waveform cache', () => {
  it('shares a request per key, runs at most two at a time and keeps answers', async () => {
    const fake = new FakeBackend();
    const answers: ReturnType<typeof deferred<number[]>>[] = [];
    fake.answers['get_waveform'] = () => {
      const d = deferred<number[]>();
      answers.push(d);
      return d.promise;
    };
    const waves = cache(fake);
    const a1 = waves.load('/a', 48);
    const a2 = waves.load('/a', 48);
    const loads = ['/b', '/c', '/d'].map((p) => waves.load(p, 48));
    void waves.load('/a', 240);
    await settle();
    expect(fake.named('get_waveform')).toEqual([{ path: '/a', buckets: 48 }, { path: '/b', buckets: 48 }]);
    answers[0]!.resolve([1, 2]);
    expect(await a1).toEqual(Uint8Array.from([1, 2]));
    expect(await a2).toBe(await a1);
    await settle();
    expect(fake.named('get_waveform')).toHaveLength(3);
    for (const d of answers.slice(1)) d.resolve([3]);
    await settle();
    for (const d of answers.slice(3)) d.resolve([3]);
    await Promise.all(loads);
    expect(fake.named('get_waveform').map((a) => `${a['buckets']}:${a['path']}`)).toEqual([
      '48:/a', '48:/b', '48:/c', '48:/d', '240:/a',
    ]);
    await waves.load('/a', 48);
    expect(fake.named('get_waveform')).toHaveLength(5);
  });

  it('a failure answers an empty array and is not kept', async () => {
    const fake = new FakeBackend();
    fake.answers['get_waveform'] = () => new Error('Audio file contains no samples');
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const waves = cache(fake);
    expect(await waves.load('/a', 48)).toEqual(new Uint8Array(0));
    fake.answers['get_waveform'] = () => [9];
    expect(await waves.load('/a', 48)).toEqual(Uint8Array.from([9]));
  });
});
