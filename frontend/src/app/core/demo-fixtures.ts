import { fnv1a, VOICE_PROCESSING_DEFAULTS, type LicenseRecord, type VoiceProcessing, type WebResult } from './records';
import type { AudioDevice, EngineStatus, LoadedSoundFile, MixerConfig, Settings, ImportedSound } from './bridge-records';

/** Fixed answers and simulations that stand in for the back end in demo mode. */

export const DEMO_INPUTS: readonly AudioDevice[] = [
  { id: 'mic-1', name: 'Blue Yeti X', deviceType: 'input', isDefault: true, isVirtual: false },
  { id: 'mic-2', name: 'MacBook Pro Microphone', deviceType: 'input', isDefault: false, isVirtual: false },
];
export const DEMO_VIRTUAL_OUTPUTS: readonly AudioDevice[] = [
  { id: 'out-1', name: 'VB-Cable', deviceType: 'output', isDefault: false, isVirtual: true },
  { id: 'out-2', name: 'BlackHole 2ch', deviceType: 'output', isDefault: false, isVirtual: true },
];
export const DEMO_PHYSICAL_OUTPUTS: readonly AudioDevice[] = [
  { id: 'preview-1', name: 'MacBook Pro Speakers', deviceType: 'output', isDefault: true, isVirtual: false },
  { id: 'preview-2', name: 'AirPods Pro', deviceType: 'output', isDefault: false, isVirtual: false },
];

export function demoSettings(): Settings {
  return {
    audio: {
      inputDeviceId: 'mic-1',
      outputDeviceId: 'out-1',
      previewDeviceId: 'preview-1',
      masterVolume: 0.8,
      sampleRate: 48000,
      bufferSize: 1024,
      micMonitoring: false,
      globalHotkeysEnabled: true,
      micVolume: 1,
      soundboardVolume: 1,
      monitoringVolume: 1,
      noiseSuppression: 'standard',
      voiceGateEnabled: false,
      echoCancellation: false,
      lowCut: false,
      voiceEnhancement: 'off',
      duckingDb: 0,
    },
    startMinimized: false,
    autoStartMixing: true,
  };
}

export function demoMixerConfig(): MixerConfig {
  return {
    masterVolume: 0.8,
    channels: [{ id: 'mic', name: 'Microphone', channelType: 'Microphone', volume: 1, muted: false, solo: false }],
    sampleRate: 48000,
    bufferSize: 1024,
  };
}

export function demoEngineStatus(running: boolean): EngineStatus {
  const stream = () => ({ device: null, state: running ? 'active' : 'inactive', error: null });
  return { revision: 0, running, input: stream(), output: stream(), monitoring: stream() };
}

export function demoVoiceProcessing(): VoiceProcessing {
  return { ...VOICE_PROCESSING_DEFAULTS };
}

export const DEMO_PAD_COLORS: readonly string[] = [
  '#e74c3c', '#e67e22', '#f1c40f', '#2ecc71', '#1abc9c', '#3498db',
  '#9b59b6', '#e91e63', '#00bcd4', '#8bc34a', '#ff5722', '#795548',
];

const DEMO_SOUNDS: readonly [string, string, string, number, string, number][] = [
  ['s1', 'Air Horn', '/sounds/airhorn.mp3', 1.5, '1', 1],
  ['s2', 'Sad Trombone', '/sounds/sad-trombone.mp3', 3.2, '2', 0.8],
  ['s3', 'Applause', '/sounds/applause.mp3', 5, '3', 1],
  ['s4', 'Drum Roll', '/sounds/drumroll.mp3', 4, '4', 0.9],
  ['s5', 'MLG Horn', '/sounds/mlg.mp3', 2, '5', 1],
  ['s6', 'Bruh', '/sounds/bruh.mp3', 0.8, '6', 0.7],
  ['s7', 'Ba Dum Tss', '/sounds/badumtss.mp3', 1.2, '7', 1],
  ['s8', 'Victory', '/sounds/victory.mp3', 3.5, '8', 1],
  ['s9', 'Fail', '/sounds/fail.mp3', 2.5, '9', 0.8],
  ['s10', 'Laugh Track', '/sounds/laugh.mp3', 4.5, '0', 1],
  ['s11', 'Suspense', '/sounds/suspense.mp3', 6, '-', 0.9],
  ['s12', 'Ding', '/sounds/ding.mp3', 0.5, '=', 1],
];

export interface DemoPad {
  id: string;
  color: string;
  speed: number;
  hotkey: string;
  volume: number;
  sound: { id: string; name: string; path: string; duration: number; sampleRate: number; channels: number };
}

