import { TestBed } from '@angular/core/testing';
import { describe, expect, it, vi } from 'vitest';
import type { AudioDevice } from '../core/bridge-records';
import { FakeBackend, libraryProviders } from '../library/fake-backend';
import { OnboardingService, RESUME_KEY, decideMode } from './onboarding.service';
import { ONBOARDING_PLATFORM, ONBOARDING_STORAGE } from './platform-tokens';
import { ToastService } from '../core/toast.service';
import { AudioControlsService } from '../mixer/audio-controls.service';
import { NO_MICROPHONE_TEXT, OnboardingCableComponent, OnboardingHelloComponent } from './onboarding.component';
import { ONBOARDING_EXTERNALS, SetupWizard, WIZARD_DELAYS, cableView, linuxMicrophoneFor, preferredVirtualOutput } from './setup-wizard';

const dev = (name: string, isVirtual = false) => ({ id: name, name, deviceType: 'OutputVirtual', isDefault: false, isVirtual }) as AudioDevice;

describe('decisions', () => {
  const facts = { onboardingDone: true, welcomeDone: true, installable: true, cableInstalled: true as boolean | null, cableSkipped: false };
  it.each([
    [{ onboardingDone: false }, 'full'],
    [{ welcomeDone: false }, 'privacy'],
    [{ cableInstalled: false }, 'cable'],
    [{ cableInstalled: false, cableSkipped: true }, null],
    [{ cableInstalled: false, installable: false }, null],
    [{ cableInstalled: null }, null],
  ])('%j opens %j', (change, mode) => {
    expect(decideMode({ ...facts, ...change })).toBe(mode);
  });

  it('prefers a plain cable over a mixer device whose name also says cable', () => {
    expect(preferredVirtualOutput([dev('VoiceMeeter Cable'), dev('Other', true), dev('CABLE Input')])?.name).toBe('CABLE Input');
    expect(preferredVirtualOutput([dev('Speakers')])).toBeNull();
  });

  it('shows a found device on macOS without a check and a skipped cable as missing on Windows', () => {
    expect(cableView('macos', 'checking', false, 1, false)).toBe('found');
    expect(cableView('macos', 'checking', false, 0, true)).toBe('missing');
    expect(cableView('windows', 'skipped', false, 3, true)).toBe('missing');
    expect(cableView('windows', 'done', true, 0, true)).toBe('installed');
  });
});

describe('the cable on Linux', () => {
  it.each([
    ['checking', 0, false, 'checking'],
    ['missing', 0, true, 'missing'],
    ['checking', 1, true, 'found'],
    ['downloading', 0, true, 'installing'],
    ['installing', 0, true, 'installing'],
    ['error', 0, true, 'error'],
    ['done', 0, true, 'missing'],  // found at the start, removed since
    ['done', 0, false, 'checking'],
    ['done', 1, true, 'found'],
    ['skipped', 0, true, 'missing'],
  ] as const)('wizard %s with %i virtual outputs (loaded %s) shows %s', (step, outputs, loaded, view) => {
    expect(cableView('linux', step, step === 'done', outputs, loaded)).toBe(view);
  });

  it('names what a chat program records: the cable\'s capture end, else the sink\'s monitor', () => {
    expect(linuxMicrophoneFor('CABLE Input')).toBe('CABLE Output');
    expect(linuxMicrophoneFor('Null Output')).toBe('Monitor of Null Output');
  });
});

