/**
 * The one channel between the page and the back end.
 *
 * Wire format (JSON everywhere):
 *
 *   page → host   {"id": <int>, "cmd": "<name>", "args": {...}}   a command call
 *                 {"ready": true}                                  sent once; the host queues
 *                                                                  events until it arrives
 *   host → page   {"id": <int>, "ok": <value>}                     the call's answer (null for none)
 *                 {"id": <int>, "error": <value>}                  the call's error, as the back end gave it
 *                 {"event": "<name>", "payload": <value>}          a pushed event
 *
 * Desktop window (WebKitGTK): the page posts each message as a JSON string with
 * window.webkit.messageHandlers.tessarindo.postMessage(text). The host answers by running
 * window.__tessarindo.receive([msg, ...]) in the page, several messages per call when it
 * coalesces. The host may set window.__tessarindo = {platform: "linux"} at document start;
 * the page keeps that object and adds `receive` to it.
 *
 * Loopback harness (tests): the page address carries "#tsn-token=<token>". A call is
 * POST /__tsn/invoke with the header "X-Tsn-Token" and the body {"cmd", "args"}; the answer
 * body is {"ok": value} or {"error": value}. Events come as Server-Sent Events from
 * GET /__tsn/events?token=<token>, each message's data being {"event", "payload"}.
 *
 * Local files: asset://localhost/<percent-encoded path> in the window,
 * /__tsn/asset?path=<percent-encoded path> on the harness.
 */

export interface CallMessage {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

export type HostMessage =
  | { id: number; ok: unknown }
  | { id: number; error: unknown }
  | { event: string; payload: unknown };

export type EventHandler = (payload: unknown) => void;

export interface Transport {
  readonly kind: 'webkit' | 'harness';
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Registers a handler for an event; returns the function that removes it. */
  subscribe(event: string, handler: EventHandler): () => void;
  /** The address under which the page can load a local file. */
  fileSrc(path: string): string;
  /** The platform name the host gave the page, if any. */
  readonly platform: string | undefined;
}

interface HostGlobal {
  platform?: string;
  receive?: (messages: HostMessage[] | HostMessage) => void;
}

interface WebKitWindow {
  webkit?: { messageHandlers?: Record<string, { postMessage(message: string): void } | undefined> };
  __tessarindo?: HostGlobal;
}

export const MESSAGE_HANDLER = 'tessarindo';
const HARNESS_TOKEN_KEY = 'tsn-token';

/** Keeps the pending calls and the event handlers; shared by both transports. */
export class Dispatcher {
  private nextId = 1;
  private readonly pending = new Map<number, { resolve(v: unknown): void; reject(e: unknown): void }>();
  private readonly handlers = new Map<string, Set<EventHandler>>();

  call(send: (id: number) => void): Promise<unknown> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      try {
        send(id);
      } catch (error) {
        this.pending.delete(id);
        reject(error);
      }
    });
  }

  subscribe(event: string, handler: EventHandler): () => void {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    // A handler registered twice is two listeners, each with its own remover.
    const entry: EventHandler = (payload) => handler(payload);
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  }

  receive(messages: HostMessage[] | HostMessage): void {
    for (const message of Array.isArray(messages) ? messages : [messages]) {
      if (!message || typeof message !== 'object') continue;
      if ('event' in message && typeof message.event === 'string') {
        this.emit(message.event, message.payload);
      } else if ('id' in message && typeof message.id === 'number') {
        const call = this.pending.get(message.id);
        if (!call) continue;
        this.pending.delete(message.id);
        if ('error' in message) call.reject(message.error);
        else call.resolve('ok' in message ? message.ok : null);
      }
    }
  }

  emit(event: string, payload: unknown): void {
    const set = this.handlers.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(payload);
      } catch (error) {
        console.error(`Event handler for ${event} failed:`, error);
      }
    }
  }
}

class WebKitTransport implements Transport {
  readonly kind = 'webkit' as const;
  private readonly dispatcher = new Dispatcher();

  constructor(
    private readonly post: (text: string) => void,
    private readonly host: HostGlobal,
  ) {
    host.receive = (messages) => this.dispatcher.receive(messages);
    post(JSON.stringify({ ready: true }));
  }

  get platform(): string | undefined {
    return typeof this.host.platform === 'string' ? this.host.platform : undefined;
  }

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    return this.dispatcher.call((id) => this.post(JSON.stringify({ id, cmd, args } satisfies CallMessage)));
  }

  subscribe(event: string, handler: EventHandler): () => void {
    return this.dispatcher.subscribe(event, handler);
  }

  fileSrc(path: string): string {
    return `asset://localhost/${encodeURIComponent(path)}`;
  }
}

class HarnessTransport implements Transport {
  readonly kind = 'harness' as const;
  readonly platform = undefined;
  private readonly dispatcher = new Dispatcher();
  private source: EventSource | undefined;

  constructor(private readonly token: string) {
    this.source = new EventSource(`/__tsn/events?token=${encodeURIComponent(token)}`);
    this.source.onmessage = (message) => {
      try {
        this.dispatcher.receive(JSON.parse(message.data as string) as HostMessage);
      } catch (error) {
        console.error('Could not read a harness event:', error);
      }
    };
  }

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const response = await fetch('/__tsn/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Tsn-Token': this.token },
      body: JSON.stringify({ cmd, args }),
    });
    const body = (await response.json()) as { ok?: unknown; error?: unknown };
    if ('error' in body) throw body.error;
    return body.ok ?? null;
  }

  subscribe(event: string, handler: EventHandler): () => void {
    return this.dispatcher.subscribe(event, handler);
  }

  fileSrc(path: string): string {
    return `/__tsn/asset?path=${encodeURIComponent(path)}`;
  }
}

/** Finds the channel the page was given: the window's message handler, the harness, or none. */
export function detectTransport(win: Window = window): Transport | null {
  const w = win as unknown as WebKitWindow;
  const handler = w.webkit?.messageHandlers?.[MESSAGE_HANDLER];
  if (handler && typeof handler.postMessage === 'function') {
    const host = (w.__tessarindo ??= {});
    return new WebKitTransport((text) => handler.postMessage(text), host);
  }
  const token = new URLSearchParams(win.location.hash.replace(/^#/, '')).get(HARNESS_TOKEN_KEY);
  if (token) return new HarnessTransport(token);
  return null;
}
