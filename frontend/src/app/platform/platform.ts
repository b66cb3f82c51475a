import { detectTransport, type Transport } from './transport';

/** Our own script bridge: commands, events and the desktop facilities the page uses. */

let transport: Transport | null | undefined;

function channel(): Transport | null {
  if (transport === undefined) transport = typeof window === 'undefined' ? null : detectTransport(window);
  return transport;
}

/** Replaces the channel (tests), or forgets it so that it is looked for again. */
export function setTransport(next: Transport | null | undefined): void {
  transport = next;
}

/** True when the page has a command channel to the back end. */
export function hasBridge(): boolean {
  return channel() !== null;
}

export const NO_BRIDGE_ERROR = 'The back end is not available';

export type InvokeArgs = Record<string, unknown>;
export type UnlistenFn = () => void;

/**
 * Sends one command; the promise holds its JSON answer or is rejected with its error value.
 * `bytes` go beside the arguments, as the command's argument of bytes.
 */
export function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}, bytes?: Uint8Array): Promise<T> {
  const t = channel();
  if (!t) return Promise.reject(new Error(NO_BRIDGE_ERROR));
  return t.invoke(cmd, args, bytes) as Promise<T>;
}

/** Follows one event; resolves to the function that stops following it. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  const t = channel();
  if (!t) return Promise.reject(new Error(NO_BRIDGE_ERROR));
  return Promise.resolve(t.subscribe(event, handler as (payload: unknown) => void));
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** The system file-open dialog: the chosen path, the list of paths, or null when cancelled. */
export function openDialog(options: Readonly<OpenDialogOptions>): Promise<string | string[] | null> {
  return invoke<string | string[] | null>('plugin:dialog|open', { options });
}

export function readClipboardText(): Promise<string> {
  return invoke<string>('plugin:clipboard-manager|read_text');
}

/** Opens an address in the system browser (http, https, mailto and tel only). */
export function openUrl(url: string): Promise<void> {
  return invoke<void>('plugin:opener|open_url', { url });
}

export function appVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}

/** The platform name the host put into the page ("linux", "windows", "macos"...); throws when there is none. */
export function platformName(): string {
  const given = channel()?.platform;
  if (!given) throw new Error('The platform name is not known');
  return given;
}

/** The platform name, asking the back end when the host did not put it into the page. */
export async function osPlatform(): Promise<string> {
  const given = channel()?.platform;
  if (given) return given;
  return invoke<string>('plugin:os|platform');
}

export function relaunch(): Promise<void> {
  return invoke<void>('plugin:process|restart');
}

export function destroyWindow(): Promise<void> {
  return invoke<void>('plugin:window|destroy');
}

export interface HttpRequest {
  method?: string;
  headers?: Record<string, string>;
  /** Request body as text. */
  body?: string;
}

export interface HttpResponse {
  status: number;
  statusText: string;
  url: string;
  headers: Record<string, string>;
  /** Response body, Base64. */
  body: string;
}

/** An HTTP request sent by the back end's client (the page itself may not reach outside hosts). */
export async function httpFetch(url: string, request: HttpRequest = {}): Promise<Response> {
  const answer = await invoke<HttpResponse>('plugin:http|fetch', {
    url,
    method: request.method ?? 'GET',
    headers: request.headers ?? {},
    body: request.body ?? null,
  });
  const bytes = Uint8Array.from(atob(answer.body ?? ''), (c) => c.charCodeAt(0));
  return new Response(bytes, { status: answer.status, statusText: answer.statusText, headers: answer.headers });
}

export const CLOSE_REQUESTED = 'window-close-requested';
export const DRAG_ENTER = 'window-drag-enter';
export const DRAG_LEAVE = 'window-drag-leave';
export const DRAG_DROP = 'window-drag-drop';

/**
 * Takes over the window's close request: the handler runs, then the window is destroyed.
 * The close is never cancelled; a failing handler still closes the window.
 */
export function onCloseRequested(handler: () => Promise<void> | void): Promise<UnlistenFn> {
  return listen(CLOSE_REQUESTED, async () => {
    try {
      await handler();
    } catch (error) {
      console.error('Close handler failed:', error);
    }
    await destroyWindow();
  });
}

export interface DragPayload {
  paths?: unknown;
}

function pathsOf(payload: unknown): string[] {
  const paths = (payload as DragPayload | null)?.paths;
  return Array.isArray(paths) ? paths.filter((p): p is string => typeof p === 'string') : [];
}

export interface FileDragHandlers {
  enter(paths: string[]): void;
  leave(): void;
  drop(paths: string[]): void;
}

/** Follows files dragged onto the window (with their paths); resolves to one remover for all three. */
export async function listenFileDrag(handlers: FileDragHandlers): Promise<UnlistenFn> {
  const removers = await Promise.all([
    listen(DRAG_ENTER, (p) => handlers.enter(pathsOf(p))),
    listen(DRAG_LEAVE, () => handlers.leave()),
    listen(DRAG_DROP, (p) => handlers.drop(pathsOf(p))),
  ]);
  return () => removers.forEach((remove) => remove());
}

/** The address under which the page loads a local file (pad images, downloaded audio). */
export function fileSrc(path: string): string {
  const t = channel();
  return t ? t.fileSrc(path) : path;
}
