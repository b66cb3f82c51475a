import { DestroyRef, Injectable, InjectionToken, computed, inject, signal } from '@angular/core';
import { BRIDGE_CHANNEL } from '../core/bridge.service';
import { AuthService } from '../account/auth.service';
import { DebugConsoleService } from '../diagnostics/debug-console.service';
import { PrivacyService, REPORTS_UNAVAILABLE_TEXT } from '../diagnostics/privacy.service';
import { ShortcutService } from '../library/shortcut.service';
import { ShellUiService } from '../shell/shell-ui.service';
import { SyncService } from '../sync/sync.service';
import { SESSION_EXPIRED_TEXT, SIGNED_OUT_TEXT, counted, phaseLabel } from '../sync/sync-texts';
import { PadSkins } from '../theme/skins/pad-skin';
import { EFFECTS_LABELS, EFFECTS_OPTIONS, THEMES, ThemeService, type EffectsOption, type ThemeId } from '../theme/theme.service';
import type { SettingRow } from './palette-logic';

/** Switches the back end's debug mode; the console learns the new state from its event. */
export const DEBUG_MODE_SETTER = new InjectionToken<(enabled: boolean) => Promise<unknown>>('DEBUG_MODE_SETTER', {
  providedIn: 'root',
  factory: () => {
    const channel = inject(BRIDGE_CHANNEL);
    return (enabled: boolean) => channel.invoke('set_debug_mode', { enabled });
  },
});

/** The settings rows of the palette, rebuilt from the state they read. */
@Injectable()
export class SettingsList {
  private readonly theme = inject(ThemeService);
  private readonly skins = inject(PadSkins);
  private readonly shortcuts = inject(ShortcutService);
  private readonly auth = inject(AuthService);
  private readonly sync = inject(SyncService);
  private readonly privacy = inject(PrivacyService);
  private readonly debugConsole = inject(DebugConsoleService);
  private readonly shell = inject(ShellUiService);
  private readonly setDebugMode = inject(DEBUG_MODE_SETTER);
  private readonly running = signal<ReadonlySet<string>>(new Set());
  private readonly systemReduced = signal(false);

  constructor() {
    const query = typeof matchMedia === 'function' ? matchMedia('(prefers-reduced-motion: reduce)') : null;
    if (query) {
      this.systemReduced.set(query.matches);
      const follow = (e: MediaQueryListEvent) => this.systemReduced.set(e.matches);
      query.addEventListener?.('change', follow);
      inject(DestroyRef).onDestroy(() => query.removeEventListener?.('change', follow));
    }
  }

  /** Runs a change of one row unless one is already running; answers whether it succeeded. */
  private guarded(key: string, failure: string, change: () => Promise<unknown>): () => Promise<boolean> {
    return async () => {
      if (this.running().has(key)) return false;
      this.running.set(new Set(this.running()).add(key));
      try {
        const answer = await change();
        return answer !== false;
      } catch (error) {
        console.error(failure, error);
        return false;
      } finally {
        const next = new Set(this.running());
        next.delete(key);
        this.running.set(next);
      }
    };
  }

