import { act, fireEvent, render, screen } from "@testing-library/react";
import { StrictMode } from "react";
import { describe, expect, it, vi } from "vitest";
import { translate } from "../i18n/catalogues";
import { IpcError } from "../ipc/client";
import type { SpeechDownload, SpeechModelInfo, Transcription, VoiceStatus } from "../ipc/types";
import { click, fake_bridge_suite, FakeBridge, install_bridge, settle, text_of } from "../test/fake_bridge";
import { VOICE_STATUS as STATUS } from "../test/fixtures";
import { DictationControl } from "./DictationControl";
import { lit_steps, LevelMeter } from "./LevelMeter";
import { join_transcript } from "./use_voice_status";
import { voice_failure_text } from "./voice_failure_text";

const MIB = 1024 * 1024;

const NO_MODEL: VoiceStatus = { ...STATUS, installedModels: [] };

function speech_model(id: string, name: string, installed = false): SpeechModelInfo {
  return { id, name, downloadBytes: 57 * MIB, diskBytes: 57 * MIB, runtimeBytes: 300 * MIB, sha256: "ab".repeat(32), licence: "MIT", multilingual: true, installed };
}
const MODELS = [speech_model("whisper-tiny-q5_1", "Tiny"), speech_model("whisper-base-q5_1", "Base")];

const failure = (code: string, message = "") => ({ code, message });

let bridge: FakeBridge;
let level = -40;
const host = { onTranscript: vi.fn(), onError: vi.fn(), onChanged: vi.fn() };

function backend(extra: FakeBridge["replies"] = {}) {
  return new FakeBridge({
    start_voice_recording: () => null,
    stop_voice_recording: (): Transcription => ({ text: " Hello there. ", language: "en", milliseconds: 800 }),
    cancel_voice_recording: () => null,
    voice_level: () => level,
    speech_models: () => MODELS,
    recommend_speech_model: () => "whisper-base-q5_1",
    download_speech_model: () => null,
    select_speech_model: () => null,
    cancel_speech_model_download: () => null,
    report_interface_error: () => null,
    ...extra,
  });
}

function control(status: VoiceStatus | null, disabled = false) {
  return <DictationControl status={status} disabled={disabled} {...host} />;
}

async function open(b: FakeBridge, status: VoiceStatus | null = STATUS, strict = false) {
  bridge = install_bridge(b);
  level = -40;
  Object.values(host).forEach((spy) => spy.mockReset());
  const view = render(strict ? <StrictMode>{control(status)}</StrictMode> : control(status));
  await act(() => settle());
  return view;
}

/** Moves the faked clock on in level-poll steps, letting each poll's answer arrive. */
async function pass(ms: number) {
  for (let spent = 0; spent < ms; spent += 100) {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(100);
      await settle(2);
    });
  }
}

const start_button = () => screen.getByTestId("dictation-start") as HTMLButtonElement;
const fake_clock = () => vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });

fake_bridge_suite();

describe("voice texts", () => {
  const t = (key: string, values?: Record<string, unknown>) => translate(key, values);

  it.each([
    [failure("voice.nothing_recorded", "the recording was too short"), "That recording was too short. Speak for a moment before pressing Stop."],
    [failure("voice.audio", "stream closed"), "The recording could not be captured: stream closed"],
    [failure("voice.other", "something new"), "something new"],
    [failure("disk_full", "io error: no space"), "There is not enough free space on the disk. Free some space and try again."],
    [new IpcError("runtime", "runtime error: x"), "runtime error: x"],
    ["plain text", "plain text"],
  ])("words %o", (given, text) => {
    expect(voice_failure_text(given, t)).toBe(text);
  });

  it.each([
    [null, 0],
    [-80, 0],
    [-57, 1],
    [-30, 5],
    [-3, 10],
    [6, 10],
  ])("lights for a level of %s dBFS %i steps", (value, lit) => {
    expect(lit_steps(value)).toBe(lit);
  });

  it("draws the meter's steps and names its level for assistive technology", () => {
    render(<LevelMeter level={-30.4} label="Microphone level" />);
    const meter = screen.getByRole("meter", { name: "Microphone level" });
    expect(meter.getAttribute("aria-valuetext")).toBe("-30 dBFS");
    expect([...meter.children].map((step) => (step as HTMLElement).dataset.lit).join(",")).toBe(
      "true,true,true,true,true,false,false,false,false,false",
    );
  });

  it.each([
    ["", "Hello.", "Hello."],
    ["Draft", "Hello there.", "Draft Hello there."],
    ["Draft  \n", "x", "Draft x"],
    ["  \n ", "x", "x"],
  ])("joins %j and %j", (draft, transcript, joined) => {
    expect(join_transcript(draft, transcript)).toBe(joined);
  });
});

