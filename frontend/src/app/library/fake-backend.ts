import type { Provider } from '@angular/core';
import { BRIDGE_CHANNEL, type BridgeChannel } from '../core/bridge.service';
import { BRIDGE_PRESENT } from '../core/demo.service';
import { UI_CLOCK, UI_LOCATION_SEARCH } from '../theme/tokens';
import { LIBRARY_STORAGE, WALL_CLOCK, type LibraryStorage } from './soundboard.service';

/** A scripted back end for the library's unit tests. */

export type CommandAnswer = (args: Record<string, unknown>) => unknown;

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

export class FakeBackend {
  readonly calls: [string, Record<string, unknown>][] = [];
  readonly answers: Record<string, CommandAnswer> = {
    load_folders: () => [],
    load_soundboard: () => null,
    load_settings: () => ({ audio: { preview_device_id: 'spk' } }),
    get_sounds_dir: () => '/data/sounds',
    play_sound: () => true,
  };
  private readonly listeners = new Map<string, ((payload: unknown) => void)[]>();

  readonly channel: BridgeChannel = {
    invoke: async <T>(cmd: string, args: Record<string, unknown> = {}, bytes?: Uint8Array) => {
      // Bytes sent beside the arguments are recorded as the argument they stand for.
      if (bytes) args = { ...args, bytes: [...bytes] };
      this.calls.push([cmd, args]);
      const answer = this.answers[cmd];
      const value = answer ? await answer(args) : null;
      if (value instanceof Error) throw value;
      return value as T;
    },
    listen: async <T>(event: string, handler: (payload: T) => void) => {
      const list = this.listeners.get(event) ?? [];
      list.push(handler as (payload: unknown) => void);
      this.listeners.set(event, list);
      return () => undefined;
    },
    readClipboardText: async () => '',
    listenFileDrag: async () => () => undefined,
    onCloseRequested: async () => () => undefined,
  };

  emit(event: string, payload: unknown): void {
    for (const handler of this.listeners.get(event) ?? []) handler(payload);
  }

  named(cmd: string): Record<string, unknown>[] {
    return this.calls.filter(([c]) => c === cmd).map(([, args]) => args);
  }

  commands(): string[] {
    return this.calls.map(([c]) => c);
  }
}

export function memoryLibraryStorage(initial: Record<string, string> = {}): LibraryStorage & { data: Map<string, string> } {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (key) => data.get(key) ?? null,
    setItem: (key, value) => void data.set(key, value),
    removeItem: (key) => void data.delete(key),
  };
}

export function libraryProviders(
  fake: FakeBackend,
  storage: LibraryStorage = memoryLibraryStorage(),
  clock: { now: number } = { now: 1000 },
): Provider[] {
  return [
    { provide: BRIDGE_CHANNEL, useValue: fake.channel },
    { provide: BRIDGE_PRESENT, useValue: true },
    { provide: UI_LOCATION_SEARCH, useValue: '' },
    { provide: LIBRARY_STORAGE, useValue: storage },
    { provide: UI_CLOCK, useValue: () => clock.now },
    { provide: WALL_CLOCK, useValue: () => clock.now },
  ];
}

/** Lets pending promise callbacks run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

export function storedSounds(fake: FakeBackend): Record<string, Record<string, unknown>> {
  const saves = fake.named('save_soundboard');
  const last = saves[saves.length - 1] as { pads?: { sounds?: Record<string, Record<string, unknown>> } } | undefined;
  return last?.pads?.sounds ?? {};
}
