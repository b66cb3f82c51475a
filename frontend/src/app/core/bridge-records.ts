import {
  noiseModeFrom,
  sanitiseDucking,
  sanitiseEnhancement,
  type NoiseMode,
  type VoiceEnhancement,
  type VoiceProcessing,
} from './records';

/** The page's camelCase forms of the back end's records, and the mappings both ways. */

export interface AudioDevice {
  id: string;
  name: string;
  deviceType: string;
  isDefault: boolean;
  isVirtual: boolean;
}

export interface AudioSettings {
  inputDeviceId: string | null;
  outputDeviceId: string | null;
  previewDeviceId: string | null;
  masterVolume: number;
  sampleRate: number;
  bufferSize: number;
  micMonitoring: boolean;
  globalHotkeysEnabled: boolean;
  micVolume: number;
  soundboardVolume: number;
  monitoringVolume: number;
  noiseSuppression: NoiseMode;
  voiceGateEnabled: boolean;
  echoCancellation: boolean;
  lowCut: boolean;
  voiceEnhancement: VoiceEnhancement;
  duckingDb: number;
}

export interface Settings {
  audio: AudioSettings;
  startMinimized: boolean;
  autoStartMixing: boolean;
}

export interface MixerChannel {
  id: string;
  name: string;
  channelType: string;
  volume: number;
  muted: boolean;
  solo: boolean;
}

export interface MixerConfig {
  masterVolume: number;
  channels: MixerChannel[];
  sampleRate: number;
  bufferSize: number;
}

export interface StreamStatus {
  device: string | null;
  state: string;
  error: string | null;
}

export interface EngineStatus {
  revision: number;
  running: boolean;
  input: StreamStatus;
  output: StreamStatus;
  monitoring: StreamStatus;
}

export interface LoadedSoundFile {
  id: string;
  name: string;
  path: string;
  duration: number;
  sampleRate: number;
  channels: number;
}

export interface ImportedSound {
  hash: string;
  name: string;
  path: string;
  duration: number;
  /** The file's own duration, given when the decode came out far shorter. */
  statedDuration?: number;
}

/** A pad sound the engine is playing: its id, the generation it was played with, how far it is. */
export interface PlayingSound {
  id: string;
  generation: number;
  elapsedMs: number;
}

export type BatchItem<T> = { ok: T; err?: undefined } | { ok?: undefined; err: string };

type Raw = Record<string, unknown>;
const obj = (v: unknown): Raw => (v && typeof v === 'object' ? (v as Raw) : {});
const bool = (v: unknown, fallback: boolean) => (typeof v === 'boolean' ? v : fallback);
const num = (v: unknown, fallback: number) => (typeof v === 'number' ? v : fallback);
const nullableText = (v: unknown) => (typeof v === 'string' ? v : null);

export function toDevice(raw: unknown): AudioDevice {
  const r = obj(raw);
  return {
    id: r['id'] as string,
    name: r['name'] as string,
    deviceType: r['device_type'] as string,
    isDefault: r['is_default'] === true,
    isVirtual: r['is_virtual'] === true,
  };
}

export function toAudioSettings(raw: unknown): AudioSettings {
  const a = obj(raw);
  return {
    inputDeviceId: nullableText(a['input_device_id']),
    outputDeviceId: nullableText(a['output_device_id']),
    previewDeviceId: nullableText(a['preview_device_id']),
    masterVolume: a['master_volume'] as number,
    sampleRate: a['sample_rate'] as number,
    bufferSize: a['buffer_size'] as number,
    micMonitoring: bool(a['mic_monitoring'], false),
    globalHotkeysEnabled: bool(a['global_hotkeys_enabled'], true),
    micVolume: num(a['mic_volume'], 1),
    soundboardVolume: num(a['soundboard_volume'], 1),
    monitoringVolume: num(a['monitoring_volume'], 1),
    noiseSuppression: noiseModeFrom(a['noise_suppression_enabled'], a['noise_suppression']),
    voiceGateEnabled: bool(a['voice_gate_enabled'], false),
    echoCancellation: bool(a['echo_cancellation'], false),
    lowCut: bool(a['low_cut'], false),
    voiceEnhancement: sanitiseEnhancement(a['voice_enhancement']),
    duckingDb: sanitiseDucking(a['ducking_db']),
  };
}

export function toSettings(raw: unknown): Settings {
  const r = obj(raw);
  return {
    audio: toAudioSettings(r['audio']),
    startMinimized: r['start_minimized'] === true,
    autoStartMixing: r['auto_start_mixing'] === true,
  };
}

export function fromSettings(s: Settings): Raw {
  const a = s.audio;
  return {
    audio: {
      input_device_id: a.inputDeviceId,
      output_device_id: a.outputDeviceId,
      preview_device_id: a.previewDeviceId,
      master_volume: a.masterVolume,
      sample_rate: a.sampleRate,
      buffer_size: a.bufferSize,
      mic_monitoring: a.micMonitoring,
      global_hotkeys_enabled: a.globalHotkeysEnabled,
      mic_volume: a.micVolume,
      soundboard_volume: a.soundboardVolume,
      monitoring_volume: a.monitoringVolume,
      noise_suppression_enabled: a.noiseSuppression !== 'off',
      noise_suppression: a.noiseSuppression,
      voice_gate_enabled: a.voiceGateEnabled,
      echo_cancellation: a.echoCancellation,
      low_cut: a.lowCut,
      voice_enhancement: a.voiceEnhancement,
      ducking_db: a.duckingDb,
    },
    start_minimized: s.startMinimized,
    auto_start_mixing: s.autoStartMixing,
  };
}

export function toMixerConfig(raw: unknown): MixerConfig {
  const r = obj(raw);
  const channels = Array.isArray(r['channels']) ? r['channels'] : [];
  return {
    masterVolume: r['master_volume'] as number,
    channels: channels.map((c) => {
      const ch = obj(c);
      return {
        id: ch['id'] as string,
        name: ch['name'] as string,
        channelType: ch['channel_type'] as string,
        volume: ch['volume'] as number,
        muted: ch['muted'] === true,
        solo: ch['solo'] === true,
      };
    }),
    sampleRate: r['sample_rate'] as number,
    bufferSize: r['buffer_size'] as number,
  };
}

export function toLoadedSoundFile(raw: unknown): LoadedSoundFile {
  const r = obj(raw);
  return {
    id: r['id'] as string,
    name: r['name'] as string,
    path: r['path'] as string,
    duration: r['duration'] as number,
    sampleRate: r['sample_rate'] as number,
    channels: r['channels'] as number,
  };
}

export function toVoiceProcessing(raw: unknown): VoiceProcessing {
  const r = obj(raw);
  return {
    echoCancellation: bool(r['echo_cancellation'], false),
    lowCut: bool(r['low_cut'], false),
    voiceEnhancement: sanitiseEnhancement(r['voice_enhancement']),
    duckingDb: sanitiseDucking(r['ducking_db']),
  };
}

export function fromVoiceProcessing(p: VoiceProcessing): Raw {
  return {
    echo_cancellation: p.echoCancellation,
    low_cut: p.lowCut,
    voice_enhancement: p.voiceEnhancement,
    ducking_db: p.duckingDb,
  };
}

/** Text of a rejected command: an error's message, else the value itself. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  try {
    return typeof error === 'object' ? JSON.stringify(error) : String(error);
  } catch {
    return String(error);
  }
}
