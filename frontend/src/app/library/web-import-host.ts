import { InjectionToken, type Type } from '@angular/core';

/** Loads the web import dialog's chunk and answers its component (`request` input). */
export const WEB_IMPORT_LOADER = new InjectionToken<() => Promise<Type<unknown>>>('WEB_IMPORT_LOADER', {
  providedIn: 'root',
  factory: () => () => Promise.reject(new Error('The web import is not part of this build')),
});