describe("DictationControl idle", () => {
  it.each([
    ["no status", null],
    ["no speech program", { ...STATUS, backendAvailable: false }],
  ])("shows nothing with %s", async (_name, status) => {
    await open(backend(), status);
    expect(screen.queryByTestId("dictation-start")).toBeNull();
  });

  it.each([
    [true, true, "Dictate", false],
    [false, true, "No microphone found. Connect one and try again.", true],
    [null, true, "Dictate", false],
    [true, false, "No speech model installed", false],
    // Nothing can be recorded without a microphone, so it is named before the missing model.
    [false, false, "No microphone found. Connect one and try again.", true],
  ])("with a microphone present %s and a model %s is named %s (disabled %s)", async (present, model, name, disabled) => {
    await open(backend(), { ...(model ? STATUS : NO_MODEL), microphonePresent: present });
    expect(start_button().getAttribute("aria-label")).toBe(name);
    expect(start_button().title).toBe(name);
    expect(start_button().disabled).toBe(disabled);
  });

  it("sends one start for a double press", async () => {
    let answer!: () => void;
    await open(backend({ start_voice_recording: () => new Promise<null>((resolve) => (answer = () => resolve(null))) }));
    fireEvent.click(start_button());
    fireEvent.click(start_button());
    await act(() => settle());
    await act(async () => {
      answer();
      await settle();
    });
    expect(bridge.args_of("start_voice_recording")).toHaveLength(1);
    expect(screen.getByTestId("dictation").dataset.phase).toBe("recording");
  });

  it("opens the setup when the back end has no speech model, and reports other failures", async () => {
    const b = backend({ start_voice_recording: () => Promise.reject(failure("voice.model_missing", "no speech model is installed")) });
    await open(b);
    await click(start_button());
    expect(screen.getByTestId("speech-setup")).toBeTruthy();
    expect(host.onError).not.toHaveBeenCalled();

    b.replies.start_voice_recording = () => Promise.reject(failure("voice.device_busy", "in use"));
    await open(b);
    await click(start_button());
    expect(host.onError).toHaveBeenCalledWith(translate("voice.errors.device_busy"));
    expect(screen.queryByTestId("dictation")).toBeNull();
  });
});

