import { TestBed } from '@angular/core/testing';
import { describe, expect, it, vi } from 'vitest';
import { ToastService } from '../core/toast.service';
import { FakeBackend, deferred, libraryProviders, settle } from '../library/fake-backend';
import { AudioControlsService, benchmarkVerdict, knownNoiseRefusal, noiseRefusalText } from './audio-controls.service';
import { FeedbackGuardNotices, MixerService, NoiseFallbackNotices, deviceProblems } from './mixer.service';

const stream = (state = 'running', device: string | null = 'dev') => ({ device, state, error: null });
const status = (revision: number, running: boolean, extra: Record<string, unknown> = {}) => ({
  revision,
  running,
  input: stream(),
  output: stream(),
  monitoring: stream(),
  ...extra,
});

function backend(audio: Record<string, unknown> = { input_device_id: 'mic', output_device_id: 'cable' }) {
  const fake = new FakeBackend();
  Object.assign(fake.answers, {
    load_settings: () => ({ audio }),
    get_mixer_config: () => ({ master_volume: 0.8, channels: [] }),
    get_audio_devices: () => ({ success: true, data: [] }),
    get_input_devices: () => ({ success: true, data: [{ id: 'mic', name: 'Mic', device_type: 'InputPhysical' }] }),
    get_physical_output_devices: () => ({ success: true, data: [] }),
    get_virtual_outputs_by_priority: () => ({ success: true, data: [{ id: 'cable', name: 'Cable' }] }),
    check_virtual_driver: () => ({ success: true, data: true }),
    get_audio_engine_status: () => status(1, false),
    start_mixing: () => status(2, true),
    get_noise_suppression: () => 'standard',
    get_voice_gate: () => false,
    get_voice_processing: () => ({}),
    get_noise_benchmarks: () => ({}),
  });
  return fake;
}

function setup(fake = backend()) {
  TestBed.configureTestingModule({ providers: libraryProviders(fake) });
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  return { fake, mixer: TestBed.inject(MixerService), audio: TestBed.inject(AudioControlsService) };
}

describe('MixerService', () => {
  it('drops an engine status older than the one held and takes an equal one', () => {
    const { mixer } = setup();
    mixer.applyEngineStatus(status(5, true));
    mixer.applyEngineStatus(status(4, false));
    expect(mixer.isRunning()).toBe(true);
    mixer.applyEngineStatus(status(5, false));
    expect(mixer.isRunning()).toBe(false);
  });

  it.each([
    ['both devices, engine stopped', { input_device_id: 'mic', output_device_id: 'cable' }, false, 1],
    ['no output device', { input_device_id: 'mic' }, false, 0],
    ['both devices, engine already running', { input_device_id: 'mic', output_device_id: 'cable' }, true, 0],
  ])('starts by itself only with both devices and a stopped engine: %s', async (_, audio, running, starts) => {
    const fake = backend(audio);
    fake.answers['get_audio_engine_status'] = () => status(1, running);
    const { mixer } = setup(fake);
    await mixer.initialize();
    expect(fake.named('start_mixing')).toHaveLength(starts);
    expect(fake.named('apply_saved_levels')).toHaveLength(1);
    expect(mixer.masterVolume()).toBe(1);
    expect(mixer.loading()).toBe(false);
  });

  it('stops mixing when a device is missing, even when it was not running', async () => {
    const { fake, mixer } = setup(backend({ input_device_id: 'mic', output_device_id: '' }));
    await mixer.startOrRestartWithDevices();
    expect(fake.named('stop_mixing')).toHaveLength(1);
    expect(fake.named('start_mixing')).toHaveLength(0);
  });

  it('takes synced settings even when the saved levels cannot be applied', async () => {
    const fake = backend();
    fake.answers['apply_saved_levels'] = () => new Error('engine closed');
    const { mixer } = setup(fake);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await mixer.initialize();
    fake.calls.length = 0;
    await mixer.applySyncedSettings({ audio: { soundboardVolume: 0.4 } } as never);
    expect([mixer.soundboardVolume(), mixer.monitoringVolume(), mixer.settingsRevision()]).toEqual([0.4, 1, 1]);
    expect(fake.commands()).toEqual(['apply_saved_levels', 'load_settings', 'start_mixing']);
    expect(console.error).toHaveBeenCalledWith('Failed to apply the synced levels:', expect.any(Error));
  });

  it('keeps a failure as its error text instead of throwing', async () => {
    const fake = backend();
    fake.answers['start_mixing'] = () => new Error('Output device busy');
    const { mixer } = setup(fake);
    await mixer.start();
    expect(mixer.error()).toBe('Output device busy');
  });

  it('lists the lost streams of a running engine only', () => {
    const lost = { monitoring: stream('lost', 'default'), input: stream('lost', 'USB Mic') };
    expect(deviceProblems(status(1, true, lost) as never)).toEqual([
      'Microphone "USB Mic" is not available. Your voice is not being sent.',
      'The system default output is not available. You will not hear the mix.',
    ]);
    expect(deviceProblems(status(1, false, lost) as never)).toEqual([]);
  });
});

