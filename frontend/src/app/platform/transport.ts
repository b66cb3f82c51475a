/**
 * The one channel between the page and the back end.
 *
 * Wire format (JSON everywhere):
 *
 *   page → host   {"id": <int>, "cmd": "<name>", "args": {...}}   a command call
 *                 {"id", "cmd", "args", "bytes": <length>}         a call with bytes beside its arguments
 *                 {"ready": true}                                  sent once; the host queues
 *                                                                  events until it arrives
 *   host → page   {"id": <int>, "ok": <value>}                     the call's answer (null for none)
 *                 {"id": <int>, "error": <value>}                  the call's error, as the back end gave it
 *                 {"id": <int>, "upload": "<ticket>"}              where the call's bytes go
 *                 {"event": "<name>", "payload": <value>}          a pushed event
 *
 * Bytes (a picture) never go as a JSON array of numbers: the host checks the call, holds it and
 * hands out a ticket; the page then POSTs the bytes as the body of /__upload/<ticket> on its own
 * origin, and the call is answered as any other.
 *
 * Desktop window (WebKitGTK): the page posts each message as a JSON string with
 * window.webkit.messageHandlers.tessarindo.postMessage(text). The host answers by running
 * window.__tessarindo.receive([msg, ...]) in the page, several messages per call when it
 * coalesces. The host may set window.__tessarindo = {platform: "linux"} at document start;
 * the page keeps that object and adds `receive` to it.
 *
 * Loopback harness (tests): the page address carries "#tsn-token=<token>". A call is
 * POST /__tsn/invoke with the header "X-Tsn-Token" and the body {"cmd", "args"}; the answer
 * body is {"ok": value} or {"error": value}. A call with bytes is POST /__tsn/invoke-bytes with
 * the same header, the call's {"cmd", "args"} in the query key "call" and the bytes as the body. Events come as Server-Sent Events from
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
  | { id: number; upload: string }
  | { event: string; payload: unknown };

export type EventHandler = (payload: unknown) => void;

export interface Transport {
  readonly kind: 'webkit' | 'harness';
  /** Sends one call; `bytes` go beside its arguments as the command's argument of bytes. */
  invoke(cmd: string, args: Record<string, unknown>, bytes?: Uint8Array): Promise<unknown>;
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
/** Sends a held call's bytes to where the host's ticket says; rejects when the host refuses them. */
export type Uploader = (ticket: string, bytes: Uint8Array) => Promise<void>;

export class Dispatcher {
  private nextId = 1;
  private readonly pending = new Map<
    number,
    { resolve(v: unknown): void; reject(e: unknown): void; bytes?: Uint8Array | undefined }
  >();
  private readonly handlers = new Map<string, Set<EventHandler>>();

  constructor(private readonly upload?: Uploader) {}

  call(send: (id: number) => void, bytes?: Uint8Array): Promise<unknown> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, bytes });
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
      } else if ('upload' in message && typeof message.id === 'number') {
        // Once: a second ticket for the same call finds no bytes left to send.
        const call = this.pending.get(message.id);
        const bytes = call?.bytes;
        if (!call || !bytes || !this.upload || typeof message.upload !== 'string') continue;
        call.bytes = undefined;
        const id = message.id;
        this.upload(message.upload, bytes).catch((error: unknown) => {
          if (this.pending.get(id) !== call) return;
          this.pending.delete(id);
          call.reject(error);
        });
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

/** POSTs bytes to the host's upload address on the page's own origin. */
async function uploadToHost(ticket: string, bytes: Uint8Array): Promise<void> {
  const response = await fetch(`/__upload/${encodeURIComponent(ticket)}`, {
    method: 'POST',
    body: bytes as Uint8Array<ArrayBuffer>,
  });
  if (!response.ok) throw new Error((await response.text()) || `The bytes were refused (${response.status})`);
}

class WebKitTransport implements Transport {
  readonly kind = 'webkit' as const;
  private readonly dispatcher: Dispatcher;

  constructor(
    private readonly post: (text: string) => void,
    private readonly host: HostGlobal,
    upload: Uploader = uploadToHost,
  ) {
    this.dispatcher = new Dispatcher(upload);
    host.receive = (messages) => this.dispatcher.receive(messages);
    post(JSON.stringify({ ready: true }));
  }

  get platform(): string | undefined {
    return typeof this.host.platform === 'string' ? this.host.platform : undefined;
  }

  invoke(cmd: string, args: Record<string, unknown>, bytes?: Uint8Array): Promise<unknown> {
    return this.dispatcher.call((id) => {
      const message: CallMessage & { bytes?: number } = { id, cmd, args };
      if (bytes) message.bytes = bytes.length;
      this.post(JSON.stringify(message));
    }, bytes);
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

  async invoke(cmd: string, args: Record<string, unknown>, bytes?: Uint8Array): Promise<unknown> {
    const response = bytes
      ? await fetch(`/__tsn/invoke-bytes?call=${encodeURIComponent(JSON.stringify({ cmd, args }))}`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/octet-stream', 'X-Tsn-Token': this.token },
          body: bytes as Uint8Array<ArrayBuffer>,
        })
      : await fetch('/__tsn/invoke', {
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
export function detectTransport(win: Window = window, upload?: Uploader): Transport | null {
  const w = win as unknown as WebKitWindow;
  const handler = w.webkit?.messageHandlers?.[MESSAGE_HANDLER];
  if (handler && typeof handler.postMessage === 'function') {
    const host = (w.__tessarindo ??= {});
    return new WebKitTransport((text) => handler.postMessage(text), host, upload);
  }
  const token = new URLSearchParams(win.location.hash.replace(/^#/, '')).get(HARNESS_TOKEN_KEY);
  if (token) return new HarnessTransport(token);
  return null;
}