describe('OnboardingService', () => {
  function setup(choices: unknown, platform = 'linux', stored: Record<string, string> = {}) {
    const fake = new FakeBackend();
    fake.answers['get_privacy_choices'] = () => choices;
    fake.answers['check_vb_cable_installed'] = () => ({ installed: true, device_name: 'CABLE Input' });
    const data = new Map(Object.entries(stored));
    const storage = { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v), removeItem: (k: string) => void data.delete(k) };
    TestBed.configureTestingModule({
      providers: [
        ...libraryProviders(fake),
        { provide: ONBOARDING_STORAGE, useValue: storage },
        { provide: ONBOARDING_PLATFORM, useValue: async () => platform },
      ],
    });
    vi.spyOn(console, 'log').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    return { fake, data, tour: TestBed.inject(OnboardingService) };
  }

  it('opens nothing when the choices cannot be read', async () => {
    const { fake, tour } = setup(null);
    fake.answers['get_privacy_choices'] = () => new Error('no store');
    await tour.init();
    expect(tour.mode()).toBeNull();
  });

  it('resumes a full tour on "style" after the restart and forgets the marker', async () => {
    const { tour, data } = setup({ error_reports: null, welcome_version: 0, onboarding_version: 0 }, 'linux', { [RESUME_KEY]: 'after-cable' });
    await tour.init();
    expect([tour.mode(), tour.step(), data.has(RESUME_KEY)]).toEqual(['full', 'style', false]);
  });

  it.each(['windows', 'linux'])('on %s with the cable missing opens the cable step alone; skipping it in the full tour goes on to "style"', async (platform) => {
    const { fake, tour } = setup({ error_reports: true, welcome_version: 1, onboarding_version: 1 }, platform);
    fake.answers['check_vb_cable_installed'] = () => ({ installed: false, device_name: null });
    await tour.init();
    expect(tour.steps()).toEqual(['cable']);
    tour.skipCable();
    expect(tour.mode()).toBeNull();
    tour.openTour();
    tour.goTo('cable');
    tour.skipCable();
    expect([tour.mode(), tour.step()]).toEqual(['full', 'style']);
  });

  it('"Skip" jumps to the question without a choice and finishes with one; privacy cannot be skipped', async () => {
    const { fake, tour } = setup({ error_reports: null, welcome_version: 0, onboarding_version: 0 });
    await tour.init();
    tour.skip();
    expect(tour.step()).toBe('first');
    tour.choice.set(false);
    tour.skip();
    await vi.waitFor(() => expect(tour.mode()).toBeNull());
    expect(fake.commands()).toEqual(expect.arrayContaining(['set_error_reports', 'acknowledge_welcome', 'complete_onboarding']));

    tour.open('privacy');
    tour.skip();
    expect(tour.mode()).toBe('privacy');
  });

  it('a failed save of the choice keeps the dialog open', async () => {
    const { fake, tour } = setup({ error_reports: null, welcome_version: 0, onboarding_version: 1 });
    await tour.init();
    expect(tour.mode()).toBe('privacy');
    fake.answers['set_error_reports'] = () => new Error('disk');
    tour.choice.set(true);
    expect(await tour.finish()).toBe(false);
    expect(tour.mode()).toBe('privacy');
  });

  it('a replay stores only a changed choice and not the completion again', async () => {
    const { fake, tour } = setup({ error_reports: true, welcome_version: 1, onboarding_version: 1 });
    await tour.init();
    tour.openTour();
    expect(tour.replay()).toBe(true);
    tour.goTo('first');
    expect(await tour.finish()).toBe(true);
    expect(fake.named('set_error_reports')).toEqual([]);
    expect(fake.named('complete_onboarding')).toEqual([]);
  });
});

