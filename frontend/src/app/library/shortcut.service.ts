import { Injectable, computed, effect, inject, signal } from '@angular/core';
import { BackendBridge, type DesktopShortcutStatus, type HeldElsewhere } from '../core/bridge.service';
import {
  formatShortcut,
  isModifierKey,
  normaliseLegacyShortcut,
  shortcutFromEvent,
  type KeyLike,
} from '../core/records';
import { ToastService } from '../core/toast.service';
import { SoundboardService } from './soundboard.service';

const MAX_START_ROUNDS = 3;

/** What to tell the user about a shortcut the desktop settled, or null when it works as set. */
export function desktopShortcutNote(status: DesktopShortcutStatus | undefined, hotkey: string | null | undefined): string | null {
  if (!status || !hotkey || status.shortcut !== hotkey) return null;
  if (status.state === 'bound') {
    const trigger = status.trigger?.trim();
    return trigger && trigger.toLowerCase() !== hotkey.toLowerCase() ? `The desktop set it to ${trigger}` : null;
  }
  const reason = status.reason?.trim();
  if (status.state === 'limited') return `Not system-wide: ${reason || 'this desktop has no global-shortcut service'}`;
  if (status.state === 'refused') return `Not system-wide: the desktop refused it${reason ? ` (${reason})` : ''}`;
  return `This shortcut is not active${reason ? `: ${reason}` : ''}`;
}

/**
 * A key the desktop took before the window saw it, while a shortcut field records: one of our
 * pads' (the desktop fired it), or another program's.
 */
export type CapturedKey = { kind: 'pad'; soundId: string; shortcut: string } | ({ kind: 'elsewhere' } & HeldElsewhere);

/** What the shortcut field says of a key another program holds on the desktop. */
export function heldElsewhereText(held: HeldElsewhere): string {
  const holder = held.holder?.trim() || 'another program';
  const action = held.action?.trim();
  const key = held.shortcut?.trim() || 'That key';
  return `${key} is held by \u201c${holder}\u201d on the desktop${action ? ` (${action})` : ''}: choose another, or free it in the desktop's shortcut settings`;
}

/** "Ctrl+B, Ctrl+C (why); Ctrl+D (why not)": shortcuts grouped by their reason, in first-seen order. */
export function shortcutsByReason(entries: readonly (readonly [shortcut: string, reason: string])[]): string {
  const groups = new Map<string, string[]>();
  for (const [shortcut, reason] of entries) groups.set(reason, [...(groups.get(reason) ?? []), shortcut]);
  return [...groups].map(([reason, list]) => (reason ? `${list.join(', ')} (${reason})` : list.join(', '))).join('; ');
}

/** The toast for shortcuts that are held but do not work system-wide, or null when all do. */
export function notSystemWideMessage(statuses: Iterable<DesktopShortcutStatus>): string | null {
  const entries: [string, string][] = [];
  for (const s of statuses) {
    const reason = s.reason?.trim() ?? '';
    if (s.state === 'limited') entries.push([s.shortcut, reason || 'this desktop has no global-shortcut service']);
    else if (s.state === 'refused') entries.push([s.shortcut, reason ? `the desktop refused it: ${reason}` : 'the desktop refused it']);
  }
  return entries.length > 0 ? `These shortcuts are not system-wide: ${shortcutsByReason(entries)}.` : null;
}

/** The backend's refusal without its "Failed to register shortcut: " lead. */
export function refusalReason(error: unknown): string {
  const text = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  return text.replace(/^Failed to register shortcut: /, '').trim();
}

/** The shortcut as a pad shows it: the desktop's trigger, or a warning mark when it does not work. */
export function padShortcutText(status: DesktopShortcutStatus | undefined, hotkey: string | null | undefined): string | null {
  if (!hotkey) return null;
  if (!status || status.shortcut !== hotkey) return hotkey;
  if (status.state === 'bound') return status.trigger?.trim() || hotkey;
  return `⚠ ${hotkey}`;
}

/** Keeps the system-wide shortcut registrations equal to the shortcuts of the visible sounds. */
@Injectable({ providedIn: 'root' })
export class ShortcutService {
  private readonly bridge = inject(BackendBridge);
  private readonly library = inject(SoundboardService);
  private readonly toasts = inject(ToastService);

  private readonly registry = new Map<string, string>();
  private readonly enabledSig = signal(true);
  private readonly statusSig = signal<ReadonlyMap<string, DesktopShortcutStatus>>(new Map());
  private readonly initialised = signal(false);
  private lastSnapshot = '';
  private lastStatusToast: string | null = null;
  private capture: ((key: CapturedKey) => void) | null = null;

  readonly enabled = this.enabledSig.asReadonly();
  /** By sound id: the trigger the desktop gave a shortcut, or why it does not work. */
  readonly desktopStatus = this.statusSig.asReadonly();
  readonly snapshot = computed(() =>
    this.library
      .visibleSounds()
      .filter((s) => s.hotkey)
      .map((s) => `${s.hotkey}:${s.id}`)
      .sort()
      .join('|'),
  );

  constructor() {
    void this.start();
    effect(() => {
      const message = notSystemWideMessage(this.statusSig().values());
      if (message === this.lastStatusToast) return;
      this.lastStatusToast = message;
      if (message) this.toasts.show({ key: 'shortcuts-not-system-wide', tone: 'error', message });
    });
    effect(() => {
      const snapshot = this.snapshot();
      if (!this.initialised() || snapshot === this.lastSnapshot) return;
      this.lastSnapshot = snapshot;
      void this.synchronise();
    });
  }

