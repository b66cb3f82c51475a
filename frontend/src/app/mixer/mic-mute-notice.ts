import type { ToastService } from '../core/toast.service';
import type { AudioControlsService } from './audio-controls.service';

/** The notification after a mute toggle, from the state asked for and the state now held. */
export function micMuteNotice(asked: boolean, now: boolean): { message: string; tone?: string; duration: number; icon: string } {
  const icon = now ? '🔇' : '🎙';
  if (asked === now) return { icon, message: now ? 'Microphone muted' : 'Microphone on', duration: 2000 };
  return {
    icon,
    tone: 'error',
    duration: 4000,
    message: asked ? 'Could not mute the microphone. It is still on' : 'Could not unmute the microphone. It is still muted',
  };
}

export function showMicMuteNotice(toasts: ToastService, asked: boolean, now: boolean): void {
  toasts.show({ key: 'mic-mute', ...micMuteNotice(asked, now) });
}

/** Toggles the microphone mute and tells the user how it went. */
export async function toggleMicMuteWithNotice(audio: AudioControlsService, toasts: ToastService): Promise<void> {
  const asked = !audio.micMuted();
  await audio.toggleMicMute();
  showMicMuteNotice(toasts, asked, audio.micMuted());
}
