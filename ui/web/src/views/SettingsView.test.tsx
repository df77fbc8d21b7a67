import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import type { AppSettings, BenchmarkResult, RuntimeStatus } from "../ipc/types";
import { init_catalogues, type Language } from "../i18n/catalogues";
import { PLACEHOLDER_SETTINGS } from "../shell/sections";
import { HARDWARE_REPORT as REPORT } from "../test/fixtures";
import { fake_bridge_suite, FakeBridge, install_bridge, settle } from "../test/fake_bridge";
import { HARDWARE_POLL_MS, paging_level } from "./settings/HardwareCard";
import { SettingsView } from "./SettingsView";

const MIB = 1024 * 1024;

const clamp = (value: number, low: number, high: number) => Math.min(Math.max(value, low), high);

const U32_MAX = 2 ** 32 - 1;

/**
 * Refuses, as the back end's reader does, a number its field's type cannot hold (a fraction, a
 * negative, too large): with the framework's plain text, which the page can only word as internal.
 */
function read(record: AppSettings): AppSettings {
  const limits = [
    ["max_concurrent_downloads", 255],
    ["unload_after_idle_minutes", U32_MAX],
    ["context_length_override", U32_MAX],
    ["threads_override", U32_MAX],
  ] as const;
  for (const [key, limit] of limits) {
    const value = record[key];
    if (value !== null && !(Number.isInteger(value) && value >= 0 && value <= limit))
      throw `invalid argument settings for command save_settings: \`${key}\` must be an integer in range`;
  }
  return record;
}

/** Stores what it is given, held to the back end's ranges. */
function sanitise(record: AppSettings): AppSettings {
  const optional = (value: number | null, low: number, high: number) => (value === null ? null : clamp(value, low, high));
  return {
    ...record,
    max_concurrent_downloads: clamp(record.max_concurrent_downloads, 1, 4),
    context_length_override: optional(record.context_length_override, 256, 131072),
    threads_override: optional(record.threads_override, 1, 256),
  };
}

const BENCH: BenchmarkResult = {
  model_id: "tiny-1b",
  backend: "llama-server",
  profile: "balanced",
  accelerator: "cpu",
  context_length: 4096,
  gpu_layers: 0,
  threads: 6,
  batch_size: 512,
  kv_cache_type: "f16",
  load_ms: 1200,
  prompt_tokens: 20,
  completion_tokens: 64,
  first_token_ms: 150,
  total_ms: 3150,
  tokens_per_second: null,
  peak_resident_bytes: null,
  prompt: "Count to ten.",
  max_tokens: 64,
  measured_at: 1_765_000_000,
};

let bridge: FakeBridge;
let stored: AppSettings;
const shown: AppSettings[] = [];

function backend() {
  stored = { ...PLACEHOLDER_SETTINGS };
  return new FakeBridge({
    get_settings: () => stored,
    save_settings: (args) => {
      stored = sanitise(read(args?.settings as AppSettings));
      return stored;
    },
    get_hardware_report: () => REPORT,
    get_model_recommendations: () => [
      { tier: "fast", model_id: "tiny-1b", model_name: "Tiny 1B", reasons: ["models.why.fast"] },
      { tier: "quality", model_id: null, model_name: null, reasons: [] },
    ],
    run_benchmark: () => BENCH,
    voice_status: () => ({ backendAvailable: true, microphonePresent: null }),
    speech_models: () => [],
    report_interface_error: () => null,
  });
}

/** Holds the settings value the way the shell does. */
function Host({ runtime, language }: { runtime: RuntimeStatus | null; language: string }) {
  const [settings, setSettings] = useState(stored);
  return (
    <SettingsView
      settings={settings}
      language={language}
      runtime={runtime}
      platform="linux"
      onSettingsChange={(next) => {
        shown.push(next);
        setSettings(next);
      }}
    />
  );
}

