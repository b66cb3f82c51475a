import { Injectable, computed, inject, signal } from '@angular/core';
import { BRIDGE_CHANNEL } from '../core/bridge.service';
import { errorText } from '../core/bridge-records';
import { DemoService } from '../core/demo.service';
import { isNetworkFailure } from '../core/network-errors';
import { ToastService } from '../core/toast.service';

export interface AuthUser {
  id: string;
  email: string;
  first_name?: string | null;
  last_name?: string | null;
  avatar_url?: string | null;
}

export type AuthProvider = 'google' | 'discord';

/** The refresh command's answers when the session has ended. */
export const SESSION_ENDED = ['session_ended', 'session_expired'];

export function displayNameOf(user: AuthUser | null): string {
  if (!user) return '';
  if (user.first_name) return user.first_name;
  const at = (user.email ?? '').indexOf('@');
  return at > 0 ? user.email.slice(0, at) : '';
}

/** Why a sign-in failed, for the user: the back end's texts name the request that failed. */
export function signInFailureText(error: unknown): string {
  const text = errorText(error);
  if (isNetworkFailure(text)) return 'the sign-in service cannot be reached. Check your internet connection.';
  if (text.startsWith('Failed to get OAuth URL: ')) return 'the sign-in service did not answer. Try again later.';
  const status = /^Backend returned error: (.*)$/s.exec(text);
  if (status) return `the sign-in service answered with an error (${status[1]}). Try again later.`;
  if (text.startsWith('Failed to parse OAuth URL response')) return 'the sign-in service gave an answer that could not be read. Try again later.';
  return text;
}

function isSessionEnded(error: unknown): boolean {
  const code = error && typeof error === 'object' ? (error as { code?: unknown }).code : undefined;
  if (typeof code === 'string' && SESSION_ENDED.includes(code)) return true;
  const text = errorText(error);
  return SESSION_ENDED.some((answer) => text.includes(answer));
}

function toUser(value: unknown): AuthUser | null {
  let raw = value;
  if (typeof raw === 'string') {
    try {
      raw = JSON.parse(raw);
    } catch {
      return null;
    }
  }
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  if (typeof r['id'] !== 'string' && typeof r['email'] !== 'string') return null;
  return {
    id: String(r['id'] ?? ''),
    email: String(r['email'] ?? ''),
    first_name: typeof r['first_name'] === 'string' ? r['first_name'] : null,
    last_name: typeof r['last_name'] === 'string' ? r['last_name'] : null,
    avatar_url: typeof r['avatar_url'] === 'string' ? r['avatar_url'] : null,
  };
}

/** The signed-in user of the optional cloud account. */
@Injectable({ providedIn: 'root' })
export class AuthService {
  private readonly channel = inject(BRIDGE_CHANNEL);
  private readonly demo = inject(DemoService).isDemoMode;
  private readonly toasts = inject(ToastService);
  private readonly userSig = signal<AuthUser | null>(null);
  private readonly loadingSig = signal(false);

  readonly user = this.userSig.asReadonly();
  readonly loading = this.loadingSig.asReadonly();
  readonly isLoggedIn = computed(() => this.userSig() !== null);
  readonly displayName = computed(() => displayNameOf(this.userSig()));

  async initialize(): Promise<void> {
    if (this.demo) return;
    let user: AuthUser | null;
    try {
      user = toUser(await this.channel.invoke('auth_get_session'));
    } catch {
      return;
    }
    if (!user) return;
    this.userSig.set(user);
    try {
      const refreshed = toUser(await this.channel.invoke('auth_refresh_token'));
      if (refreshed) this.userSig.set(refreshed);
    } catch (error) {
      if (isSessionEnded(error)) {
        this.userSig.set(null);
        this.toasts.show({ message: 'Your session expired. Please sign in again.', duration: 8000 });
      } else {
        console.warn('Could not refresh the session:', error);
      }
    }
  }

  async reloadSession(): Promise<void> {
    if (this.demo) return;
    try {
      this.userSig.set(toUser(await this.channel.invoke('auth_get_session')));
    } catch (error) {
      console.warn('Could not read the session:', error);
    }
  }

  async login(provider: AuthProvider): Promise<void> {
    if (this.demo || this.loadingSig()) return;
    this.loadingSig.set(true);
    try {
      const user = toUser(await this.channel.invoke('auth_login', { provider }));
      this.userSig.set(user);
      if (user) this.toasts.show({ message: `Signed in as ${user.email}`, duration: 5000 });
    } catch (error) {
      this.toasts.show({ tone: 'error', message: `Sign in failed: ${signInFailureText(error)}`, duration: 8000 });
    } finally {
      this.loadingSig.set(false);
    }
  }

  async logout(): Promise<void> {
    if (this.demo) return;
    try {
      await this.channel.invoke('auth_logout');
      this.userSig.set(null);
      this.toasts.show({ message: 'Signed out', duration: 3000 });
    } catch {
      this.userSig.set(null);
    }
  }
}