describe('SetupWizard', () => {
  function setup(answers: Record<string, () => unknown>) {
    const fake = new FakeBackend();
    Object.assign(fake.answers, answers);
    TestBed.configureTestingModule({ providers: libraryProviders(fake) });
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    return { fake, wizard: TestBed.inject(SetupWizard) };
  }
  const view = (w: SetupWizard) => cableView('windows', w.state().step, w.installedThisSession(), 0, true);

  it('counts a failing check as missing, so the installation is offered', async () => {
    const { wizard } = setup({ check_vb_cable_installed: () => new Error('no audio host') });
    expect(await wizard.checkVbCable()).toBe(false);
    expect(view(wizard)).toBe('missing');
  });

  it('shows a failed installation with its error; a retry that succeeds shows it installed', async () => {
    vi.useFakeTimers();
    try {
      const { fake, wizard } = setup({ download_and_install_vb_cable: () => new Error('Installer not found in ZIP') });
      const failed = wizard.downloadAndInstall();
      expect(view(wizard)).toBe('downloading');
      expect(fake.named('download_and_install_vb_cable')).toEqual([]);
      await vi.advanceTimersByTimeAsync(WIZARD_DELAYS.beforeInstallMs);
      expect(await failed).toBe(false);
      expect(wizard.state()).toEqual({ step: 'error', error: 'Installer not found in ZIP' });

      fake.answers['download_and_install_vb_cable'] = () => null;
      const retried = wizard.downloadAndInstall();
      await vi.advanceTimersByTimeAsync(WIZARD_DELAYS.beforeInstallMs);
      expect(await retried).toBe(true);
      expect(view(wizard)).toBe('installed');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('cable step', () => {
  it('a failed restart forgets the resume marker and asks the user to restart', async () => {
    const fake = new FakeBackend();
    const data = new Map<string, string>();
    const storage = { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v), removeItem: (k: string) => void data.delete(k) };
    let markerAtRelaunch: string | undefined;
    const relaunch = vi.fn(async () => {
      markerAtRelaunch = data.get(RESUME_KEY);
      throw new Error('no process plug-in');
    });
    TestBed.configureTestingModule({
      providers: [
        ...libraryProviders(fake),
        { provide: ONBOARDING_STORAGE, useValue: storage },
        { provide: ONBOARDING_EXTERNALS, useValue: { relaunch, openUrl: async () => undefined } },
      ],
    });
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const step = TestBed.createComponent(OnboardingCableComponent).componentInstance as unknown as { restart(): Promise<void> };
    await step.restart();
    expect(markerAtRelaunch).toBe('after-cable');
    expect(data.has(RESUME_KEY)).toBe(false);
    expect(TestBed.inject(ToastService).toasts().map((t) => [t.key, t.message])).toEqual([
      ['onboarding-restart', 'Could not restart Tessarindo. Restart it yourself.'],
    ]);
  });
});

describe('cable step on Linux', () => {
  it('lists the devices again on arrival and offers the cable removed since they were read', async () => {
    const fake = new FakeBackend();
    let outputs = [{ id: 'CABLE Input', name: 'CABLE Input', device_type: 'OutputVirtual', is_default: false }];
    fake.answers['get_input_devices'] = () => ({ success: true, data: [] });
    fake.answers['get_physical_output_devices'] = () => ({ success: true, data: [] });
    fake.answers['get_virtual_outputs_by_priority'] = () => ({ success: true, data: outputs });
    fake.answers['get_noise_benchmarks'] = () => new Promise(() => undefined);  // still measuring
    TestBed.configureTestingModule({ providers: libraryProviders(fake) });
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const audio = TestBed.inject(AudioControlsService);
    void audio.load();
    await vi.waitFor(() => expect(audio.virtualOutputDevices()).toHaveLength(1));

    outputs = [];
    const step = TestBed.createComponent(OnboardingCableComponent).componentInstance;
    await vi.waitFor(() => expect(step.view()).toBe('missing'));
  });
});

describe('hello step', () => {
  it('says when there is no microphone and chooses one plugged in later', async () => {
    const fake = new FakeBackend();
    let inputs: unknown[] = [];
    fake.answers['get_input_devices'] = () => ({ success: true, data: inputs });
    fake.answers['get_physical_output_devices'] = () => ({ success: true, data: [] });
    fake.answers['get_virtual_outputs_by_priority'] = () => ({ success: true, data: [] });
    TestBed.configureTestingModule({ providers: libraryProviders(fake) });
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const fixture = TestBed.createComponent(OnboardingHelloComponent);
    const step = fixture.componentInstance;
    await vi.waitFor(() => expect(step.status()).toBe(NO_MICROPHONE_TEXT));
    expect(fake.named('set_input_device')).toEqual([]);

    inputs = [{ id: 'usb-mic', name: 'USB Mic', device_type: 'Input', is_default: false }];
    await TestBed.inject(AudioControlsService).reloadDevices();
    fixture.detectChanges();
    await vi.waitFor(() => expect(fake.named('set_input_device')).toEqual([{ deviceId: 'usb-mic' }]));
    expect(step.status()).not.toBe(NO_MICROPHONE_TEXT);
  });
});