async function open(b = backend(), runtime: RuntimeStatus | null = { state: "idle" }, language: Language = "en") {
  bridge = install_bridge(b);
  shown.length = 0;
  init_catalogues(language);
  render(<Host runtime={runtime} language={language} />);
  await act(() => settle());
}

const saves = () => bridge.calls.filter((call) => call.command === "save_settings").map((call) => call.args?.settings as AppSettings);
const field = (id: string) => screen.getByTestId(id) as HTMLInputElement;
const note = () => screen.queryByTestId("setting-note")?.textContent ?? null;
/** The note or failure shown under the field of `id`, if any. */
const outcome_at = (id: string) => document.getElementById(id)?.closest(".field")?.querySelector(".field__outcome")?.textContent ?? null;

/** Types `text` into the field of `id` as a person does, and leaves it with Enter or by moving on. */
async function type_into(id: string, text: string, how: "Enter" | "blur") {
  const input = field(id);
  input.focus();
  fireEvent.change(input, { target: { value: text } });
  if (how === "Enter") fireEvent.keyDown(input, { key: "Enter" });
  else fireEvent.blur(input);
  await act(() => settle());
}

fake_bridge_suite();

const HELD_CONTEXT = "Saved as 131,072: this field takes whole numbers from 256 to 131,072.";
const held_context = (value: string) => `Saved as ${value}: this field takes whole numbers from 256 to 131,072.`;
const held_threads = (value: string) => `Saved as ${value}: this field takes whole numbers from 1 to 256.`;
const held_downloads = (value: string) => `Saved as ${value}: this field takes whole numbers from 1 to 4.`;

