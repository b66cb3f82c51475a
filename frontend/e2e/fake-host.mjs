// A scripted desktop host inside the page: records every command and answers from a table.
// An entry { hold: true } keeps its command unanswered until `release` answers it, one
// { sequence: [...] } answers each call with the next of its entries; `answerWith`
// changes the table while the page runs.
export async function installFakeHost(page, answers = {}) {
  await page.addInitScript((table) => {
    const calls = [];
    const held = {};
    window.__tsnCalls = calls;
    window.__tsnTable = table;
    window.__tsnHeld = held;
    window.__tessarindo = { platform: 'linux' };
    const answer = (cmd, args) => {
      let entry = table[cmd];
      // { sequence: [...] } answers its entries one call after the other, then the last again.
      if (entry && typeof entry === 'object' && Array.isArray(entry.sequence)) {
        entry = entry.sequence.length > 1 ? entry.sequence.shift() : entry.sequence[0];
      }
      if (entry && typeof entry === 'object' && 'error' in entry && Object.keys(entry).length === 1) return { error: entry.error };
      return { ok: entry === undefined ? null : entry };
    };
    window.webkit = {
      messageHandlers: {
        tessarindo: {
          postMessage(text) {
            const message = JSON.parse(text);
            if (message.ready) return;
            calls.push({ cmd: message.cmd, args: message.args });
            const entry = table[message.cmd];
            if (entry && typeof entry === 'object' && entry.hold === true) {
              (held[message.cmd] ??= []).push(message.id);
              return;
            }
            const reply = { id: message.id, ...answer(message.cmd, message.args) };
            setTimeout(() => window.__tessarindo.receive([reply]), 0);
          },
        },
      },
    };
  }, answers);
}

export async function calls(page, cmd) {
  const all = await page.evaluate(() => window.__tsnCalls);
  return cmd ? all.filter((c) => c.cmd === cmd) : all;
}

/** Changes answers of the table from now on. */
export async function answerWith(page, changes) {
  await page.evaluate((c) => Object.assign(window.__tsnTable, c), changes);
}

/** Answers the held calls of `cmd` with `reply` ({ ok } or { error }). */
export async function release(page, cmd, reply) {
  await page.evaluate(
    ([c, r]) => {
      const ids = window.__tsnHeld[c] ?? [];
      window.__tsnHeld[c] = [];
      window.__tessarindo.receive(ids.map((id) => ({ id, ...r })));
    },
    [cmd, reply],
  );
}

export async function emit(page, event, payload) {
  await page.evaluate(([e, p]) => window.__tessarindo.receive([{ event: e, payload: p }]), [event, payload]);
}

export const device = (id, name, type, extra = {}) => ({ id, name, device_type: type, is_default: false, is_virtual: false, ...extra });

/** Answers of a back end with one microphone, one virtual cable and one headset. */
export function audioHost(extra = {}) {
  const stream = { device: 'x', state: 'running', error: null };
  return {
    load_settings: { audio: { input_device_id: 'mic', output_device_id: 'cable', master_volume: 0.5 } },
    get_settings: { audio: {} },
    get_mixer_config: { master_volume: 0.5, channels: [] },
    get_audio_devices: { success: true, data: [device('mic', 'USB Mic', 'InputPhysical')] },
    get_input_devices: { success: true, data: [device('mic', 'USB Mic', 'InputPhysical')] },
    get_virtual_outputs_by_priority: { success: true, data: [device('cable', 'CABLE Input', 'OutputVirtual', { is_virtual: true })] },
    get_physical_output_devices: { success: true, data: [device('hp', 'Headset', 'OutputPhysical')] },
    check_virtual_driver: { success: true, data: true },
    check_vb_cable_installed: { installed: true, device_name: 'CABLE Input' },
    get_audio_engine_status: { revision: 1, running: true, input: stream, output: stream, monitoring: stream },
    start_mixing: { revision: 2, running: true, input: stream, output: stream, monitoring: stream },
    get_noise_suppression: 'standard',
    get_voice_gate: false,
    get_voice_processing: {},
    get_noise_benchmarks: {},
    load_soundboard: { sounds: {} },
    load_folders: [],
    get_images_dir: '/data/images',
    get_sounds_dir: '/data/sounds',
    get_privacy_choices: { error_reports: false, welcome_version: 1, onboarding_version: 1 },
    get_sentry_dsn: '',
    'plugin:app|version': '1.0.0',
    sync_get_state: { phase: 'signed_out', user_id: null, enabled: false },
    sync_get_data_generation: 0,
    check_for_update: { available: false },
    get_recent_logs: [],
    store_get_health: [],
    cleanup_orphaned_images: 0,
    get_global_hotkeys_enabled: true,
    check_binaries_status: { ytdlp_installed: true, ffmpeg_installed: true, deno_installed: true, all_installed: true },
    ...extra,
  };
}
