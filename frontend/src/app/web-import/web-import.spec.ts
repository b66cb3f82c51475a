import { TestBed } from '@angular/core/testing';
import { describe, expect, it, vi } from 'vitest';
import { FakeBackend, libraryProviders } from '../library/fake-backend';
import { SoundboardService } from '../library/soundboard.service';
import { SelectionPlayer, type PlayableAudio } from './audio-trimmer.component';
import {
  clampTrimEnd,
  clampTrimStart,
  classifyImportInput,
  formatWebDuration,
  interleaveResults,
  pastedLinkOrigin,
  resultOrigin,
  selectionText,
  videoId,
  webImportErrorText,
  type WebResult,
} from './web-import-logic';
import { DownloadToolsService, WebImportService } from './web-import.services';

describe('video links', () => {
  it.each([
    ['https://www.youtube.com/watch?v=dQw4w9WgXcQ', 'dQw4w9WgXcQ'],
    ['youtube.com/watch?feature=x&v=dQw4w9WgXcQ&t=3', 'dQw4w9WgXcQ'],
    ['https://m.youtube.com/shorts/dQw4w9WgXcQ', 'dQw4w9WgXcQ'],
    ['https://youtu.be/dQw4w9WgXcQ?si=1', 'dQw4w9WgXcQ'],
    ['https://www.youtube.com/embed/dQw4w9WgXcQ', 'dQw4w9WgXcQ'],
    ['https://www.YouTube.com/watch?v=dQw4w9WgXcQ', null],
    ['https://youtu.be/short', null],
    ['https://www.youtube.com/watch?v=dQw4w9WgXcQ and more', null],
    ['https://vimeo.com/123', null],
  ])('%s gives %j', (text, id) => {
    expect(videoId(text)).toBe(id);
  });
});

describe('import inputs and results', () => {
  it.each([
    ['  ', { kind: 'empty' }],
    ['example.com/a.mp3', { kind: 'link', url: 'example.com/a.mp3' }],
    ['example.com', { kind: 'query', query: 'example.com' }],
    ['air horn', { kind: 'query', query: 'air horn' }],
    ['ftp://x', { kind: 'link', url: 'ftp://x' }],
  ])('%j is %j', (text, kind) => {
    expect(classifyImportInput(text)).toEqual(kind);
  });

  it('merges the three sources round-robin', () => {
    const r = (key: string) => ({ key }) as WebResult;
    const merged = interleaveResults({ youtube: [r('y1'), r('y2'), r('y3')], freesound: [r('f1')], myinstants: [r('m1'), r('m2')] });
    expect(merged.map((x) => x.key)).toEqual(['y1', 'f1', 'm1', 'y2', 'm2', 'y3']);
  });

  it.each([
    [0.04, '0.1s'],
    [0, '0:00'],
    [65, '1:05'],
    [3605, '1:00:05'],
    [null, '—'],
    [-1, '—'],
  ])('duration %j reads %s', (seconds, text) => {
    expect(formatWebDuration(seconds)).toBe(text);
  });

  it.each([
    ['rate_limited', 'Too many searches. Try again in a minute.'],
    [new Error('Download failed: 403'), 'Download failed: 403'],
    [{}, 'Something went wrong.'],
  ])('error %j reads %s', (error, text) => {
    expect(webImportErrorText(error)).toBe(text);
  });

  it.each([
    [
      { source: 'youtube', videoId: 'dQw4w9WgXcQ', pageUrl: 'https://youtu.be/x', title: 'Clip', author: '' },
      { provider: 'youtube', url: 'https://www.youtube.com/watch?v=dQw4w9WgXcQ', title: 'Clip' },
    ],
    [
      { source: 'freesound', pageUrl: 'https://fs/1', title: 'Horn', author: 'ann', attribution: 'Horn by ann', license: { code: 'cc-by', name: 'CC BY', url: 'u' } },
      { provider: 'freesound', url: 'https://fs/1', title: 'Horn', author: 'ann', attribution: 'Horn by ann', license: { code: 'cc-by', name: 'CC BY', url: 'u' } },
    ],
    [
      { source: 'myinstants', pageUrl: 'https://mi/1', title: 'Bruh', author: 'x' },
      { provider: 'myinstants', url: 'https://mi/1', title: 'Bruh', license: { code: 'unknown', name: 'License unknown', url: null } },
    ],
  ])('result %# keeps its source, licence and author', (result, origin) => {
    expect(resultOrigin(result as WebResult)).toEqual(origin);
  });

  it('a pasted link keeps its address without query and fragment', () => {
    expect(pastedLinkOrigin('example.com/a.mp3?token=1#x', { title: 'A' })).toEqual({
      provider: 'web',
      url: 'https://example.com/a.mp3',
      title: 'A',
    });
    expect(pastedLinkOrigin('https://youtu.be/dQw4w9WgXcQ', { title: '' })).toEqual({
      provider: 'youtube',
      url: 'https://www.youtube.com/watch?v=dQw4w9WgXcQ',
    });
  });
});

