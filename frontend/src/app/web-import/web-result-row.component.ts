import { ChangeDetectionStrategy, Component, computed, input, output } from '@angular/core';
import { VIDEO_IMAGE_HOST, formatWebDuration, type WebResult } from './web-import-logic';

const SOURCE_LABELS = { youtube: 'YouTube', freesound: 'Freesound', myinstants: 'MyInstants' } as const;
const SOURCE_ICONS = { youtube: '▶', freesound: 'FS', myinstants: 'MI' } as const;

/** Whether a thumbnail address may be shown: the video site's image host over https, or an inline SVG. */
export function safeThumbnail(url: string | null): string | null {
  if (!url) return null;
  if (url.startsWith('data:image/svg+xml,')) return url;
  try {
    const u = new URL(url);
    return u.protocol === 'https:' && u.hostname === VIDEO_IMAGE_HOST ? url : null;
  } catch {
    return null;
  }
}

export function resultMeta(r: WebResult): string {
  const parts: string[] = [SOURCE_LABELS[r.source]];
  if (r.duration !== null && r.duration !== undefined) parts.push(formatWebDuration(r.duration));
  if (r.source === 'myinstants') parts.push('License unknown');
  else if (r.source !== 'youtube' && r.license) parts.push(r.license.name || 'License unknown');
  return parts.join(' · ');
}

/** One row of the web import results. */
@Component({
  selector: 'app-web-result-row',
  changeDetection: ChangeDetectionStrategy.OnPush,
  host: {
    role: 'option',
    '[id]': 'optionId()',
    '[attr.aria-selected]': 'active()',
    '[attr.aria-busy]': 'previewLoading()',
    '[class.is-active]': 'active()',
    '(mousedown)': '$event.preventDefault()',
    '(click)': 'select.emit()',
    '(dblclick)': 'add.emit()',
    '(pointerenter)': 'hover.emit()',
  },
  styles: `
    :host { display: flex; align-items: center; gap: 0.6rem; padding: 0.35rem 0.5rem; border-radius: 0.5rem; cursor: pointer; }
    :host(.is-active) { background: var(--tsn-surface-hover); }
    .thumb { width: 64px; height: 36px; border-radius: 0.3rem; object-fit: cover; flex: none; display: grid; place-items: center; background: var(--tsn-chip); font-size: 0.75rem; }
    .text { flex: 1; min-width: 0; }
    .title { overflow: hidden; text-overflow: ellipsis; white-space: nowrap; font-size: 0.85rem; }
    .meta { font-size: 0.72rem; color: var(--tsn-text-muted); }
    button { background: var(--tsn-chip); border: 1px solid var(--tsn-hairline); color: inherit; border-radius: 0.4rem; width: 1.8rem; height: 1.8rem; cursor: pointer; }
    .spinner { display: inline-block; width: 0.8rem; height: 0.8rem; border: 2px solid var(--tsn-text-muted); border-top-color: transparent; border-radius: 50%; animation: tsn-spin 0.9s linear infinite; }
    @keyframes tsn-spin { to { transform: rotate(1turn); } }
  `,
  template: `
    @if (thumbnail(); as src) {
      <img class="thumb" alt="" [src]="src" />
    } @else {
      <span class="thumb" aria-hidden="true">{{ icon() }}</span>
    }
    <span class="text">
      <div class="title">{{ result().title }}</div>
      <div class="meta">{{ meta() }}</div>
    </span>
    <button
      type="button"
      tabindex="-1"
      [attr.aria-label]="'Preview ' + result().title"
      [attr.aria-pressed]="previewing()"
      (click)="$event.stopPropagation(); preview.emit()"
    >
      @if (previewLoading()) { <span class="spinner"></span> } @else { {{ previewing() ? '■' : '▶' }} }
    </button>
    <button type="button" tabindex="-1" [attr.aria-label]="'Import ' + result().title" (click)="$event.stopPropagation(); add.emit()">+</button>
  `,
})
export class WebResultRowComponent {
  readonly result = input.required<WebResult>();
  readonly optionId = input.required<string>();
  readonly active = input(false);
  readonly previewing = input(false);
  readonly previewLoading = input(false);
  readonly select = output<void>();
  readonly hover = output<void>();
  readonly preview = output<void>();
  readonly add = output<void>();
  readonly thumbnail = computed(() => safeThumbnail(this.result().thumbnailUrl));
  readonly icon = computed(() => SOURCE_ICONS[this.result().source]);
  readonly meta = computed(() => resultMeta(this.result()));
}
