import { ChangeDetectionStrategy, Component, input } from '@angular/core';

/** The pad name with its highlighted runs, as every skin shows it. */
@Component({
  selector: 'app-skin-name',
  changeDetection: ChangeDetectionStrategy.OnPush,
  host: { 'data-testid': 'pad-name' },
  template: `@for (s of segments(); track $index) {@if (s.highlighted) {<span class="text-accent">{{ s.text }}</span>} @else {{{ s.text }}}}`,
  styles: `.text-accent { color: var(--tsn-highlight-text, var(--tsn-accent-2)); font-weight: 700; }`,
})
export class SkinNameComponent {
  readonly segments = input.required<{ text: string; highlighted: boolean }[]>();
}