  readonly rows = computed<SettingRow[]>(() => {
    const status = this.sync.status();
    const signedIn = this.sync.signedIn();
    const signedOutText = status.phase === 'session_expired' ? SESSION_EXPIRED_TEXT : SIGNED_OUT_TEXT;
    const email = this.auth.user()?.email ?? '';
    const busy = this.running();
    const effects = this.theme.effects();
    const rows: SettingRow[] = [
      {
        key: 'setting:theme',
        group: 'Appearance',
        icon: '🎨',
        label: 'Theme',
        subtitle: THEMES.find((t) => t.id === this.theme.theme())?.label ?? '',
        keywords: 'skin look appearance color',
        control: 'choice',
        look: 'cards',
        value: this.theme.theme(),
        options: THEMES.map((t) => ({ value: t.id, label: t.label })),
        select: (value) => this.skins.select(value as ThemeId),
      },
      {
        key: 'setting:effects',
        group: 'Appearance',
        icon: '✨',
        label: 'Visual effects',
        subtitle:
          effects === 'auto'
            ? `Auto · ${EFFECTS_LABELS[this.theme.effectiveTier()]}`
            : 'Halos, glow and the live ribbon. Eco keeps things smooth on small machines.',
        keywords: 'performance fx eco smooth fps',
        control: 'choice',
        look: 'segments',
        value: effects,
        options: EFFECTS_OPTIONS.map((o) => ({ value: o, label: EFFECTS_LABELS[o] })),
        select: (value) => this.theme.setEffects(value as EffectsOption),
      },
      {
        key: 'setting:reduce-motion',
        group: 'Appearance',
        icon: '🐢',
        label: 'Reduce animations',
        subtitle: `Fades instead of springs and slides${this.systemReduced() ? ' · your system already asks for less motion' : ''}`,
        keywords: 'motion animation accessibility',
        control: 'toggle',
        checked: this.theme.reduceMotion(),
        toggle: async () => {
          this.theme.setReduceMotion(!this.theme.reduceMotion());
          return true;
        },
      },
      {
        key: 'setting:global-hotkeys',
        group: 'Keyboard',
        icon: '⌨️',
        label: 'Global Hotkeys',
        subtitle: 'Trigger sounds when app is in background',
        keywords: 'shortcut keys keyboard background',
        control: 'toggle',
        checked: this.shortcuts.enabled(),
        disabled: busy.has('setting:global-hotkeys'),
        toggle: this.guarded('setting:global-hotkeys', 'Failed to toggle global hotkeys:', () =>
          this.shortcuts.setEnabled(!this.shortcuts.enabled()),
        ),
      },
      {
        key: 'setting:audio',
        group: 'Audio',
        icon: '🎚️',
        label: 'Audio devices and voice processing',
        subtitle: 'Audio devices, volumes and voice processing are in the mixer.',
        keywords:
          'microphone mic output virtual cable monitoring volume noise suppression gate echo low cut voice ducking device',
        control: 'open',
        run: () => this.shell.openMixer(),
      },
      {
        key: 'setting:account',
        group: 'Account',
        icon: '👤',
        label: 'Account',
        subtitle: signedIn ? email : signedOutText,
        keywords: 'sign in login profile email',
        control: 'open',
        run: () => this.shell.openDialog({ kind: 'account' }),
      },
    ];
    if (!signedIn && !this.auth.loading()) {
      for (const [provider, name] of [
        ['google', 'Google'],
        ['discord', 'Discord'],
      ] as const) {
        rows.push({
          key: `setting:sign-in-${provider}`,
          group: 'Account',
          icon: '🔑',
          label: `Sign in with ${name}`,
          subtitle: 'Opens your browser to sign in',
          keywords: `sign in login account ${provider}`,
          control: 'open',
          run: () => this.auth.login(provider),
        });
      }
    }
    if (signedIn) {
      rows.push({
        key: 'setting:sign-out',
        group: 'Account',
        icon: '🚪',
        label: 'Sign out',
        subtitle: email,
        keywords: 'sign out log out logout account',
        control: 'open',
        run: () => this.auth.logout(),
      });
    }
    const needsConsent = signedIn && !status.enabled && status.last_synced_at === null;
    rows.push({
      key: 'setting:sync',
      group: 'Account',
      icon: '☁️',
      label: 'Cloud sync',
      subtitle: signedIn ? phaseLabel(status.phase) : signedOutText,
      keywords: 'cloud sync backup computers',
      control: 'toggle',
      checked: signedIn && status.enabled,
      disabled: !signedIn || busy.has('setting:sync'),
      opensDialog: needsConsent,
      toggle: needsConsent
        ? async () => {
            this.shell.openDialog({ kind: 'sync', consent: true });
            return true;
          }
        : this.guarded('setting:sync', 'Failed to toggle cloud sync:', async () => {
            if (!this.sync.signedIn()) return false;
            return this.sync.setEnabled(!this.sync.status().enabled);
          }),
    });
    if (signedIn) {
      rows.push({
        key: 'setting:sync-details',
        group: 'Account',
        icon: '☁️',
        label: 'Sync and storage…',
        subtitle: 'Last sync, device profiles and conflicts',
        keywords: 'storage profile device shortcuts copy conflicts last sync',
        control: 'open',
        run: () => this.shell.openDialog({ kind: 'sync' }),
      });
      if (status.enabled) {
        const syncing = status.phase === 'syncing';
        rows.push({
          key: 'setting:sync-now',
          group: 'Account',
          icon: '🔄',
          label: 'Sync now',
          subtitle: syncing ? 'Syncing…' : 'Send and fetch the latest changes',
          keywords: 'cloud sync refresh upload download',
          control: 'open',
          disabled: syncing,
          run: () => (this.sync.status().phase === 'syncing' ? undefined : this.sync.syncNow()),
        });
        const conflicts = this.sync.conflictCount();
        if (conflicts > 0) {
          rows.push({
            key: 'setting:conflicts',
            group: 'Account',
            icon: '⚠️',
            label: `Resolve ${counted(conflicts, 'conflict')}`,
            subtitle: 'Choose which version to keep',
            keywords: 'cloud sync conflicts resolve',
            control: 'open',
            run: () => this.sync.openConflictDialog(),
          });
        }
        if (status.profile_required) {
          rows.push({
            key: 'setting:profile-setup',
            group: 'Account',
            icon: '💻',
            label: 'Set up a profile for this computer',
            subtitle: 'Pick or create the device profile of this computer',
            keywords: 'device profile computer setup',
            control: 'open',
            run: () => this.sync.openProfileDialog(),
          });
        }
      }
    }
    const noReports = this.privacy.reportsAvailable() === false;
    rows.push(
      {
        key: 'setting:error-reports',
        group: 'Privacy',
        icon: '🐞',
        label: 'Send error reports',
        subtitle: noReports ? REPORTS_UNAVAILABLE_TEXT : 'Helps fix problems. Never includes your sounds or email.',
        keywords: 'sentry crash privacy telemetry',
        control: 'toggle',
        checked: !noReports && this.privacy.errorReports() === true,
        disabled: noReports || busy.has('setting:error-reports'),
        toggle: this.guarded('setting:error-reports', 'Failed to save the error report choice:', () =>
          this.privacy.setErrorReports(this.privacy.errorReports() !== true),
        ),
      },
      {
        key: 'setting:terms',
        group: 'Privacy',
        icon: '📄',
        label: 'Terms of Service',
        subtitle: 'Opens in your browser',
        keywords: 'legal terms conditions',
        control: 'link',
        run: () => this.privacy.openTerms(),
      },
      {
        key: 'setting:privacy-policy',
        group: 'Privacy',
        icon: '🔒',
        label: 'Privacy Policy',
        subtitle: 'Opens in your browser',
        keywords: 'legal privacy policy data gdpr',
        control: 'link',
        run: () => this.privacy.openPrivacyPolicy(),
      },
      {
        key: 'setting:debug',
        group: 'Advanced',
        icon: '🛠️',
        label: 'Debug Mode',
        subtitle: 'Show debug console for troubleshooting',
        keywords: 'logs console developer',
        control: 'toggle',
        checked: this.debugConsole.isEnabled(),
        disabled: busy.has('setting:debug'),
        toggle: this.guarded('setting:debug', 'Failed to toggle debug mode:', () =>
          this.setDebugMode(!this.debugConsole.isEnabled()),
        ),
      },
    );
    if (signedIn) {
      rows.push(
        {
          key: 'setting:erase-cloud',
          group: 'Danger zone',
          icon: '🧹',
          label: 'Erase my cloud data…',
          subtitle: 'Asks for confirmation',
          keywords: 'delete remove data cloud',
          control: 'open',
          danger: true,
          run: () => this.shell.openDialog({ kind: 'danger', action: 'erase' }),
        },
        {
          key: 'setting:delete-account',
          group: 'Danger zone',
          icon: '🗑️',
          label: 'Delete my account…',
          subtitle: 'Asks for confirmation',
          keywords: 'delete remove account close',
          control: 'open',
          danger: true,
          run: () => this.shell.openDialog({ kind: 'danger', action: 'delete' }),
        },
      );
    }
    return rows;
  });
}