describe("DictationControl recording", () => {
  it("shows the seconds and the silence hint after 1.5 s below -50 dBFS, and hides it at once on sound", async () => {
    fake_clock();
    await open(backend());
    await click(start_button());
    level = -55;
    await pass(1000);
    expect(text_of("dictation-elapsed")).toBe("1s");
    expect(screen.queryByTestId("dictation-silent")).toBeNull();
    await pass(600);
    expect(screen.queryByTestId("dictation-silent")).not.toBeNull();
    level = -40;
    await pass(100);
    expect(screen.queryByTestId("dictation-silent")).toBeNull();
    expect(screen.getByRole("meter").getAttribute("aria-valuenow")).toBe("-40");
  });

  it("never has two level calls open at once", async () => {
    fake_clock();
    let answers = 0;
    await open(backend({ voice_level: () => new Promise(() => (answers += 1)) }));
    await click(start_button());
    await pass(500);
    expect(answers).toBe(1);
  });

  it.each([
    ["hands over the trimmed text", " Hello there. ", ["Hello there."]],
    ["inserts nothing for blanks", "   ", []],
  ])("%s", async (_name, text, handed) => {
    await open(backend({ stop_voice_recording: () => ({ text, language: "en", milliseconds: 1 }) }));
    await click(start_button());
    await click(screen.getByTestId("dictation-stop"));
    expect(host.onTranscript.mock.calls.map((call) => call[0])).toEqual(handed);
    expect(screen.queryByTestId("dictation")).toBeNull();
    expect(host.onChanged).toHaveBeenCalled();
  });

  it("drops a transcription that was cancelled, and ignores a start until its stop call ends", async () => {
    let answer!: () => void;
    const b = backend({
      stop_voice_recording: () => new Promise((_, reject) => (answer = () => reject(failure("voice.cancelled", "cancelled")))),
    });
    await open(b);
    await click(start_button());
    await click(screen.getByTestId("dictation-stop"));
    expect(screen.getByTestId("dictation").dataset.phase).toBe("transcribing");
    await click(screen.getByTestId("dictation-cancel"));
    expect(bridge.args_of("cancel_voice_recording")).toHaveLength(1);
    await click(start_button());
    expect(bridge.args_of("start_voice_recording")).toHaveLength(1);
    await act(async () => {
      answer();
      await settle();
    });
    expect(host.onTranscript).not.toHaveBeenCalled();
    expect(host.onError).not.toHaveBeenCalled();
    await click(start_button());
    expect(bridge.args_of("start_voice_recording")).toHaveLength(2);
  });

  it("reports a failed stop in the voice wording", async () => {
    await open(backend({ stop_voice_recording: () => Promise.reject(failure("voice.nothing_recorded", "the recording was too short")) }));
    await click(start_button());
    await click(screen.getByTestId("dictation-stop"));
    expect(host.onError).toHaveBeenCalledWith("That recording was too short. Speak for a moment before pressing Stop.");
  });

  it.each([false, true])("cancels a recording once when it is left (strict mode %s), and keeps no timer", async (strict) => {
    fake_clock();
    const view = await open(backend(), STATUS, strict);
    expect(bridge.args_of("cancel_voice_recording")).toHaveLength(0);
    await click(start_button());
    await pass(300);
    view.unmount();
    await act(() => settle());
    expect(bridge.args_of("cancel_voice_recording")).toHaveLength(1);
    const polls = bridge.args_of("voice_level").length;
    await pass(500);
    expect(bridge.args_of("voice_level")).toHaveLength(polls);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("cancels nothing when it is left idle", async () => {
    const view = await open(backend());
    view.unmount();
    await act(() => settle());
    expect(bridge.args_of("cancel_voice_recording")).toHaveLength(0);
  });
});

describe("SpeechModelSetup", () => {
  function emit(payload: Partial<SpeechDownload> & { modelId: string }) {
    act(() =>
      bridge.emit("speech-download", { receivedBytes: 0, totalBytes: null, percent: 0, done: false, error: null, ...payload }),
    );
  }

  async function open_setup(b = backend()) {
    await open(b, NO_MODEL);
    expect(start_button().getAttribute("aria-label")).toBe("No speech model installed");
    await click(start_button());
    expect(bridge.args_of("start_voice_recording")).toHaveLength(0);
  }

  it("downloads the recommended model, follows only its payloads and selects it when done", async () => {
    await open_setup();
    expect(text_of("speech-setup-consent")).toBe(
      "Dictation needs the speech model Base (57 MB). It is downloaded once and then works without an internet connection.",
    );
    await click(screen.getByTestId("speech-setup-download"));
    expect(bridge.args_of("download_speech_model")).toEqual([{ modelId: "whisper-base-q5_1" }]);
    expect((screen.getByTestId("speech-setup-choice") as HTMLSelectElement).disabled).toBe(true);
    emit({ modelId: "whisper-tiny-q5_1", done: true });
    emit({ modelId: "whisper-base-q5_1", percent: 41.6 });
    expect(text_of("speech-setup-progress")).toBe("Downloading… 42%");
    expect(bridge.args_of("select_speech_model")).toEqual([]);
    emit({ modelId: "whisper-base-q5_1", percent: 100, done: true });
    await act(() => settle());
    expect(bridge.args_of("select_speech_model")).toEqual([{ modelId: "whisper-base-q5_1" }]);
    // Installed: the control offers dictation before the host has read the status again.
    expect(screen.queryByTestId("speech-setup")).toBeNull();
    expect(start_button().getAttribute("aria-label")).toBe("Dictate");
    expect(host.onChanged).toHaveBeenCalled();
  });

  const checksum_failure =
    `the downloaded whisper-base-q5_1 does not match its published checksum and was deleted ` +
    `(expected ${"a".repeat(64)}, got ${"b".repeat(64)})`;

  it.each([
    ["voice.backend", checksum_failure, "The speech model could not be downloaded. Press Retry to try again."],
    [
      "network",
      "cannot reach https://hub.test/ggml-base-q5_1.bin: Could not resolve host: hub.test",
      "Quelvarn could not reach the server. Check the internet connection and try again.",
    ],
  ])("words a failed download of code %s, folds its own text away and offers Retry", async (code, raw, shown) => {
    await open_setup();
    await click(screen.getByTestId("speech-setup-download"));
    emit({ modelId: "whisper-base-q5_1", done: true, error: raw, errorCode: code });
    // No internal id and no digest in sight: they are under "Technical details".
    expect(text_of("speech-setup-error")).toBe(shown);
    expect(screen.getByTestId("speech-setup-error-details").querySelector("code")?.textContent).toBe(raw);
    expect(text_of("speech-setup-download")).toBe("Retry");
    await click(screen.getByTestId("speech-setup-download"));
    expect(bridge.args_of("download_speech_model")).toHaveLength(2);
  });

  it("selects a chosen model that is already installed without downloading it", async () => {
    await open_setup(backend({ speech_models: () => [MODELS[0], speech_model("whisper-base-q5_1", "Base", true)] }));
    await click(screen.getByTestId("speech-setup-download"));
    expect(bridge.args_of("download_speech_model")).toEqual([]);
    expect(bridge.args_of("select_speech_model")).toEqual([{ modelId: "whisper-base-q5_1" }]);
  });

  it("stays open when cancelling the download fails, and closes after a cancel that worked", async () => {
    const b = backend({ cancel_speech_model_download: () => Promise.reject(failure("runtime", "runtime error: busy")) });
    await open_setup(b);
    await click(screen.getByTestId("speech-setup-download"));
    await click(screen.getByTestId("speech-setup-cancel"));
    expect(text_of("speech-setup-error")).toBe("The AI runtime could not complete the request.");
    expect(text_of("speech-setup-error-cause")).toBe("Busy.");
    b.replies.cancel_speech_model_download = () => null;
    await click(screen.getByTestId("speech-setup-cancel"));
    expect(screen.queryByTestId("speech-setup")).toBeNull();
  });

  it("offers Retry of the list when it cannot be read", async () => {
    const b = backend({ recommend_speech_model: () => Promise.reject(failure("voice.not_enough_memory", "the speech model needs 314 MB and 200 MB is free")) });
    await open_setup(b);
    expect(text_of("speech-setup-error")).toBe(
      "There is not enough free memory to recognise speech right now. Stopping the AI model in Models frees some.",
    );
    expect(text_of("speech-setup-error-details")).toContain("the speech model needs 314 MB and 200 MB is free");
    b.replies.recommend_speech_model = () => "whisper-tiny-q5_1";
    await click(screen.getByTestId("speech-setup-reload"));
    expect(text_of("speech-setup-consent")).toContain("Tiny");
  });
});
