import { Injectable } from '@angular/core';
import { cleanSoundName, soundDisplayName, type SoundRecord } from './sound-records';

export interface FuzzyMatch {
  score: number;
  matchedIndices: number[];
}

export type ScoredSound = SoundRecord & FuzzyMatch;

export function normaliseForSearch(text: string): string {
  return text.toLowerCase().normalize('NFD').replace(/[\u0300-\u036f]/g, '');
}

function levenshtein(a: string, b: string): number {
  let row = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i++) {
    const next = [i];
    for (let j = 1; j <= b.length; j++) {
      next[j] = Math.min(row[j]! + 1, next[j - 1]! + 1, row[j - 1]! + (a[i - 1] === b[j - 1] ? 0 : 1));
    }
    row = next;
  }
  return row[b.length]!;
}

/** Matches an already normalised query against already normalised text. */
function matchNormalised(query: string, text: string): FuzzyMatch | null {
  if (!query) return null;
  const at = text.indexOf(query);
  if (at >= 0) return { score: 100, matchedIndices: Array.from({ length: query.length }, (_, i) => at + i) };

  const taken: number[] = [];
  let from = 0;
  for (const ch of query) {
    const i = text.indexOf(ch, from);
    if (i < 0) break;
    taken.push(i);
    from = i + 1;
  }
  if (taken.length === query.length) {
    const span = taken[taken.length - 1]! - taken[0]! + 1;
    return { score: Math.min(90, Math.round(60 + 30 * (query.length / span))), matchedIndices: taken };
  }

  if (query.length >= 3 && text.length <= 50) {
    const allowed = Math.min(3, Math.floor(query.length / 3) + 1);
    if (Math.abs(text.length - query.length) <= allowed) {
      const distance = levenshtein(query, text);
      if (distance <= allowed) return { score: Math.max(10, 50 - 15 * distance), matchedIndices: [] };
    }
  }
  return null;
}

/**
 * Name search of sounds. A pad with a name of its own also shows its cleaned file name, and is
 * found by either; a match in the file name only marks no letters of the name shown first.
 */
@Injectable({ providedIn: 'root' })
export class FuzzySearchService {
  match(query: string, text: string): FuzzyMatch | null {
    return matchNormalised(normaliseForSearch(query), normaliseForSearch(text));
  }

  search(query: string, sounds: readonly SoundRecord[]): ScoredSound[] {
    const q = normaliseForSearch(query);
    if (!q) return [];
    const found: ScoredSound[] = [];
    for (const sound of sounds) {
      const m = matchNormalised(q, normaliseForSearch(soundDisplayName(sound)));
      if (m) {
        found.push({ ...sound, ...m });
        continue;
      }
      if (!sound.customName) continue;
      const file = matchNormalised(q, normaliseForSearch(cleanSoundName(sound.name ?? '')));
      if (file) found.push({ ...sound, score: file.score, matchedIndices: [] });
    }
    // Array sort is stable: equal scores keep their input order.
    return found.sort((a, b) => b.score - a.score);
  }
}
