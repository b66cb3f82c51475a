import { TestBed } from '@angular/core/testing';
import { describe, expect, it, vi } from 'vitest';
import { ToastService } from '../core/toast.service';
import { FakeBackend, libraryProviders } from '../library/fake-backend';
import { emailConfirms } from './account-dialogs.component';
import { AuthService, displayNameOf, signInFailureText } from './auth.service';

const ada = { id: 'u1', email: 'ada@example.com', first_name: 'Ada' };

function setup(answers: FakeBackend['answers'] = {}) {
  const fake = new FakeBackend();
  Object.assign(fake.answers, answers);
  TestBed.configureTestingModule({ providers: libraryProviders(fake) });
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  return { fake, auth: TestBed.inject(AuthService), toasts: TestBed.inject(ToastService) };
}

describe('AuthService', () => {
  it.each([
    ['the session ended', 'session_ended', null, 'Your session expired. Please sign in again.'],
    ['a network failure', 'Backend returned error: 503', 'ada@example.com', undefined],
  ])('a refresh at start that fails for %s', async (_, failure, email, notice) => {
    const { auth, toasts } = setup({ auth_get_session: () => ada, auth_refresh_token: () => Promise.reject(failure) });
    await auth.initialize();
    expect(auth.user()?.email ?? null).toBe(email);
    expect(toasts.toasts().at(-1)?.message).toBe(notice);
  });

  it('without a stored session nothing is refreshed; the refresh answer replaces the user', async () => {
    const empty = setup();
    await empty.auth.initialize();
    expect(empty.fake.named('auth_refresh_token')).toHaveLength(0);
    TestBed.resetTestingModule();
    const { auth } = setup({ auth_get_session: () => ada, auth_refresh_token: () => ({ ...ada, first_name: 'Augusta' }) });
    await auth.initialize();
    expect(auth.displayName()).toBe('Augusta');
  });

  it.each([
    ['Authentication timed out', 'Authentication timed out'],
    ['Failed to get OAuth URL: Could not resolve host: api.example.test', 'the sign-in service cannot be reached. Check your internet connection.'],
    ['Failed to get OAuth URL: no answer', 'the sign-in service did not answer. Try again later.'],
    ['Backend returned error: 502 Bad Gateway', 'the sign-in service answered with an error (502 Bad Gateway). Try again later.'],
  ])('a sign-in failing with %j reads %j', (raw, shown) => expect(signInFailureText(new Error(raw))).toBe(shown));

  it('tells a failed sign-in and signs out even when the back end fails', async () => {
    const { auth, toasts } = setup({
      auth_login: () => new Error('Authentication timed out'),
      auth_get_session: () => ada,
      auth_logout: () => new Error('offline'),
    });
    await auth.login('google');
    expect([auth.user(), auth.loading(), toasts.toasts().at(-1)?.message]).toEqual([
      null,
      false,
      'Sign in failed: Authentication timed out',
    ]);
    await auth.reloadSession();
    expect(auth.isLoggedIn()).toBe(true);
    await auth.logout();
    expect(auth.user()).toBeNull();
  });

  it('names a user without a first name by the start of the address', () => {
    expect(displayNameOf({ id: 'u', email: 'grace@example.com', first_name: null })).toBe('grace');
  });

  it.each([
    ['  ADA@example.com ', 'ada@example.com', true],
    ['ada@example.co', 'ada@example.com', false],
    ['', '', false],
  ])('typed %j confirms %j: %s', (typed, email, ok) => {
    expect(emailConfirms(typed, email)).toBe(ok);
  });
});
