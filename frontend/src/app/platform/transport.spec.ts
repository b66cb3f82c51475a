import { afterEach, describe, expect, it, vi } from 'vitest';
import { detectTransport, Dispatcher } from './transport';
import { invoke, listen, onCloseRequested, setTransport } from './platform';

function fakeWindow(hash = '') {
  const posted: unknown[] = [];
  const win = {
    webkit: { messageHandlers: { tessarindo: { postMessage: (text: string) => posted.push(JSON.parse(text)) } } },
    __tessarindo: { platform: 'linux' } as { platform: string; receive?: (m: unknown) => void },
    location: { hash },
  };
  return { win, posted, receive: (m: unknown) => win.__tessarindo.receive!(m) };
}

afterEach(() => setTransport(undefined));

describe('window transport', () => {
  it('says it is ready, sends calls and settles them from batched answers', async () => {
    const { win, posted, receive } = fakeWindow();
    const transport = detectTransport(win as unknown as Window)!;
    expect(transport.kind).toBe('webkit');
    expect(transport.platform).toBe('linux');
    expect(posted).toEqual([{ ready: true }]);
    const a = transport.invoke('get_settings', {});
    const b = transport.invoke('play_sound', { id: 's' });
    expect(posted.slice(1)).toEqual([
      { id: 1, cmd: 'get_settings', args: {} },
      { id: 2, cmd: 'play_sound', args: { id: 's' } },
    ]);
    const events: unknown[] = [];
    transport.subscribe('sound-finished', (p) => events.push(p));
    receive([{ id: 2, error: 'The output device is not available' }, { event: 'sound-finished', payload: { id: 's' } }, { id: 1, ok: { audio: {} } }]);
    await expect(a).resolves.toEqual({ audio: {} });
    await expect(b).rejects.toBe('The output device is not available');
    expect(events).toEqual([{ id: 's' }]);
    expect(transport.fileSrc('/home/u/a b.png')).toBe('asset://localhost/%2Fhome%2Fu%2Fa%20b.png');
  });

  it("sends a call's bytes once, to the ticket the host answers with, apart from its message", async () => {
    const { win, posted, receive } = fakeWindow();
    const uploads: [string, number[]][] = [];
    let refuse = false;
    const transport = detectTransport(win as unknown as Window, async (ticket, bytes) => {
      uploads.push([ticket, [...bytes]]);
      if (refuse) throw new Error('No call waits for these bytes');
    })!;
    const saved = transport.invoke('save_pad_image', { padId: 'p', extension: 'png' }, new Uint8Array([137, 80, 0, 255]));
    expect(posted[1]).toEqual({ id: 1, cmd: 'save_pad_image', args: { padId: 'p', extension: 'png' }, bytes: 4 });
    receive([{ id: 1, upload: 't1' }, { id: 1, upload: 't2' }]);
    await Promise.resolve();
    expect(uploads).toEqual([['t1', [137, 80, 0, 255]]]);
    receive({ id: 1, ok: 'p-1.png' });
    await expect(saved).resolves.toBe('p-1.png');

    refuse = true;
    const refused = transport.invoke('save_pad_image', {}, new Uint8Array([1]));
    receive({ id: 2, upload: 't3' });
    await expect(refused).rejects.toThrow('No call waits for these bytes');
  });

  it('finds no channel in an ordinary browser', () => {
    expect(detectTransport({ location: { hash: '' } } as unknown as Window)).toBeNull();
  });
});

describe('dispatcher', () => {
  it('ignores stray answers and keeps other handlers running when one throws', () => {
    const d = new Dispatcher();
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const seen: unknown[] = [];
    d.subscribe('x', () => {
      throw new Error('bad');
    });
    const remove = d.subscribe('x', (p) => seen.push(p));
    d.receive([{ id: 99, ok: 1 }, { event: 'x', payload: 1 }]);
    remove();
    d.receive({ event: 'x', payload: 2 });
    expect(seen).toEqual([1]);
    expect(error).toHaveBeenCalledTimes(2);
  });
});

describe('platform module', () => {
  it('rejects without a channel', async () => {
    setTransport(null);
    await expect(invoke('get_settings')).rejects.toThrow('The back end is not available');
    await expect(listen('x', () => undefined)).rejects.toThrow();
  });

  it('destroys the window after the close handler, even when it fails', async () => {
    const { win, posted, receive } = fakeWindow();
    setTransport(detectTransport(win as unknown as Window));
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await onCloseRequested(() => {
      throw new Error('save failed');
    });
    receive({ event: 'window-close-requested', payload: null });
    await vi.waitFor(() => expect(posted.at(-1)).toMatchObject({ cmd: 'plugin:window|destroy' }));
    expect(error).toHaveBeenCalledWith('Close handler failed:', expect.any(Error));
  });
});
