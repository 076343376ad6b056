// Recording the microphone for dictation as a WAV clip: the samples are
// taken from the audio graph and written as 16-bit mono PCM at 16 kHz, the
// rate speech recognition wants. MediaRecorder is not used: WebKitGTK built
// on a GStreamer without its encoding bin has none ("unsupported on this
// platform"), while the audio graph works everywhere.

/** The clip's sample rate: speech needs no more, and the clip stays small. */
export const CLIP_RATE = 16000;

/** `samples` at `from` Hz as samples at `to` Hz (linear interpolation); unchanged when the rates agree. */
export function resample(samples: Float32Array, from: number, to: number): Float32Array {
  if (from === to || samples.length === 0) return samples;
  const length = Math.max(1, Math.round((samples.length * to) / from));
  const out = new Float32Array(length);
  const step = from / to;
  for (let i = 0; i < length; i += 1) {
    const at = i * step;
    const left = Math.min(Math.floor(at), samples.length - 1);
    const right = Math.min(left + 1, samples.length - 1);
    out[i] = samples[left]! + (samples[right]! - samples[left]!) * (at - left);
  }
  return out;
}

/** A WAV file of mono 16-bit PCM holding `samples` (-1..1, clipped) at `rate` Hz. */
export function encodeWav(samples: Float32Array, rate: number): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(44 + samples.length * 2);
  const view = new DataView(bytes.buffer);
  const text = (at: number, s: string) => [...s].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  text(0, "RIFF");
  view.setUint32(4, 36 + samples.length * 2, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true); // PCM
  view.setUint16(22, 1, true); // mono
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, samples.length * 2, true);
  samples.forEach((s, i) => {
    const v = Math.max(-1, Math.min(1, s));
    view.setInt16(44 + i * 2, v < 0 ? v * 0x8000 : v * 0x7fff, true);
  });
  return bytes;
}

/** The microphone `deviceId` ("" for the default) recorded from start to stop. */
export class WavRecorder {
  private stream: MediaStream | null = null;
  private context: AudioContext | null = null;
  private chunks: Float32Array[] = [];

  async start(deviceId: string): Promise<void> {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: deviceId ? { deviceId: { exact: deviceId } } : true });
    const context = new AudioContext();
    const source = context.createMediaStreamSource(stream);
    // The processing node hands over each block of samples; its output stays silent.
    const node = context.createScriptProcessor(4096, 1, 1);
    this.chunks = [];
    node.onaudioprocess = (e) => this.chunks.push(new Float32Array(e.inputBuffer.getChannelData(0)));
    source.connect(node);
    node.connect(context.destination);
    // Started by a global shortcut, not a click in the page: the graph may begin suspended.
    await context.resume();
    this.stream = stream;
    this.context = context;
  }

  /** The clip since the start (audio/wav), or null when nothing was recording. */
  async stop(): Promise<Blob | null> {
    const { stream, context } = this;
    this.stream = null;
    this.context = null;
    if (!stream || !context) return null;
    stream.getTracks().forEach((t) => t.stop());
    const rate = context.sampleRate;
    await context.close().catch(() => undefined);
    const all = new Float32Array(this.chunks.reduce((n, c) => n + c.length, 0));
    let at = 0;
    for (const c of this.chunks) {
      all.set(c, at);
      at += c.length;
    }
    this.chunks = [];
    return new Blob([encodeWav(resample(all, rate, CLIP_RATE), CLIP_RATE)], { type: "audio/wav" });
  }
}
