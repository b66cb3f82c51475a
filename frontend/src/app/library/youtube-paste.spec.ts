import { describe, expect, it } from 'vitest';
import { linkLabel, pastedLink } from './youtube-paste.service';

const canonical = (t: string) => (t.includes('youtu') ? 'https://www.youtube.com/watch?v=abcdefghijk' : null);

describe('pasted links', () => {
  it.each([
    ['https://youtu.be/abcdefghijk', 'https://www.youtube.com/watch?v=abcdefghijk'],
    ['  https://example.com/horn.mp3 ', 'https://example.com/horn.mp3'],
    ['HTTP://example.com/a', 'HTTP://example.com/a'],
    ['example.com/sounds/a', 'example.com/sounds/a'],
    ['air horn', null],
    ['file:///home/me/a.mp3', null],
    ['-https://example.com', null],
    ['ftp://example.com/a', null],
    ['', null],
  ])('%j imports %j', (text, link) => expect(pastedLink(text, canonical)).toBe(link));

  it.each([
    ['https://www.example.com/a', false, 'example.com'],
    ['sounds.example.org/x', false, 'sounds.example.org'],
    ['https://youtu.be/x', true, 'YouTube'],
    ['http://[bad', false, 'Link'],
  ])('%s is labelled %s', (link, video, label) => expect(linkLabel(link, video)).toBe(label));
});
