import { TestBed } from '@angular/core/testing';
import { describe, expect, it, vi } from 'vitest';
import { UI_LOCATION_SEARCH } from '../theme/tokens';
import { BRIDGE_CHANNEL, BackendBridge, DEMO_TIMERS, SYNC_DEMO_ERROR, type BridgeChannel } from './bridge.service';
import { BRIDGE_PRESENT } from './demo.service';

type Answer = (cmd: string, args: Record<string, unknown>) => unknown;

function setup(answer: Answer = () => null, options: { demo?: boolean } = {}) {
  const calls: [string, Record<string, unknown>][] = [];
  const sentBytes: (Uint8Array | undefined)[] = [];
  const channel: BridgeChannel = {
    invoke: async (cmd, args = {}, bytes?: Uint8Array) => {
      calls.push([cmd, args]);
      sentBytes.push(bytes);
      const value = answer(cmd, args);
      if (value instanceof Error) throw value;
      return (await value) as never;
    },
    listen: async () => () => undefined,
    readClipboardText: async () => 'clip',
    listenFileDrag: async () => () => undefined,
    onCloseRequested: async () => () => undefined,
  };
  let tick: (() => void) | undefined;
  const timers = { now: () => 0, every: (_ms: number, fn: () => void) => ((tick = fn), () => (tick = undefined)) };
  TestBed.configureTestingModule({
    providers: [
      { provide: BRIDGE_CHANNEL, useValue: channel },
      { provide: BRIDGE_PRESENT, useValue: true },
      { provide: UI_LOCATION_SEARCH, useValue: options.demo ? '?demo' : '' },
      { provide: DEMO_TIMERS, useValue: timers },
    ],
  });
  return { bridge: TestBed.inject(BackendBridge), calls, sentBytes, tick: () => tick?.(), ticking: () => tick !== undefined };
}

describe('device answers', () => {
  it.each([
    [{ success: false, error: '' }, 'Failed to get input devices'],
    [{ success: true, data: null }, 'Failed to get input devices'],
    [{ success: false, error: 'No audio host' }, 'No audio host'],
  ])('%j rejects with %s', async (answer, text) => {
    const { bridge } = setup(() => answer);
    await expect(bridge.getInputDevices()).rejects.toThrow(text);
  });

  it('maps device records', async () => {
    const { bridge } = setup(() => ({
      success: true,
      data: [{ id: 'x', name: 'Mic', device_type: 'InputPhysical', is_default: true, is_virtual: false }],
    }));
    expect(await bridge.getAudioDevices()).toEqual([
      { id: 'x', name: 'Mic', deviceType: 'InputPhysical', isDefault: true, isVirtual: false },
    ]);
  });

  it.each([
    [{ success: true, data: true }, true],
    [{ success: true, data: 'yes' }, false],
    [{ success: false, data: true }, false],
  ])('virtual driver answer %j gives %s', async (answer, result) => {
    const { bridge } = setup(() => answer);
    expect(await bridge.checkVirtualDriver()).toBe(result);
  });
});

describe('arguments', () => {
  it('clamps exactly the master, microphone and monitoring volumes', async () => {
    const { bridge, calls } = setup();
    await bridge.setMasterVolume(1.4);
    await bridge.setMicVolume(-1);
    await bridge.setMonitoringVolume(3);
    await bridge.setSoundboardVolume(3);
    await bridge.setChannelVolume('mic', 5);
    expect(calls).toEqual([
      ['set_master_volume', { volume: 1 }],
      ['set_mic_volume', { volume: 0 }],
      ['set_monitoring_volume', { volume: 2 }],
      ['set_soundboard_volume', { volume: 3 }],
      ['set_channel_volume', { channelId: 'mic', volume: 5 }],
    ]);
  });

  it('fills play defaults and leaves missing trim keys out', async () => {
    const { bridge, calls } = setup(() => true);
    expect(await bridge.playSound('s1', '/a.wav')).toBe(true);
    await bridge.playSound('s1', '/a.wav', 0.5, 2, 7, { end: 3 });
    expect(calls).toEqual([
      ['play_sound', { id: 's1', path: '/a.wav', volume: 1, speed: 1, generation: 0 }],
      ['play_sound', { id: 's1', path: '/a.wav', volume: 0.5, speed: 2, generation: 7, trimEnd: 3 }],
    ]);
  });

  it('sends image bytes beside the arguments, never as an array of numbers', async () => {
    const { bridge, calls, sentBytes } = setup(() => 'p.png');
    await bridge.savePadImage('p', new Uint8Array([1, 255]), 'png');
    await bridge.savePadImage('p', [7], 'png');
    expect(calls.map(([, args]) => JSON.stringify(args))).toEqual(['{"padId":"p","extension":"png"}', '{"padId":"p","extension":"png"}']);
    expect(sentBytes).toEqual([new Uint8Array([1, 255]), new Uint8Array([7])]);
  });
});