describe("SettingsView number fields", () => {
  it.each([
    ["setting-context", "en", "100000", "Enter", "context_length_override", 100000, "100000", null],
    ["setting-context", "en", "8,192", "Enter", "context_length_override", 8192, "8192", null],
    ["setting-context", "de", "8.192", "blur", "context_length_override", 8192, "8192", null],
    ["setting-context", "de", "32.768", "Enter", "context_length_override", 32768, "32768", null],
    ["setting-context", "en", "", "blur", "context_length_override", null, "", null],
    // Held to the field's range or made whole: saved, and said at the field with the range. Outside
    // what the back end can read at all, so never sent as typed.
    ["setting-context", "en", "200000", "blur", "context_length_override", 131072, "131072", HELD_CONTEXT],
    ["setting-context", "en", "-256", "blur", "context_length_override", 256, "256", held_context("256")],
    ["setting-context", "en", "5000000000", "Enter", "context_length_override", 131072, "131072", HELD_CONTEXT],
    ["setting-context", "en", "1000.5", "blur", "context_length_override", 1001, "1001", held_context("1,001")],
    ["setting-context", "en", "8.192", "blur", "context_length_override", 256, "256", held_context("256")],
    ["setting-threads", "en", "1000", "Enter", "threads_override", 256, "256", held_threads("256")],
    ["setting-threads", "en", "-5", "blur", "threads_override", 1, "1", held_threads("1")],
    ["setting-threads", "en", "2.5", "blur", "threads_override", 3, "3", held_threads("3")],
    ["setting-threads", "de", "1.000", "Enter", "threads_override", 256, "256", "Als 256 gespeichert: Dieses Feld nimmt ganze Zahlen von 1 bis 256."],
    ["setting-context", "de", "2,5", "blur", "context_length_override", 256, "256", "Als 256 gespeichert: Dieses Feld nimmt ganze Zahlen von 256 bis 131.072."],
    ["setting-downloads", "en", "", "blur", "max_concurrent_downloads", 1, "1", held_downloads("1")],
    ["setting-downloads", "en", "-1", "blur", "max_concurrent_downloads", 1, "1", held_downloads("1")],
    ["setting-downloads", "en", "300", "Enter", "max_concurrent_downloads", 4, "4", held_downloads("4")],
    ["setting-downloads", "en", "1.4", "blur", "max_concurrent_downloads", 1, "1", held_downloads("1")],
    // No number: nothing is saved, the stored value comes back, and the field says why.
    ["setting-threads", "en", "abc", "Enter", "threads_override", undefined, "4", "Not saved: “abc” is not a number. Type a whole number from 1 to 256."],
    ["setting-threads", "en", "8 192", "blur", "threads_override", undefined, "4", "Not saved: “8 192” is not a number. Type a whole number from 1 to 256."],
    ["setting-context", "de", "2.5", "blur", "context_length_override", undefined, "4096", "Nicht gespeichert: „2.5“ ist keine Zahl. Gib eine ganze Zahl von 256 bis 131.072 ein."],
    ["setting-downloads", "en", "1,5", "blur", "max_concurrent_downloads", undefined, "3", "Not saved: “1,5” is not a number. Type a whole number from 1 to 4."],
  ] as const)("%s in %s: %j then %s saves %s = %j, shows %j and says %j", async (id, language, typed, how, key, sent, after, said) => {
    const b = backend();
    stored = { ...stored, context_length_override: 4096, threads_override: 4, max_concurrent_downloads: 3 };
    await open(b, { state: "idle" }, language);
    const input = field(id);
    input.focus();
    // Typing keeps what is typed; the first digit alone would be clamped if it were saved.
    fireEvent.change(input, { target: { value: typed.slice(0, 1) } });
    fireEvent.change(input, { target: { value: typed } });
    expect(saves()).toEqual([]);
    expect(input.value).toBe(typed);
    if (how === "Enter") fireEvent.keyDown(input, { key: "Enter" });
    else fireEvent.blur(input);
    await act(() => settle());
    expect(screen.queryByRole("alert")).toBeNull();
    expect(field(id).value).toBe(after);
    expect(saves().map((s) => s[key])).toEqual(sent === undefined ? [] : [sent]);
    expect(note()).toBe(said);
    if (said !== null) expect(outcome_at(id)).toBe(said);
  });

  it("keeps the note until the user types again or a number is stored as typed, also when nothing needed saving", async () => {
    const b = backend();
    stored = { ...stored, threads_override: 256 };
    await open(b);
    await type_into("setting-threads", "1000", "blur");
    // 256 was stored already: nothing to save, but the field still says what it made of 1000.
    expect(saves()).toEqual([]);
    expect(note()).toBe(held_threads("256"));
    fireEvent.change(field("setting-threads"), { target: { value: "1" } });
    expect(note()).toBeNull();
    await type_into("setting-threads", "abc", "Enter");
    expect(note()).toMatch(/^Not saved/);
    await type_into("setting-threads", "12", "Enter");
    expect(saves().map((s) => s.threads_override)).toEqual([12]);
    expect(note()).toBeNull();
  });

  it("shows the placeholder for a cleared threads field and saves nothing when nothing changed", async () => {
    await open();
    const input = field("setting-threads");
    expect(input.placeholder).toBe("Automatic");
    fireEvent.focus(input);
    fireEvent.blur(input);
    await act(() => settle());
    expect(saves()).toEqual([]);
  });
});

