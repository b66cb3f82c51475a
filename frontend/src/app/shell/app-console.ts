import { InjectionToken } from '@angular/core';

export type ConsoleLevel = 'debug' | 'info' | 'warn' | 'error';

/** Where the shell writes the lines meant for the user's debug console. */
export interface AppConsole {
  log(level: ConsoleLevel, message: string): void;
}

export const APP_CONSOLE = new InjectionToken<AppConsole>('APP_CONSOLE', {
  providedIn: 'root',
  factory: () => ({
    log: (level, message) => console[level](message),
  }),
});
