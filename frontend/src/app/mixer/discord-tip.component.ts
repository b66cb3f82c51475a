import { ChangeDetectionStrategy, Component } from '@angular/core';

/** Suggested voice-chat settings for users of Discord. */
@Component({
  selector: 'app-discord-tip',
  changeDetection: ChangeDetectionStrategy.OnPush,
  styles: `
    :host { display: block; font-size: 0.8rem; color: var(--tsn-text-muted); }
    ul { margin: 0.4rem 0; padding-left: 1.1rem; }
  `,
  template: `
    <p>
      In Discord, open User Settings, then Voice &amp; Video, and pick Tessarindo's virtual microphone as the Input Device
      (CABLE Output on Windows and Linux, BlackHole on macOS). We suggest:
    </p>
    <ul>
      <li><b>Noise Suppression: None.</b> Krisp is widely reported to cut soundboard sounds and music, and Tessarindo can already clean your voice.</li>
      <li><b>Automatic Gain Control: off,</b> so that the level of your sounds does not pump.</li>
      <li><b>Echo Cancellation: off,</b> if you use headphones.</li>
      <li>
        <b>Input Sensitivity:</b> set it by hand rather than automatically, so that a sound played while you are silent is not cut.
        Or use Push to Talk, knowing that sounds then only go through while you hold the key.
      </li>
    </ul>
    <p>Discord's settings and their effect may differ between versions.</p>
  `,
})
export class DiscordTipComponent {}