describe("SettingsView saving", () => {
  it("saves on top of a fresh read, so changes made elsewhere survive", async () => {
    await open();
    stored = { ...stored, selected_model_id: "tiny-1b", chat_thinking: true };
    fireEvent.change(field("setting-profile"), { target: { value: "eco" } });
    await act(() => settle());
    expect(saves()).toEqual([{ ...stored, performance_profile: "eco" }]);
    expect(saves()[0].chat_thinking).toBe(true);
    expect(screen.getByText(/Uses fewer threads/)).toBeTruthy();
  });

  const NOT_SAVED = "This change was not saved. The local database could not complete the request.";
  const NICHT_GESPEICHERT =
    "Diese Änderung wurde nicht gespeichert. Die lokale Datenbank konnte die Anfrage nicht abschließen.";
  const switch_of = (name: string) => screen.getByRole("switch", { name });

  it.each([
    ["setting-theme", "en", NOT_SAVED, () => fireEvent.change(field("setting-theme"), { target: { value: "dark" } }), () => expect(field("setting-theme").value).toBe("system")],
    ["setting-threads", "en", NOT_SAVED, () => type_into("setting-threads", "2", "Enter"), () => expect(field("setting-threads").value).toBe("4")],
    ["setting-context", "de", NICHT_GESPEICHERT, () => type_into("setting-context", "8.192", "blur"), () => expect(field("setting-context").value).toBe("4096")],
    ["setting-remote-ai", "en", NOT_SAVED, () => fireEvent.click(switch_of("Remote AI services")), () => expect(switch_of("Remote AI services").getAttribute("aria-checked")).toBe("false")],
    ["voice-language", "de", NICHT_GESPEICHERT, () => fireEvent.change(screen.getByLabelText("Gesprochene Sprache"), { target: { value: "uk" } }), () => expect((screen.getByLabelText("Gesprochene Sprache") as HTMLSelectElement).value).toBe("auto")],
  ] as const)("a failed save of %s in %s puts the stored value back and says so at that control only", async (id, language, said, act_on, shows_stored) => {
    const b = backend();
    stored = { ...stored, threads_override: 4, context_length_override: 4096 };
    b.replies.save_settings = () => {
      throw { code: "storage", message: "storage error: database is locked" };
    };
    await open(b, { state: "idle" }, language);
    await act(async () => {
      await act_on();
      await settle();
    });
    shows_stored();
    const failure = screen.getByTestId("setting-failure");
    expect(failure.textContent).toBe(said);
    expect(outcome_at(id)).toContain(said);
    expect(screen.getAllByRole("alert")).toHaveLength(1);
    // The back end's English only under the technical details.
    expect(failure.closest(".notice")?.querySelector("details")?.textContent).toContain("storage error: database is locked");
    expect(note()).toBeNull();
  });

  it("keeps a failure at its control while a change made before it is saved late", async () => {
    const b = backend();
    await open(b);
    let release: () => void = () => undefined;
    // The profile's save answers only after the memory policy's has failed.
    b.replies.save_settings = (args) => {
      const record = args?.settings as AppSettings;
      if (record.memory_policy === "safe") throw { code: "storage", message: "storage error: database is locked" };
      return new Promise((resolve) => {
        release = () => resolve(record);
      });
    };
    fireEvent.change(field("setting-profile"), { target: { value: "eco" } });
    fireEvent.change(field("setting-memory-policy"), { target: { value: "safe" } });
    await act(() => settle());
    expect(outcome_at("setting-memory-policy")).toContain(NOT_SAVED);
    await act(async () => {
      release();
      await settle();
    });
    expect(outcome_at("setting-memory-policy")).toContain(NOT_SAVED);
    expect(outcome_at("setting-profile")).toBeNull();
    expect(screen.getAllByRole("alert")).toHaveLength(1);
  });

  it.each([
    ["profile", null],
    ["0", 0],
    ["15", 15],
  ])("idle unloading %s stores %j", async (choice, value) => {
    await open();
    stored = { ...stored, unload_after_idle_minutes: 30 };
    fireEvent.change(field("setting-idle-unload"), { target: { value: choice } });
    await act(() => settle());
    expect(saves().map((s) => s.unload_after_idle_minutes)).toEqual([value]);
  });

  it.each([
    ["a chosen folder", "/data/models", ["/data/models"]],
    ["a cancelled dialog", null, []],
  ])("the models folder: %s", async (_case, chosen, saved) => {
    const b = backend();
    b.replies["shell:dialog.open"] = () => chosen;
    await open(b);
    fireEvent.click(screen.getByRole("button", { name: "Choose…" }));
    await act(() => settle());
    expect(saves().map((s) => s.models_dir)).toEqual(saved);
    if (!chosen) return;
    fireEvent.click(screen.getByRole("button", { name: "Use the default folder" }));
    await act(() => settle());
    expect(saves().map((s) => s.models_dir)).toEqual([chosen, null]);
    expect(screen.getByTestId("setting-models-dir").textContent).toBe("Default folder");
  });
});

