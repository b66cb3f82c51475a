import { describe, expect, it } from 'vitest';
import {
  demoDownloadResult,
  demoSoundboard,
  demoSoundFile,
  demoWaveformBytes,
  demoWebResults,
  simulatedLevels,
  simulatedSpectrum,
} from './demo-fixtures';

describe('demo simulation', () => {
  it('speaks in even two-second periods', () => {
    const start = simulatedLevels(0);
    expect(start.inputRms).toBeCloseTo(0.072, 9);
    expect(start.soundsRms).toBe(0);
    expect(simulatedLevels(2000).inputRms).toBe(0.002);
  });

  it('ducks the sounds while speaking', () => {
    const t = 1750; // speaking, sound envelope well above 0.02
    const levels = simulatedLevels(t);
    expect(levels.duckingDb).toBe(12);
    expect(levels.soundsRms).toBeCloseTo(0.25 * Math.sin((2 * Math.PI * t) / 7000) * 10 ** (-12 / 20), 9);
  });

  it('gives a silent spectrum for silence and 14 bands otherwise', () => {
    expect(simulatedSpectrum(0, 5)).toEqual(new Array(14).fill(0));
    const bands = simulatedSpectrum(0.2, 5);
    expect(bands).toHaveLength(14);
    expect(bands.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)).toBe(true);
  });

  it('draws the same waveform for the same path and bucket count', () => {
    const a = demoWaveformBytes('/sounds/airhorn.mp3', 64);
    expect(a).toEqual(demoWaveformBytes('/sounds/airhorn.mp3', 64));
    expect(a).not.toEqual(demoWaveformBytes('/sounds/ding.mp3', 64));
    expect(Math.max(...a)).toBe(255);
    expect(demoWaveformBytes('/x', 0)).toHaveLength(0);
    expect(demoWaveformBytes('/x', 3.9)).toHaveLength(3);
  });
});

describe('demo records', () => {
  it('has twelve pads in the older list form', () => {
    const pads = demoSoundboard();
    expect(pads).toHaveLength(12);
    expect(pads[11]).toMatchObject({ id: 'pad-11', color: '#795548', hotkey: '=', sound: { id: 's12', name: 'Ding' } });
  });

  it.each([
    ['/music/horn.mp3', 'horn'],
    ['/music/.mp3', 'Sound'],
    ['', 'Sound'],
  ])('names the file %s %s', (path, name) => {
    expect(demoSoundFile(path, 7)).toEqual({ id: 'demo-7', name, path, duration: 2.5, sampleRate: 48000, channels: 2 });
  });

  it.each([
    [{ kind: 'youtube', videoId: 'demoLongVid' } as const, 'Demo video (long version)', 420, 'youtube:demoLongVid'],
    [{ kind: 'youtube', videoId: 'abc' } as const, 'Demo video', 4, 'youtube:abc'],
    [{ kind: 'link', url: 'https://x.example/LONG.mp3' } as const, 'Demo link', 420, 'link:https://x.example/LONG.mp3'],
    [{ kind: 'freesound', url: 'https://f/1', title: 'Rain' } as const, 'Rain', 4, 'freesound:https://f/1'],
  ])('download of %j', (request, title, duration, key) => {
    expect(demoDownloadResult(request)).toMatchObject({ temp_path: '/demo/web.mp3', title, duration, source_key: key });
  });

  it('builds six web results from the trimmed query', () => {
    const results = demoWebResults('  horn ');
    expect(results.map((r) => r.key)).toEqual([
      'youtube:demoVideo01', 'youtube:demoLongVid', 'freesound:101', 'freesound:102', 'myinstants:demo-1', 'myinstants:demo-2',
    ]);
    expect(results[0]!.title).toBe('horn — sound effect');
    expect(results[2]!.attribution).toBe('"horn close-up" by fieldrecorder — CC BY 4.0 — https://freesound.org/s/101/');
    expect(demoWebResults(' ')[5]!.title).toBe('sound remix');
  });
});
