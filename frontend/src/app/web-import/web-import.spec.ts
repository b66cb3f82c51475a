import { TestBed } from '@angular/core/testing';
import { describe, expect, it, vi } from 'vitest';
import { FakeBackend, libraryProviders } from '../library/fake-backend';
import { SoundboardService } from '../library/soundboard.service';
import {
  classifyImportInput,
  formatWebDuration,
  interleaveResults,
  pastedLinkOrigin,
  videoId,
  webImportErrorText,
  type WebResult,
} from './web-import-logic';
import { WebImportService } from './web-import.services';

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