describe("HardwareCard", () => {
  const card = () => within(screen.getByTestId("hardware-card"));

  it("shows what was measured and decided, and keeps it when a refresh fails", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    await open();
    expect(card().getByText("Memory getting low")).toBeTruthy();
    expect(card().getByText("Swapping unknown")).toBeTruthy();
    expect(card().getByText("Linux 6.1 · x86_64")).toBeTruthy();
    expect(card().getByText("Processors Quelvarn may use").nextSibling?.textContent).toBe("4");
    expect(card().getByText("Battery")).toBeTruthy();
    expect(card().getByText("6 GB")).toBeTruthy();
    expect(card().getByText("The program that runs models is missing from this installation.")).toBeTruthy();
    expect(card().getByText("Based on the memory available right now.")).toBeTruthy();
    expect(card().getAllByTestId("recommendation").map((cell) => cell.querySelector("strong")?.textContent)).toEqual([
      "Tiny 1B",
      "Too little memory is free right now for any model to fit comfortably. Small models can still be loaded; closing other apps gives them more room.",
    ]);
    bridge.replies.get_hardware_report = () => {
      throw { code: "io", message: "io error: /proc/meminfo" };
    };
    await act(async () => {
      vi.advanceTimersByTime(HARDWARE_POLL_MS);
      await settle();
    });
    expect(card().getByRole("alert").textContent).toBe("A file could not be read or written.");
    expect(card().getByText("Linux 6.1 · x86_64")).toBeTruthy();
  });

  it("measures only with a model loaded", async () => {
    await open();
    const measure = card().getByTestId("run-benchmark") as HTMLButtonElement;
    expect(measure.disabled).toBe(true);
    expect(card().getByText("Load a model to measure its speed.")).toBeTruthy();
    cleanup();
    await open(backend(), { state: "ready", model_id: "tiny-1b" } as RuntimeStatus);
    fireEvent.click(card().getByTestId("run-benchmark"));
    await act(() => settle());
    expect(bridge.calls.find((call) => call.command === "run_benchmark")?.args).toEqual({ maxTokens: null });
    const results = within(screen.getByTestId("benchmark-results"));
    expect(results.getByText("Not measurable")).toBeTruthy();
    expect(results.getByText("3,150 ms")).toBeTruthy();
    expect(results.getByText("KV cache")).toBeTruthy();
    expect(results.getByText(/“Count to ten\.”/)).toBeTruthy();
  });

  it.each([
    [null, "unknown"],
    [{ pageouts_per_sec: 0, swapouts_per_sec: 0, interval_secs: 1, page_size_bytes: null }, "unknown"],
    [{ pageouts_per_sec: null, swapouts_per_sec: 10, interval_secs: 1, page_size_bytes: 4096 }, "idle"],
    [{ pageouts_per_sec: 0, swapouts_per_sec: 256, interval_secs: 1, page_size_bytes: 4096 }, "light"],
    [{ pageouts_per_sec: 8192, swapouts_per_sec: 0, interval_secs: 1, page_size_bytes: 4096 }, "light"],
    [{ pageouts_per_sec: 8191, swapouts_per_sec: 0, interval_secs: 1, page_size_bytes: 4096 }, "idle"],
    [{ pageouts_per_sec: 0, swapouts_per_sec: 4096, interval_secs: 1, page_size_bytes: 4096 }, "heavy"],
  ])("paging_level(%o) is %s", (paging, level) => {
    expect(paging_level(paging)).toBe(level);
  });
});