/** Twelve pads in the older stored pad-list form. */
export function demoSoundboard(): DemoPad[] {
  return DEMO_SOUNDS.map(([id, name, path, duration, hotkey, volume], i) => ({
    id: `pad-${i}`,
    color: DEMO_PAD_COLORS[i]!,
    speed: 1,
    hotkey,
    volume,
    sound: { id, name, path, duration, sampleRate: 48000, channels: 2 },
  }));
}

export function demoFolders(now = Date.now()): { id: string; name: string; createdAt: number }[] {
  return [{ id: 'all', name: 'Tous', createdAt: now }];
}

const CC = 'https://creativecommons.org';
export const DEMO_LICENSES: Readonly<Record<'ccBy' | 'cc0' | 'unknown', LicenseRecord>> = {
  ccBy: { code: 'CC BY 4.0', name: 'CC BY 4.0', url: `${CC}/licenses/by/4.0/` },
  cc0: { code: 'CC0', name: 'CC0 1.0', url: `${CC}/publicdomain/zero/1.0/` },
  unknown: { code: 'unknown', name: 'License unknown', url: null },
};

export const DEMO_LONG_VIDEO_ID = 'demoLongVid';
export const DEMO_LONG_DURATION = 420;
export const DEMO_DOWNLOAD_DURATION = 4;

function baseName(path: string): string {
  const last = path.split('/').pop() ?? '';
  const dot = last.lastIndexOf('.');
  return dot > 0 ? last.slice(0, dot) : dot === 0 ? '' : last;
}

export function demoSoundFile(path: string, now = Date.now()): LoadedSoundFile {
  return { id: `demo-${now}`, name: baseName(path) || 'Sound', path, duration: 2.5, sampleRate: 48000, channels: 2 };
}

export function randomBase36(): string {
  return Math.random().toString(36).slice(2, 12) || '0';
}

export function demoImportedSound(path: string): ImportedSound {
  return { hash: `demo_${randomBase36()}`, name: baseName(path) || 'demo', path, duration: 5 };
}

// ---- simulations

export interface LevelRecord {
  inputRms: number;
  inputPeak: number;
  outputRms: number;
  outputPeak: number;
  monitoringRms: number;
  soundsRms: number;
  soundsPeak: number;
  duckingDb: number;
  soundsSpectrum?: number[];
}

const levelClamp = (x: number) => Math.min(0.35, Math.max(0, x));

export function simulatedLevels(t: number): LevelRecord {
  const speaking = Math.floor(t / 2000) % 2 === 0;
  const voice = speaking ? levelClamp(0.18 * (Math.abs(Math.sin(t / 90)) * 0.6 + 0.4)) : 0.002;
  const e = 0.25 * Math.max(0, Math.sin((2 * Math.PI * t) / 7000));
  const ducked = speaking && e > 0.02;
  const s = levelClamp(e * (ducked ? 10 ** (-12 / 20) : 1));
  const o = levelClamp(voice + s);
  return {
    inputRms: voice,
    inputPeak: levelClamp(voice * 1.3),
    outputRms: o,
    outputPeak: levelClamp(o * 1.3),
    monitoringRms: s,
    soundsRms: s,
    soundsPeak: levelClamp(s * 1.3),
    duckingDb: ducked ? 12 : 0,
  };
}

export function simulatedSpectrum(level: number, t: number): number[] {
  if (!(level > 0)) return new Array<number>(14).fill(0);
  const r = Math.min(1, Math.max(0, (20 * Math.log10(level) + 60) / 60));
  return Array.from({ length: 14 }, (_, n) => {
    const v = Math.round(
      255 * r * (1 - (n / 13) * 0.65) * (0.8 + 0.2 * Math.sin(t / 260 + 1.7 * n) * Math.sin(t / 610 + 0.6 * n)),
    );
    return Math.min(255, Math.max(0, v));
  });
}

export function demoWaveformBytes(path: string, buckets: number): Uint8Array {
  const n = Math.max(0, Math.floor(Number.isFinite(buckets) ? buckets : 0));
  if (n === 0) return new Uint8Array(0);
  let x = fnv1a(path) || 1;
  const random = () => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return x / 2 ** 32;
  };
  const hitCount = 2 + Math.floor(3 * random());
  const hits = Array.from({ length: hitCount }, () => ({ place: 0.8 * random(), level: 0.4 + 0.6 * random(), decay: 4 + 12 * random() }));
  const values = Array.from({ length: n }, (_, c) => {
    const m = c / n;
    let value = 0.03 + 0.04 * random();
    for (const hit of hits) if (hit.place <= m) value += hit.level * Math.exp(-(m - hit.place) * hit.decay);
    return value;
  });
  const largest = Math.max(...values);
  return Uint8Array.from(values, (v) => Math.round((v / largest) * 255));
}