describe('AudioControlsService', () => {
  it('shares one read between two loads, and a reload during it makes exactly one more', async () => {
    const fake = backend();
    const gate = deferred<unknown>();
    fake.answers['get_input_devices'] = () => gate.promise;
    const { audio } = setup(fake);
    const a = audio.load();
    const b = audio.load();
    void audio.reload();
    void audio.reload();
    gate.resolve({ success: true, data: [] });
    await Promise.all([a, b]);
    await settle(40);
    expect(fake.named('get_input_devices')).toHaveLength(2);
    expect(audio.loaded()).toBe(true);
  });

  it('counts the devices as listed while the noise modes are still being measured', async () => {
    const fake = backend();
    const measured = deferred<unknown>();
    fake.answers['get_noise_benchmarks'] = () => measured.promise;
    const { audio } = setup(fake);
    const reading = audio.load();
    await vi.waitFor(() => expect(audio.loaded()).toBe(true));
    expect(audio.virtualOutputDevices().map((d) => d.id)).toEqual(['cable']);
    measured.resolve({});
    await reading;
  });

  it('puts the mute back when the command fails', async () => {
    const fake = backend();
    fake.answers['set_mic_muted'] = () => new Error('no engine');
    const { audio } = setup(fake);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await audio.toggleMicMute();
    expect(audio.micMuted()).toBe(false);
  });

  it('sends nothing for the mode in force; "off" turns the gate off and restarts', async () => {
    const fake = backend();
    fake.answers['get_voice_gate'] = () => true;
    const { audio } = setup(fake);
    await audio.load();
    fake.calls.length = 0;
    await audio.setNoiseSuppression('standard');
    expect(fake.calls).toEqual([]);
    await audio.setNoiseSuppression('off');
    expect(fake.commands()).toEqual(['set_noise_suppression', 'set_voice_gate', 'load_settings', 'start_mixing']);
    fake.calls.length = 0;
    await audio.toggleVoiceGate();
    expect(fake.calls).toEqual([]);
  });

  it('shows a refused heavy mode as a notification and keeps the mode', async () => {
    const fake = backend();
    fake.answers['set_noise_suppression'] = () => new Error('too_heavy: this processor is too slow');
    const { audio } = setup(fake);
    await audio.load();
    const toasts = TestBed.inject(ToastService);
    await audio.setNoiseSuppression('maximum');
    expect(audio.noiseSuppression()).toBe('standard');
    expect(audio.noiseModeTesting()).toBeNull();
    expect(toasts.toasts().at(-1)?.message).toBe(
      'Maximum is too heavy for this computer, so it stays on Standard. This processor is too slow.',
    );
  });

  it.each([
    ['too_heavy:', 'Advanced is too heavy for this computer, so it stays on Off.'],
    ['too_heavy: done!', 'Advanced is too heavy for this computer, so it stays on Off. Done!'],
    ['not_available: Advanced is not available in this build', 'Advanced is not available in this build, so it stays on Off.'],
    ['other failure', null],
  ])('refusal text of %j', (error, text) => {
    expect(noiseRefusalText('advanced', 'off', error)).toBe(text);
  });

  it('tells a mode without its model apart from a slow machine, in the refusal and in its record', async () => {
    const fake = backend();
    const failed = { affordable: false, meanUs: 4294967295, p99Us: 4294967295, worstUs: 4294967295 };
    fake.answers['set_noise_suppression'] = () => new Error('not_available: Maximum is not available in this build');
    fake.answers['get_noise_benchmarks'] = () => ({ maximum: failed });
    const { audio } = setup(fake);
    await audio.load();
    await audio.setNoiseSuppression('maximum');
    const message = TestBed.inject(ToastService).toasts().at(-1)?.message ?? '';
    expect(message).toBe('Maximum is not available in this build, so it stays on Standard.');
    expect(message).not.toMatch(/\d|heavy|ms/);
    expect(audio.noiseSuppression()).toBe('standard');
    expect(benchmarkVerdict(audio.noiseBenchmarks().get('maximum'))).toBe('not_available');
    expect(benchmarkVerdict({ affordable: false, meanUs: 12345, p99Us: 20000, worstUs: 30000 })).toBe('too_heavy');
    expect(benchmarkVerdict({ affordable: true, meanUs: 1, p99Us: 2, worstUs: 3 })).toBe('affordable');
    expect(benchmarkVerdict(undefined)).toBeNull();
  });

  it('a mode its measurement rules out says why as soon as it is chosen, and the back end still decides', async () => {
    const fake = backend();
    const slow = { affordable: false, meanUs: 12340, p99Us: 20000, worstUs: 30000 };
    fake.answers['get_noise_benchmarks'] = () => ({ advanced: slow });
    const answer = deferred<unknown>();
    fake.answers['set_noise_suppression'] = () => answer.promise;
    const { audio } = setup(fake);
    await audio.load();
    const toasts = TestBed.inject(ToastService);
    const choosing = audio.setNoiseSuppression('advanced');
    // Before the back end has answered.
    expect(toasts.toasts().at(-1)?.message).toBe(
      'Advanced is too heavy for this computer, so it stays on Standard. This computer took 12.3 ms per 10 ms on average, and 20.0 ms for the slowest 1%.',
    );
    expect(fake.named('set_noise_suppression')).toHaveLength(1);
    // Measured again, it runs after all: the notice goes and the mode is taken.
    answer.resolve(null);
    await choosing;
    expect(toasts.toasts().filter((t) => t.key === 'noise-mode')).toEqual([]);
    expect(audio.noiseSuppression()).toBe('advanced');
  });

  it.each([
    [undefined, null],
    [{ affordable: true, meanUs: 900, p99Us: 1500, worstUs: 2000 }, null],
    [{ affordable: false, meanUs: 12340, p99Us: Number.NaN, worstUs: 1 }, 'Advanced is too heavy for this computer, so it stays on Off.'],
  ])('known refusal of the benchmark %j', (benchmark, text) => {
    expect(knownNoiseRefusal('advanced', 'off', benchmark as never)).toBe(text);
  });

  it('restarts for echo cancellation but not for an enhancement preset; a bad ducking value sends 0', async () => {
    const { fake, audio } = setup();
    await audio.load();
    fake.calls.length = 0;
    await audio.setVoiceEnhancement('warm');
    expect(fake.commands()).toEqual(['set_voice_processing']);
    await audio.updateVoiceProcessing({ echoCancellation: true });
    expect(fake.commands()).toContain('start_mixing');
    await audio.setDucking(Number.NaN);
    expect(fake.named('set_voice_processing').at(-1)).toMatchObject({ processing: { ducking_db: 0 } });
  });

  it('names a vanished device by its id and reports it missing', async () => {
    const fake = backend({ input_device_id: 'gone-usb', output_device_id: 'cable' });
    const { audio } = setup(fake);
    await audio.load();
    expect([audio.inputDeviceName(), audio.missingInputId()]).toEqual(['gone-usb', 'gone-usb']);
    expect([audio.outputDeviceName(), audio.missingOutputId()]).toEqual(['Cable', null]);
    expect(audio.previewDeviceName()).toBe('System Default');
  });

  it('an own device change does not read everything again; settings from sync do', async () => {
    const { fake, mixer, audio } = setup();
    await audio.load();
    await audio.setInputDevice('mic');
    TestBed.tick();
    await settle(20);
    expect(fake.named('get_input_devices')).toHaveLength(1);
    mixer.settingsRevision.update((n) => n + 1);
    TestBed.tick();
    await settle(40);
    expect(fake.named('get_input_devices')).toHaveLength(2);
  });
});

