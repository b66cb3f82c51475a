import { ErrorHandler, inject, type Provider } from '@angular/core';
import { BRIDGE_CHANNEL, type BridgeChannel } from '../core/bridge.service';
import { DemoService } from '../core/demo.service';
import { appVersion } from '../platform/platform';
import { ConsoleForwarder } from './console-forwarder';
import { crashReports } from './crash-reports';
import { DebugConsoleService } from './debug-console.service';
import { reportFlags } from './report-gate';

let forwarder: ConsoleForwarder | null = null;

/**
 * Starts the page's diagnostics; call once, in an injection context, before the first screen.
 * Resolves once the crash-report set-up has settled, so that the first screen's errors can be reported.
 */
export function startDiagnostics(): Promise<void> {
  const channel = inject(BRIDGE_CHANNEL);
  const debugConsole = inject(DebugConsoleService);
  const demo = inject(DemoService).isDemoMode;

  forwarder ??= new ConsoleForwarder({
    sendBatch: (entries) => (demo ? Promise.resolve() : channel.invoke('log_batch_from_webview', { entries })),
    record: (level, message) => debugConsole.log(level, message),
    capture: (level, message) => crashReports.log(level, message),
  });
  forwarder.install();
  void debugConsole.start();
  if (demo) return Promise.resolve();
  void followFlags(channel);
  return setUpCrashReports(channel);
}

async function followFlags(channel: BridgeChannel): Promise<void> {
  try {
    reportFlags.debug = (await channel.invoke<boolean>('get_debug_mode')) === true;
    await channel.listen<boolean>('debug-mode-changed', (on) => (reportFlags.debug = on === true));
  } catch {
    // Keeps the last value.
  }
  try {
    const choices = await channel.invoke<{ error_reports?: unknown }>('get_privacy_choices');
    reportFlags.errorReports = choices?.error_reports === true;
    await channel.listen<boolean>('error-reports-changed', (on) => (reportFlags.errorReports = on === true));
  } catch {
    // Keeps the last value.
  }
}

async function setUpCrashReports(channel: BridgeChannel): Promise<void> {
  try {
    const [dsn, release, environment, userId] = await Promise.all([
      channel.invoke<string>('get_sentry_dsn'),
      appVersion(),
      channel.invoke<string>('get_app_environment').catch(() => 'production'),
      channel.invoke<string>('get_install_id').catch(() => null),
    ]);
    if (!dsn) return;
    if (!crashReports.init({ dsn, release, environment: environment || 'production', userId })) {
      throw new Error('The crash-report address is not valid');
    }
    console.log(`Sentry initialized (release: ${release}, environment: ${environment})`);
  } catch (error) {
    console.warn('Failed to initialize Sentry:', error);
  }
}

/** Sends the page's uncaught framework errors to crash reports as well as to the console. */
class ReportingErrorHandler implements ErrorHandler {
  handleError(error: unknown): void {
    console.error(error);
    crashReports.captureError(error);
  }
}

export const DIAGNOSTICS_PROVIDERS: Provider[] = [{ provide: ErrorHandler, useClass: ReportingErrorHandler }];