describe('WebImportService', () => {
  function setup() {
    const fake = new FakeBackend();
    fake.answers['youtube_trim_and_import'] = (a) => ({ hash: 'h1', name: 'Clip', path: `/s/${a['tempPath']}`, duration: 3 });
    TestBed.configureTestingModule({ providers: libraryProviders(fake) });
    vi.spyOn(console, 'log').mockImplementation(() => undefined);
    return { fake, imports: TestBed.inject(WebImportService), library: TestBed.inject(SoundboardService) };
  }
  const audio = (duration: number) => ({ temp_path: 't.mp3', title: 'Clip', duration, source_key: 'k', video_id: null });

  it('imports 300 s at once and asks for a trim beyond', async () => {
    const { imports, library } = setup();
    await library.ready();
    expect((await imports.importAudio(audio(300.1))).kind).toBe('trim');
    expect(await imports.importAudio(audio(300))).toEqual({ kind: 'added', id: 'h1', title: 'Clip' });
    expect(await imports.importAudio(audio(3))).toEqual({ kind: 'duplicate' });
  });

  it('hands each video to the prefetch once until a cancel, and none once searching is refused', async () => {
    const { fake, imports } = setup();
    const video = (id: string) => ({ key: `youtube:${id}`, source: 'youtube', videoId: id }) as WebResult;
    const sound = { key: 'fs1', source: 'freesound' } as WebResult;
    imports.prefetch([video('aaaaaaaaaaa'), sound, video('bbbbbbbbbbb')]);
    imports.prefetch([video('aaaaaaaaaaa')]);
    imports.cancelPrefetch();
    imports.cancelPrefetch();
    imports.prefetch([video('aaaaaaaaaaa')]);
    imports.setSearchAllowed(false);
    imports.prefetch([video('ccccccccccc')]);
    await Promise.resolve();
    expect(fake.named('web_preview_prefetch').map((a) => a['videoIds'])).toEqual([['aaaaaaaaaaa', 'bbbbbbbbbbb'], ['aaaaaaaaaaa']]);
    expect(fake.named('web_preview_prefetch_cancel')).toHaveLength(1);
  });

  it('a quick preview shows no spinner and ends only on its own stop event', async () => {
    const { fake, imports } = setup();
    fake.answers['web_preview_fetch'] = () => '/tmp/previews/fs1.mp3';
    const row = { key: 'fs1', source: 'freesound', previewUrl: 'https://fs/p.mp3' } as WebResult;
    await imports.togglePreview(row);
    expect(fake.named('preview_sound').at(-1)).toMatchObject({ path: '/tmp/previews/fs1.mp3', padId: 'web-preview:fs1' });
    await new Promise((r) => setTimeout(r, 250));
    expect([imports.previewingKey(), imports.previewSpinnerKey()]).toEqual(['fs1', null]);
    fake.emit('preview-stopped', 'web-preview:other');
    expect(imports.previewingKey()).toBe('fs1');
    fake.emit('preview-stopped', 'web-preview:fs1');
    expect(imports.previewingKey()).toBeNull();
  });

  it('toggling the row that is loading stops it instead of starting it again', async () => {
    const { fake, imports } = setup();
    let release!: (v: unknown) => void;
    fake.answers['web_preview_play'] = () => new Promise((r) => (release = r));
    const row = { key: 'youtube:abc', source: 'youtube', videoId: 'abcdefghijk' } as WebResult;
    const first = imports.togglePreview(row);
    await Promise.resolve();
    expect(imports.previewLoadingKey()).toBe('youtube:abc');
    await imports.togglePreview(row);
    expect(imports.previewLoadingKey()).toBeNull();
    release('stream');
    await first;
    // The late start is stopped, so nothing plays without a row showing it.
    expect(imports.previewingKey()).toBeNull();
    expect(fake.named('stop_preview').length).toBeGreaterThan(0);
  });
});

