import { Injectable, InjectionToken, inject, signal } from '@angular/core';
import { BRIDGE_CHANNEL } from '../core/bridge.service';
import type { AudioDevice } from '../core/bridge-records';
import { DemoService } from '../core/demo.service';
import { DebugConsoleService } from '../diagnostics/debug-console.service';
import { openUrl, relaunch } from '../platform/platform';

export type WizardStep = 'checking' | 'missing' | 'downloading' | 'installing' | 'done' | 'error' | 'skipped';

export const CABLE_VENDOR_URL = 'https://vb-audio.com/Cable/';
export const BLACKHOLE_URL = 'https://existential.audio/blackhole/';

export interface OnboardingExternals {
  relaunch(): Promise<void>;
  openUrl(url: string): Promise<void>;
}

export const ONBOARDING_EXTERNALS = new InjectionToken<OnboardingExternals>('ONBOARDING_EXTERNALS', {
  providedIn: 'root',
  factory: () => ({ relaunch, openUrl }),
});

export const WIZARD_DELAYS = { demoInstallMs: 1500, beforeInstallMs: 500 };

function rank(device: AudioDevice): number | null {
  const name = device.name.toLowerCase();
  if (name.includes('voicemeeter')) return 1;
  if (name.includes('cable')) return 0;
  if (name.includes('blackhole')) return 2;
  return device.isVirtual ? 3 : null;
}

/** The virtual output that should receive the mix, by name; the first of the best rank wins. */
export function preferredVirtualOutput(devices: readonly AudioDevice[]): AudioDevice | null {
  let best: AudioDevice | null = null;
  let bestRank = Infinity;
  for (const d of devices) {
    const r = rank(d);
    if (r !== null && r < bestRank) {
      best = d;
      bestRank = r;
    }
  }
  return best;
}

const wait = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/** The check and the installation of the virtual cable. */
@Injectable({ providedIn: 'root' })
export class SetupWizard {
  private readonly channel = inject(BRIDGE_CHANNEL);
  private readonly demo = inject(DemoService).isDemoMode;
  private readonly debugConsole = inject(DebugConsoleService);
  readonly state = signal<{ step: WizardStep; error?: string }>({ step: 'checking' });
  readonly installedThisSession = signal(false);

  async checkVbCable(): Promise<boolean> {
    this.debugConsole.log('info', '[SetupWizard] Checking VB-Cable installation...');
    this.state.set({ step: 'checking' });
    if (this.demo) {
      this.state.set({ step: 'done' });
      return true;
    }
    try {
      const answer = await this.channel.invoke<{ installed: boolean; device_name?: string | null }>('check_vb_cable_installed');
      const name = answer?.device_name ?? null;
      this.debugConsole.log('info', `[SetupWizard] VB-Cable check result: installed=${answer?.installed === true}, device=${name ?? 'none'}`);
      if (answer?.installed) {
        this.debugConsole.log('info', `[SetupWizard] VB-Cable found: ${name}`);
        this.state.set({ step: 'done' });
        return true;
      }
      this.debugConsole.log('warn', '[SetupWizard] VB-Cable NOT installed - the onboarding cable step should appear');
      this.state.set({ step: 'missing' });
      return false;
    } catch (error) {
      this.debugConsole.log('error', `[SetupWizard] Failed to check VB-Cable: ${error instanceof Error ? error.message : String(error)}`);
      console.error('Failed to check VB-Cable:', error);
      this.state.set({ step: 'missing' });
      return false;
    }
  }

  async downloadAndInstall(): Promise<boolean> {
    this.state.set({ step: 'downloading' });
    if (this.demo) {
      await wait(WIZARD_DELAYS.demoInstallMs);
      this.installedThisSession.set(true);
      this.state.set({ step: 'done' });
      return true;
    }
    await wait(WIZARD_DELAYS.beforeInstallMs);
    this.state.set({ step: 'installing' });
    try {
      await this.channel.invoke('download_and_install_vb_cable');
      this.installedThisSession.set(true);
      this.state.set({ step: 'done' });
      return true;
    } catch (error) {
      this.state.set({ step: 'error', error: error instanceof Error ? error.message : String(error) });
      return false;
    }
  }

  skip(): void {
    this.state.set({ step: 'skipped' });
  }

  reset(): void {
    this.state.set({ step: 'checking' });
  }
}

export type CableView = 'checking' | 'missing' | 'downloading' | 'installing' | 'installed' | 'error' | 'found';

/** Whether Tessarindo can install the cable itself on this platform. */
export function cableInstallable(os: string): boolean {
  return os === 'windows' || os === 'linux';
}

/**
 * What a chat program on Linux records for a sink: the cable's own capture end, or the monitor
 * of any other sink.
 */
export function linuxMicrophoneFor(sinkName: string): string {
  return sinkName === 'CABLE Input' ? 'CABLE Output' : `Monitor of ${sinkName}`;
}

/** What the cable step shows. */
export function cableView(
  os: string,
  wizard: WizardStep,
  installedThisSession: boolean,
  virtualOutputs: number,
  devicesLoaded: boolean,
): CableView {
  if (os === 'linux') {
    // Nothing is downloaded on Linux: the sound server creates the cable, which is then listed.
    if (wizard === 'downloading' || wizard === 'installing') return 'installing';
    if (wizard === 'error') return 'error';
    // The devices as they are now decide: a cable found at the start may have gone since.
    if (virtualOutputs > 0) return 'found';
    return devicesLoaded ? 'missing' : 'checking';
  }
  if (os !== 'windows') return virtualOutputs > 0 ? 'found' : devicesLoaded ? 'missing' : 'checking';
  if (wizard === 'done') return installedThisSession ? 'installed' : 'found';
  if (wizard === 'skipped') return 'missing';
  return wizard;
}