describe("VoiceSettingsCard", () => {
  it("shows only a notice when dictation is not available", async () => {
    const b = backend();
    b.replies.voice_status = () => ({ backendAvailable: false, microphonePresent: null });
    await open(b);
    const voice = within(screen.getByTestId("voice-card"));
    expect(voice.getByText("Dictation is not available in this installation.")).toBeTruthy();
    expect(voice.queryByLabelText("Spoken language")).toBeNull();
  });

  it("follows a download and shows the error it ends with", async () => {
    const b = backend();
    const model = { id: "base", name: "Base", downloadBytes: 150 * MIB, diskBytes: 150 * MIB, runtimeBytes: 400 * MIB, licence: "MIT", multilingual: true, installed: false };
    b.replies.speech_models = () => [model];
    b.replies.download_speech_model = () => null;
    await open(b);
    const voice = within(screen.getByTestId("voice-card"));
    fireEvent.click(voice.getByRole("button", { name: "Download" }));
    await act(() => settle());
    act(() => b.emit("speech-download", { modelId: "base", receivedBytes: 1, totalBytes: 2, percent: 42.4, done: false, error: null }));
    expect(voice.getByText("Downloading… 42%")).toBeTruthy();
    const error = "cannot reach https://hub.example/base.bin: Could not resolve host: hub.example";
    act(() =>
      b.emit("speech-download", {
        modelId: "base",
        receivedBytes: 1,
        totalBytes: 2,
        percent: 42,
        done: true,
        error,
        errorCode: "network",
        errorFields: { reason: "no_address", host: "hub.example" },
      }),
    );
    await act(() => settle());
    // The sentence and the cause in the window's words; the back end's text only under Technical details.
    expect(voice.getByTestId("voice-settings-error").textContent).toBe(
      "Quelvarn could not reach the server. Check the internet connection and try again.",
    );
    expect(voice.getByTestId("voice-settings-error-cause").textContent).toBe(
      "The name hub.example could not be found. This computer may be offline, or its name service is not answering.",
    );
    expect(voice.getByTestId("voice-settings-error-details").textContent).toBe(`Technical details${error}`);
    expect(voice.getByRole("button", { name: "Download" })).toBeTruthy();
    expect(b.commands().filter((c) => c === "speech_models")).toHaveLength(2);
  });

  it("shows a failure in the row of the model whose button led to it, and at the top when that row is gone", async () => {
    const b = backend();
    const model = (id: string) => ({ id, name: id, downloadBytes: MIB, diskBytes: MIB, runtimeBytes: MIB, licence: "MIT", multilingual: true, installed: false });
    b.replies.speech_models = () => [model("tiny"), model("base"), model("small")];
    b.replies.download_speech_model = (args) => {
      if (args?.modelId === "small") throw { code: "io", message: "io error: cannot create speech/small.bin.part" };
      return null;
    };
    await open(b);
    const row = (id: string) => screen.getAllByTestId("speech-model").find((node) => node.dataset.modelId === id)!;
    const failure_row = () => screen.getByTestId("voice-settings-error").closest("[data-testid=speech-model]") as HTMLElement | null;
    fireEvent.click(within(row("small")).getByTestId("speech-model-download"));
    await act(() => settle());
    expect(failure_row()?.dataset.modelId).toBe("small");

    fireEvent.click(within(row("tiny")).getByTestId("speech-model-download"));
    await act(() => settle());
    expect(screen.queryByTestId("voice-settings-error")).toBeNull();
    act(() => b.emit("speech-download", { modelId: "tiny", receivedBytes: 0, totalBytes: 1, percent: 0, done: true, error: "checksum", errorCode: "invalid_input" }));
    await act(() => settle());
    expect(failure_row()?.dataset.modelId).toBe("tiny");

    b.replies.speech_models = () => [];
    act(() => b.emit("speech-download", { modelId: "base", receivedBytes: 0, totalBytes: 1, percent: 0, done: true, error: "gone", errorCode: "io" }));
    await act(() => settle());
    expect(screen.getByTestId("voice-settings-error")).toBeTruthy();
    expect(failure_row()).toBeNull();
  });
});