  private async start(): Promise<void> {
    try {
      const settings = await this.bridge.loadSettings();
      this.enabledSig.set(settings.audio.globalHotkeysEnabled);
    } catch (error) {
      console.error('Failed to load global hotkeys setting:', error);
    }
    try {
      await this.bridge.listenGlobalShortcut((payload) => {
        console.log('[ShortcutService] Global shortcut triggered:', payload);
        if (!payload?.soundId) return;
        // A field that records takes the key the desktop gave our pad: it plays nothing.
        if (this.capture && payload.shortcut) this.capture({ kind: 'pad', soundId: payload.soundId, shortcut: payload.shortcut });
        else void this.library.playSound(payload.soundId);
      });
      await this.bridge.listenShortcutHeldElsewhere((held) => {
        if (held && this.capture) this.capture({ kind: 'elsewhere', ...held });
      });
      await this.bridge.listenShortcutStatus((status) => {
        if (!status?.soundId) return;
        this.statusSig.update((old) => new Map(old).set(status.soundId, status));
      });
    } catch (error) {
      console.error('Failed to follow global shortcuts:', error);
    }
    // The library may finish loading meanwhile.
    let used = await this.synchronise();
    for (let round = 1; round < MAX_START_ROUNDS && this.snapshot() !== used; round++) used = await this.synchronise();
    if (this.snapshot() !== used) used = await this.synchronise();
    this.lastSnapshot = used;
    this.initialised.set(true);
  }

  /** Answers the snapshot it registered for. */
  private async synchronise(): Promise<string> {
    let carried = false;
    for (const sound of this.library.sounds().values()) {
      if (!sound.hotkey) continue;
      const current = normaliseLegacyShortcut(sound.hotkey);
      if (current !== sound.hotkey) {
        this.library.setSoundHotkey(sound.id, current);
        carried = true;
      }
    }
    const snapshot = this.snapshot();
    if (carried) this.lastSnapshot = snapshot;

    try {
      await this.bridge.unregisterAllShortcuts();
    } catch (error) {
      console.error('Failed to release the shortcuts:', error);
      return snapshot;
    }
    this.registry.clear();
    this.statusSig.set(new Map());
    const refused: [string, string][] = [];
    for (const sound of this.library.visibleSounds()) {
      if (!sound.hotkey) continue;
      try {
        await this.bridge.registerGlobalShortcut(sound.id, sound.hotkey);
        this.registry.set(sound.hotkey, sound.id);
      } catch (error) {
        console.error(`Failed to register shortcut ${sound.hotkey} for ${sound.id}:`, error);
        refused.push([sound.hotkey, refusalReason(error)]);
      }
    }
    if (refused.length > 0) {
      this.toasts.show({
        key: 'shortcuts-failed',
        tone: 'error',
        message: `Could not activate these shortcuts: ${shortcutsByReason(refused)}.`,
      });
    }
    return snapshot;
  }

  async register(soundId: string, shortcut: string): Promise<void> {
    const held = this.getShortcutForSound(soundId);
    if (held !== null) await this.unregister(held);
    this.forgetStatus(soundId);
    try {
      await this.bridge.registerGlobalShortcut(soundId, shortcut);
      this.registry.set(shortcut, soundId);
    } catch (error) {
      console.error(`Failed to register shortcut ${shortcut}:`, error);
      throw error;
    }
  }

  async unregister(shortcut: string): Promise<void> {
    try {
      await this.bridge.unregisterGlobalShortcut(shortcut);
    } catch (error) {
      console.error(`Failed to unregister shortcut ${shortcut}:`, error);
    }
    const soundId = this.registry.get(shortcut);
    this.registry.delete(shortcut);
    if (soundId !== undefined) this.forgetStatus(soundId);
  }

  private forgetStatus(soundId: string): void {
    if (!this.statusSig().has(soundId)) return;
    this.statusSig.update((old) => {
      const next = new Map(old);
      next.delete(soundId);
      return next;
    });
  }

  /**
   * Hands the keys the desktop takes before the window sees them to `listener` until the answered
   * stop is called; meanwhile our pads' shortcuts do not play. The last caller holds it.
   */
  captureDesktopKeys(listener: (key: CapturedKey) => void): () => void {
    this.capture = listener;
    return () => {
      if (this.capture === listener) this.capture = null;
    };
  }

  getShortcutForSound(soundId: string): string | null {
    for (const [shortcut, id] of this.registry) if (id === soundId) return shortcut;
    return null;
  }

  checkConflict(shortcut: string, soundId: string): string | null {
    const holder = this.registry.get(shortcut);
    return holder !== undefined && holder !== soundId ? holder : null;
  }

  async setEnabled(enabled: boolean): Promise<void> {
    try {
      await this.bridge.setGlobalHotkeysEnabled(enabled);
      this.enabledSig.set(enabled);
    } catch (error) {
      console.error('Failed to set global hotkeys enabled:', error);
      throw error;
    }
  }

  formatEventAsShortcut(event: KeyLike): string | null {
    if (isModifierKey(event.key)) return null;
    if (!event.ctrlKey && !event.altKey && !event.shiftKey && !event.metaKey) return null;
    return formatShortcut(shortcutFromEvent(event));
  }
}