describe('trimmer', () => {
  it.each([
    ['start below 0', clampTrimStart(-3, 10), 0],
    ['start past the end', clampTrimStart(9.8, 10), 9.5],
    ['start not a number', clampTrimStart(Number.NaN, 10), 0],
    ['start of a very short end', clampTrimStart(0.2, 0.3), 0],
    ['end before the start', clampTrimEnd(1, 2, 400), 2.5],
    ['end past the duration', clampTrimEnd(500, 0, 420.04), 420],
    ['end not a number', clampTrimEnd(Number.NaN, 0, 420), 420],
    ['end in tenths', clampTrimEnd(12.345, 0, 420), 12.3],
  ])('%s', (_, got, want) => {
    expect(got).toBe(want);
  });

  it('reads the selected length as minutes, seconds and tenths', () => {
    expect(selectionText(5.34)).toBe('0:05.3');
    expect(selectionText(299.96)).toBe('5:00.0');
  });

  function fakeAudio() {
    const audio = { currentTime: 0, paused: true, plays: 0, play: () => {
      audio.paused = false;
      audio.plays++;
    }, pause: () => void (audio.paused = true) };
    return audio;
  }

  it('plays from the start and pauses once the position reaches the end, which may move', async () => {
    vi.useFakeTimers();
    try {
      const audio = fakeAudio();
      const made: string[] = [];
      const player = new SelectionPlayer((url) => {
        made.push(url);
        return audio as PlayableAudio;
      });
      let end = 4;
      await player.play('asset://a', 2, () => end);
      expect([audio.currentTime, audio.paused, player.playing()]).toEqual([2, false, true]);
      audio.currentTime = 3.9;
      vi.advanceTimersByTime(50);
      expect(player.playing()).toBe(true);
      end = 3.5;
      vi.advanceTimersByTime(50);
      expect([audio.paused, player.playing()]).toEqual([true, false]);
      // Played again, the same address reuses its player; the media's own end stops it too.
      await player.play('asset://a', 1, () => end);
      audio.paused = true;
      vi.advanceTimersByTime(50);
      expect([player.playing(), made]).toEqual([false, ['asset://a']]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('a refused play ends as paused', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const player = new SelectionPlayer(() => ({ currentTime: 0, paused: true, play: () => Promise.reject(new Error('no')), pause: () => undefined }));
    await player.play('asset://a', 0, () => 1);
    expect(player.playing()).toBe(false);
  });
});

describe('DownloadToolsService', () => {
  it.each([
    [new Error('No space left on device'), 'No space left on device'],
    [{ status: 500 }, 'Installation failed'],
  ])('an install that fails with %j keeps %j and is no longer running', async (failure, text) => {
    const fake = new FakeBackend();
    fake.answers['install_binaries'] = () => {
      fake.emit('binary-download-progress', { binary: 'yt-dlp', downloaded: 10, total: 100, done: false });
      return Promise.reject(failure);
    };
    TestBed.configureTestingModule({ providers: libraryProviders(fake) });
    const tools = TestBed.inject(DownloadToolsService);
    await expect(tools.install()).rejects.toBe(failure);
    expect([tools.error(), tools.installing(), tools.progress()?.downloaded]).toEqual([text, false, 10]);
    expect(fake.named('check_binaries_status')).toHaveLength(0);
  });
});
