import { describe, expect, it } from "vitest";
import { CLIP_RATE, encodeWav, resample } from "../src/voice/wavRecorder";

describe("the dictation clip", () => {
  it("is a mono 16-bit PCM WAV file with the samples clipped to their range", () => {
    const wav = encodeWav(new Float32Array([0, 0.5, -0.5, 2, -2]), CLIP_RATE);
    const view = new DataView(wav.buffer);
    const text = (at: number, n: number) => String.fromCharCode(...wav.subarray(at, at + n));
    expect([text(0, 4), text(8, 4), text(12, 4), text(36, 4)]).toEqual(["RIFF", "WAVE", "fmt ", "data"]);
    expect(view.getUint32(4, true)).toBe(wav.length - 8);
    expect([view.getUint16(20, true), view.getUint16(22, true), view.getUint32(24, true), view.getUint32(28, true)]).toEqual([1, 1, 16000, 32000]);
    expect([view.getUint16(32, true), view.getUint16(34, true), view.getUint32(40, true)]).toEqual([2, 16, 10]);
    expect([0, 1, 2, 3, 4].map((i) => view.getInt16(44 + i * 2, true))).toEqual([0, 16383, -16384, 32767, -32768]);
  });

  it.each([
    [48000, 16000, 4800, 1600],
    [44100, 16000, 4410, 1600],
    [16000, 16000, 1600, 1600],
  ])("is taken from %i Hz to %i Hz keeping its length in time", (from, to, n, want) => {
    // A 440 Hz tone keeps its pitch: the same number of sign changes per second.
    const tone = Float32Array.from({ length: n }, (_, i) => Math.sin((2 * Math.PI * 440 * i) / from));
    const out = resample(tone, from, to);
    expect(out.length).toBe(want);
    const crossings = out.reduce((k, v, i) => k + (i > 0 && v < 0 !== out[i - 1]! < 0 ? 1 : 0), 0);
    expect(Math.abs(crossings / 2 / (out.length / to) - 440)).toBeLessThan(15);
  });
});