describe('settings', () => {
  it('defaults absent fields and reads the noise mode through its flag', async () => {
    const { bridge } = setup(() => ({
      audio: { master_volume: 0.5, noise_suppression_enabled: false, noise_suppression: 'maximum', ducking_db: 99 },
    }));
    const { audio } = await bridge.getSettings();
    expect(audio).toMatchObject({
      masterVolume: 0.5,
      micMonitoring: false,
      globalHotkeysEnabled: true,
      micVolume: 1,
      monitoringVolume: 1,
      noiseSuppression: 'off',
      voiceEnhancement: 'off',
      duckingDb: 30,
    });
  });

  it('writes the mode "off" with its flag false', async () => {
    const { bridge, calls } = setup(() => ({ audio: { noise_suppression_enabled: false } }));
    const settings = await bridge.loadSettings();
    await bridge.saveSettings(settings);
    const written = calls[1]![1]['settings'] as { audio: Record<string, unknown> };
    expect(written.audio['noise_suppression_enabled']).toBe(false);
    expect(written.audio['noise_suppression']).toBe('off');
  });
});

describe('images folder', () => {
  it('sends one command for concurrent callers and caches the answer', async () => {
    const { bridge, calls } = setup(() => '/data/images');
    const [a, b] = await Promise.all([bridge.getImagesDir(), bridge.getImagesDir()]);
    expect([a, b, await bridge.getImagesDir(), bridge.imagesDir()]).toEqual(Array(4).fill('/data/images'));
    expect(calls).toHaveLength(1);
  });

  it('does not repeat a failed first request', async () => {
    const { bridge, calls } = setup(() => new Error('no folder'));
    await expect(bridge.getImagesDir()).rejects.toThrow('no folder');
    await expect(bridge.getImagesDir()).rejects.toThrow('no folder');
    expect(calls).toHaveLength(1);
  });
});

describe('batches', () => {
  it('turns an empty error text into "Unknown error"', async () => {
    const file = { id: '1', name: 'a', path: '/a', duration: 1, sample_rate: 48000, channels: 2 };
    const { bridge } = setup(() => [{ Ok: file }, { Err: '' }]);
    const items = await bridge.loadMultipleSoundFiles(['/a', '/b']);
    expect(items).toEqual([
      { ok: { id: '1', name: 'a', path: '/a', duration: 1, sampleRate: 48000, channels: 2 } },
      { err: 'Unknown error' },
    ]);
  });

  it('imports one file after the other and keeps going after a failure', async () => {
    let running = 0;
    const { bridge, calls } = setup(async (_cmd, args) => {
      expect(running++).toBe(0);
      await Promise.resolve();
      running--;
      if (args['path'] === '/bad') throw 'Failed to read file: gone';
      return { hash: String(args['path']), name: 'n', path: 'p', duration: 1 };
    });
    const items = await bridge.importMultipleAndNormalize(['/a', '/bad', '/c']);
    expect(items.map((i) => i.ok?.hash ?? i.err)).toEqual(['/a', 'Failed to read file: gone', '/c']);
    expect(calls.map(([cmd]) => cmd)).toEqual(Array(3).fill('import_and_normalize_sound'));
  });
});

describe('demo mode', () => {
  it('answers from fixtures and sends nothing', async () => {
    const { bridge, calls } = setup(() => new Error('sent'), { demo: true });
    expect((await bridge.getAudioDevices()).map((d) => d.id)).toEqual(['mic-1', 'mic-2', 'out-1', 'out-2', 'preview-1', 'preview-2']);
    expect(await bridge.playSound('s', '/p')).toBe(true);
    expect(await bridge.getImagesDir()).toBe('/demo/images');
    expect(await bridge.savePadImage('p1', [1], 'png')).toBe('p1-demo.png');
    const log = vi.spyOn(console, 'log').mockImplementation(() => undefined);
    await bridge.setVoiceGate(true);
    expect(log).toHaveBeenCalledWith('[Demo] Voice gate set to:', true);
    await bridge.saveSoundboardState({ sounds: {} });
    await expect(bridge.syncNow()).rejects.toThrow(SYNC_DEMO_ERROR);
    expect(calls).toEqual([]);
  });

  it('still invokes the sounds folder commands', async () => {
    const { bridge, calls } = setup(() => '/sounds', { demo: true });
    await bridge.getSoundsDir();
    expect(calls).toEqual([['get_sounds_dir', {}]]);
  });

  it('sends levels only while mixing with a listener', async () => {
    const { bridge, tick, ticking } = setup(() => null, { demo: true });
    const seen: unknown[] = [];
    const remove = await bridge.listenSyncEvent('audio-levels', (p) => seen.push(p));
    expect(ticking()).toBe(false);
    await bridge.startMixing();
    expect(ticking()).toBe(true);
    tick();
    expect(seen).toHaveLength(1);
    expect(seen[0]).not.toHaveProperty('soundsSpectrum');
    await bridge.setSpectrumEnabled(true);
    tick();
    expect((seen[1] as { soundsSpectrum: number[] }).soundsSpectrum).toHaveLength(14);
    await bridge.stopMixing();
    expect(ticking()).toBe(false);
    await bridge.startMixing();
    remove();
    expect(ticking()).toBe(false);
  });
});