export function demoThumbnail(a: string, b: string): string {
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="320" height="180" viewBox="0 0 320 180">` +
    `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">` +
    `<stop offset="0" stop-color="${a}"/><stop offset="1" stop-color="${b}"/></linearGradient></defs>` +
    `<rect width="320" height="180" fill="url(#g)"/></svg>`;
  return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}

const VIDEO_SITE = 'https://www.youtube.com';
const FREESOUND_SITE = 'https://freesound.org';
const FREESOUND_PREVIEWS = 'https://cdn.freesound.org';
const MYINSTANTS_SITE = 'https://www.myinstants.com';

export function demoWebResults(query: string): WebResult[] {
  const q = query.trim() || 'sound';
  const video = (id: string, title: string, duration: number, author: string, a: string, b: string): WebResult => ({
    key: `youtube:${id}`,
    source: 'youtube',
    title,
    duration,
    thumbnailUrl: demoThumbnail(a, b),
    pageUrl: `${VIDEO_SITE}/watch?v=${id}`,
    author,
    license: null,
    attribution: null,
    videoId: id,
  });
  const freesound = (id: number, title: string, duration: number, author: string, license: LicenseRecord): WebResult => {
    const pageUrl = `${FREESOUND_SITE}/s/${id}/`;
    return {
      key: `freesound:${id}`,
      source: 'freesound',
      title,
      duration,
      thumbnailUrl: null,
      pageUrl,
      author,
      license,
      attribution: `"${title}" by ${author} — ${license.name} — ${pageUrl}`,
      previewUrl: `${FREESOUND_PREVIEWS}/previews/0/${id}_1-lq.mp3`,
      downloadUrl: `${FREESOUND_PREVIEWS}/previews/0/${id}_1-hq.mp3`,
    };
  };
  const instant = (id: string, title: string): WebResult => ({
    key: `myinstants:${id}`,
    source: 'myinstants',
    title,
    duration: null,
    thumbnailUrl: null,
    pageUrl: `${MYINSTANTS_SITE}/en/instant/${id}/`,
    author: null,
    license: DEMO_LICENSES.unknown,
    attribution: null,
    previewUrl: `${MYINSTANTS_SITE}/media/sounds/${id}.mp3`,
    downloadUrl: `${MYINSTANTS_SITE}/media/sounds/${id}.mp3`,
  });
  return [
    video('demoVideo01', `${q} — sound effect`, 8, 'Sound Effects Hub', '#7c5cff', '#22d3ee'),
    video(DEMO_LONG_VIDEO_ID, `${q} compilation (long version)`, DEMO_LONG_DURATION, 'Meme Archive', '#f43f5e', '#f59e0b'),
    freesound(101, `${q} close-up`, 2.4, 'fieldrecorder', DEMO_LICENSES.ccBy),
    freesound(102, `${q} short`, 0.8, 'foleyfan', DEMO_LICENSES.cc0),
    instant('demo-1', `${q} meme`),
    instant('demo-2', `${q} remix`),
  ];
}

export type DemoDownloadRequest =
  | { kind: 'youtube'; videoId: string }
  | { kind: 'link'; url: string }
  | { kind: 'freesound' | 'myinstants'; url: string; title: string };

export interface DemoDownloadedAudio {
  temp_path: string;
  title: string;
  duration: number;
  source_key: string;
  video_id: string | null;
}

export function demoDownloadResult(request: DemoDownloadRequest): DemoDownloadedAudio {
  const temp_path = '/demo/web.mp3';
  const long = (text: string) => (/long/i.test(text) ? DEMO_LONG_DURATION : DEMO_DOWNLOAD_DURATION);
  switch (request.kind) {
    case 'youtube': {
      const isLong = request.videoId === DEMO_LONG_VIDEO_ID;
      return {
        temp_path,
        title: isLong ? 'Demo video (long version)' : 'Demo video',
        duration: isLong ? DEMO_LONG_DURATION : DEMO_DOWNLOAD_DURATION,
        source_key: `youtube:${request.videoId}`,
        video_id: request.videoId,
      };
    }
    case 'link':
      return { temp_path, title: 'Demo link', duration: long(request.url), source_key: `link:${request.url}`, video_id: null };
    default:
      return {
        temp_path,
        title: request.title,
        duration: long(request.title),
        source_key: `${request.kind}:${request.url}`,
        video_id: null,
      };
  }
}