describe('FeedbackGuardNotices', () => {
  it('rounds the seconds up to at least one and shows the notice that long', () => {
    setup();
    const notices = TestBed.inject(FeedbackGuardNotices);
    notices.show({ cut: 'monitoring', seconds: 0.2 });
    const toast = TestBed.inject(ToastService).toasts().at(-1);
    expect(toast?.message).toContain('Mic monitoring is off for 1 s.');
    expect([toast?.duration, toast?.key]).toEqual([1000, 'feedback-guard']);
  });

  it('a mode that could not keep up is told and its benchmark read again', async () => {
    const { fake, audio } = setup();
    const notices = TestBed.inject(NoiseFallbackNotices);
    await notices.start();
    fake.emit('audio-noise-fallback', { mode: 'advanced', reason: 'too_slow' });
    await settle();
    const toast = TestBed.inject(ToastService).toasts().at(-1);
    expect([toast?.key, toast?.message]).toEqual([
      'noise-mode',
      'Advanced could not keep up on this computer, so Standard runs instead. It will be tested again when you choose it.',
    ]);
    expect(fake.named('get_noise_benchmarks')).toHaveLength(1);
    expect(audio.loaded()).toBe(false);
  });

  it('a model that did not load is told as not available, with no timing', async () => {
    setup();
    const notices = TestBed.inject(NoiseFallbackNotices);
    notices.show({ mode: 'maximum', reason: 'load_failed' });
    expect(TestBed.inject(ToastService).toasts().at(-1)?.message).toBe(
      'Maximum is not available in this build, so Standard runs instead.',
    );
  });
});
