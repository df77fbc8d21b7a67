import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { init_catalogues, translate } from "../../i18n/catalogues";
import { IpcError } from "../../ipc/client";
import type { DownloadEvent, GgufFileInspection, GgufInspection, LinkInspection } from "../../ipc/types";
import { fake_bridge_suite, FakeBridge, install_bridge, settle } from "../../test/fake_bridge";
import { problem_key_text } from "./model_texts";
import { OwnModelPanel } from "./OwnModelPanel";

const MIB = 1024 ** 2;

function facts(extra: Partial<GgufInspection> = {}): GgufInspection {
  return {
    file_name: "tiny.gguf",
    file_size_bytes: 20 * MIB,
    name: "Tiny",
    architecture: "llama",
    size_label: "1B",
    quantization: "q4_k_m",
    quantization_label: "Q4_K_M",
    context_length: 2048,
    license: null,
    organization: null,
    languages: [],
    has_chat_template: true,
    thinking: "optional",
    sampling: null,
    estimated_memory_bytes: 900 * MIB,
    problems: [],
    ...extra,
  };
}

const file_inspection = (extra: Partial<GgufFileInspection> = {}): GgufFileInspection => ({
  ...facts(),
  fit: "good",
  memory_class_gb: 4,
  free_disk_bytes: 100 * 1024 * MIB,
  ...extra,
});

function link_inspection(extra: Partial<LinkInspection["file"]> = {}, problems: LinkInspection["problems"] = []): LinkInspection {
  return {
    file: {
      owner: "someone",
      repo: "tiny-GGUF",
      path: "q4/tiny.gguf",
      file_name: "tiny.gguf",
      revision: "0123456789abcdef0123456789abcdef01234567",
      size_bytes: 4 * MIB,
      sha256: "ab".repeat(32),
      license: "apache-2.0",
      url: "https://hub.example/someone/tiny-GGUF/resolve/0123/q4/tiny.gguf",
      inspection: facts({ file_name: "tiny.gguf", file_size_bytes: 4 * MIB }),
      ...extra,
    },
    problems,
    fit: "good",
    memory_class_gb: 8,
    estimated_memory_bytes: 900 * MIB,
  };
}

const LINK = "https://hub.example/someone/tiny-GGUF/resolve/main/q4/tiny.gguf";

let bridge: FakeBridge;
const onAdded = vi.fn(async () => undefined);

function backend(chosen: string | null = "/home/u/Tiny.GGUF") {
  return new FakeBridge({
    "shell:dialog.open": () => chosen,
    inspect_gguf_file: () => file_inspection(),
    import_gguf_model: () => ({ descriptor: { name: "Tiny" }, path: "/m/imported-tiny.gguf", installed_at: 1, verified: false }),
    cancel_import: () => null,
    inspect_model_link: () => link_inspection(),
    download_model_link: () => "hf-someone-tiny",
    cancel_download: () => null,
    report_interface_error: () => null,
  });
}

async function open(b: FakeBridge) {
  bridge = install_bridge(b);
  onAdded.mockClear();
  render(<OwnModelPanel language="en" disabled={false} onAdded={onAdded} />);
  await act(() => settle());
}

async function click(testid: string) {
  fireEvent.click(screen.getByTestId(testid));
  await act(() => settle());
}

async function check_link(text = `  ${LINK} `) {
  fireEvent.change(screen.getByTestId("own-link"), { target: { value: text } });
  await click("own-check");
}

function emit(event: string, ...payloads: unknown[]) {
  act(() => payloads.forEach((payload) => bridge.emit(event, payload)));
}

const text = (testid: string) => screen.queryByTestId(testid)?.textContent ?? null;
const args_of = (command: string) => bridge.calls.filter((call) => call.command === command).map((call) => call.args);

fake_bridge_suite();

describe("problem_key_text", () => {
  init_catalogues("en");
  it.each([
    [
      "the import's disk refusal with its figures",
      new IpcError("unsupported", "models.import.problem.disk: 500 MB free, 5120 MB needed"),
      "Adding it needs 5 GB of disk space, but only 500 MB is free.",
    ],
    [
      "the import's refusal of an incomplete file with its figures",
      new IpcError(
        "unsupported",
        "unsupported: models.import.problem.incomplete: the file ends at 8000000 bytes, but its tensor data needs 17438208: it is incomplete or damaged",
      ),
      "The file is incomplete or damaged: it ends after 7.63 MB, but its model data needs 16.6 MB. Copy or download it again.",
    ],
    [
      "a link problem behind the kind prefix",
      new IpcError("invalid_input", "invalid input: models.link.problem.gated"),
      translate("models.link.problem.gated"),
    ],
    [
      "a key whose figures the message does not carry",
      new IpcError("unsupported", "models.import.problem.split"),
      "This model is split into Unknown files. Only single-file models can be added.",
    ],
    ["a failure without a key", new IpcError("runtime", "runtime: Hugging Face answered with status 500"), translate("error.runtime")],
    ["a key that is not lower case", new IpcError("unsupported", "models.import.problem.Disk"), translate("error.unsupported")],
    ["a failure inside the page", new Error("models.link.problem.gated"), translate("error.unknown")],
  ])("%s", (_name, error, want) => {
    expect(problem_key_text(error, translate)).toBe(want);
  });
});

describe("OwnModelPanel file part", () => {
  it.each([
    ["/home/u/Tiny.GGUF", true],
    ["/home/u/model.bin", false],
  ])("%s is inspected: %s", async (path, inspected) => {
    await open(backend(path));
    await click("own-choose");
    expect(args_of("inspect_gguf_file")).toEqual(inspected ? [{ path }] : []);
    expect(text("own-file-error")).toBe(inspected ? null : "That file is not a .gguf model.");
    expect(screen.queryByTestId("gguf-facts") !== null).toBe(inspected);
  });

  it("shows the file's facts, lists every problem and offers no Add", async () => {
    const b = backend();
    b.replies.inspect_gguf_file = () =>
      file_inspection({
        problems: [
          { kind: "incomplete_file", file_size_bytes: 8_000_000, needed_bytes: 17_438_208 },
          { kind: "split_file", parts: 3 },
          { kind: "unknown_architecture", architecture: "mamba9" },
          { kind: "damaged_tensor_table", fault: "dimensions" },
          { kind: "no_tensors" },
        ],
      });
    await open(b);
    await click("own-choose");
    const shown = text("gguf-facts") ?? "";
    for (const part of ["Tiny", "20 MB · 1B", "llama", "Q4_K_M", "2,048", "Unknown", "Not documented", "Can think first", "900 MB · For computers with 4 GB"]) {
      expect(shown).toContain(part);
    }
    const problems = screen.getByTestId("own-problems").querySelectorAll("li");
    expect([...problems].map((item) => item.textContent)).toEqual([
      "The file is incomplete or damaged: it ends after 7.63 MB, but its model data needs 16.6 MB. Copy or download it again.",
      "This model is split into 3 files. Only single-file models can be added.",
      "The inference runtime on this computer does not support the architecture “mamba9”.",
      "The file is damaged: a tensor has more than four dimensions, so the inference runtime refuses to load it.",
      "This file holds no model weights (it may be only a vocabulary), so it is not a model.",
    ]);
    expect(screen.queryByTestId("own-add")).toBeNull();
  });

  it("copies with progress against a total of at least 1, then says it was added", async () => {
    const b = backend();
    b.replies.inspect_gguf_file = () => file_inspection({ file_size_bytes: 0 });
    let finish: (model: unknown) => void = () => undefined;
    b.replies.import_gguf_model = () => new Promise((resolve) => (finish = resolve));
    await open(b);
    await click("own-choose");
    await click("own-add");
    expect(screen.getByTestId("own-copy-bar").getAttribute("max")).toBe("1");
    emit("models://import", { copied_bytes: 10 * MIB, total_bytes: 20 * MIB });
    expect(text("own-copying")).toBe("Copying… 10 MB of 20 MB");
    await act(async () => finish({ descriptor: { name: "Tiny" }, path: "/m/x.gguf", installed_at: 1, verified: false }));
    await act(() => settle());
    expect(text("own-file-info")).toBe("Tiny was added. Load it from the list below.");
    // Beside the file part that added it, above the link part.
    const link_heading = screen.getByText("From a link on Hugging Face");
    const info = screen.getByTestId("own-file-info");
    expect(info.compareDocumentPosition(link_heading) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(screen.queryByTestId("gguf-facts")).toBeNull();
    expect(onAdded).toHaveBeenCalledTimes(1);
  });

  it("Stop cancels the copy, which ends as stopped and not as an error", async () => {
    const b = backend();
    let fail: (error: unknown) => void = () => undefined;
    b.replies.import_gguf_model = () => new Promise((_resolve, reject) => (fail = reject));
    await open(b);
    await click("own-choose");
    await click("own-add");
    await click("own-stop-copy");
    expect(b.commands()).toContain("cancel_import");
    await act(async () => fail({ code: "runtime", message: "runtime: the import was cancelled" }));
    await act(() => settle());
    expect(text("own-file-info")).toBe("Stopped. Nothing was left behind.");
    expect(text("own-file-error")).toBeNull();
  });

  it("an Add refused for lack of disk shows the disk sentence with both figures", async () => {
    const b = backend();
    b.replies.import_gguf_model = () => {
      throw { code: "unsupported", message: "models.import.problem.disk: 500 MB free, 5120 MB needed" };
    };
    await open(b);
    await click("own-choose");
    await click("own-add");
    const shown = text("own-file-error") ?? "";
    expect(shown).toBe("Adding it needs 5 GB of disk space, but only 500 MB is free.");
    expect(shown).not.toContain("{{");
  });
});

describe("OwnModelPanel link part", () => {
  it("checks the trimmed link and shows the pinned file's facts", async () => {
    await open(backend());
    await check_link();
    expect(args_of("inspect_model_link")).toEqual([{ url: LINK }]);
    const shown = screen.getByTestId("own-model").textContent ?? "";
    for (const part of ["someone/tiny-GGUF", "q4/tiny.gguf", "4 MB", "apache-2.0", "0123456789ab", `${"ab".repeat(8)}…`]) {
      expect(shown).toContain(part);
    }
    expect(shown).not.toContain("0123456789abc");
    expect(screen.getByTestId("gguf-facts").textContent).toContain("For computers with 8 GB");
  });

  it("a file whose header could not be read still offers the download", async () => {
    const b = backend();
    b.replies.inspect_model_link = () => link_inspection({ inspection: null });
    await open(b);
    await check_link();
    expect(screen.getByTestId("own-header-unknown")).toBeTruthy();
    expect(screen.getByTestId("own-download")).toBeTruthy();
  });

  it("a refused link is worded by its problem key", async () => {
    const b = backend();
    b.replies.inspect_model_link = () => {
      throw { code: "invalid_input", message: "invalid input: models.link.problem.gated" };
    };
    await open(b);
    await check_link();
    expect(text("own-link-error")).toBe(translate("models.link.problem.gated"));
  });

  it("follows its own download only, to the end", async () => {
    await open(backend());
    await check_link();
    await click("own-download");
    expect(text("own-downloading")).toBe("Downloading…");
    const other: DownloadEvent = { model_id: "catalog-model", state: "downloading", received_bytes: 1, total_bytes: 2, bytes_per_second: 1 };
    emit("models://download", other, { model_id: "catalog-model", state: "done" });
    expect(text("own-downloading")).toBe("Downloading…");
    expect(text("own-link-info")).toBeNull();
    emit("models://download", { model_id: "hf-someone-tiny", state: "downloading", received_bytes: MIB, total_bytes: null, bytes_per_second: MIB });
    expect(text("own-downloading")).toBe("Downloading… 1 MB of 4 MB");
    expect((screen.getByTestId("own-link") as HTMLInputElement).disabled).toBe(true);
    await click("own-stop-download");
    expect(args_of("cancel_download")).toEqual([{ modelId: "hf-someone-tiny" }]);
    emit("models://download", { model_id: "hf-someone-tiny", state: "done" });
    expect(text("own-link-info")).toBe("tiny.gguf was added. Load it from the list below.");
    expect((screen.getByTestId("own-link") as HTMLInputElement).value).toBe("");
    expect(onAdded).toHaveBeenCalledTimes(1);
  });

  it("shows a failure that arrived before the reply, and ignores another model's payloads", async () => {
    const b = backend();
    b.replies.download_model_link = () => {
      // The worker fails before the command has answered with its id.
      b.emit("models://download", { model_id: "hf-someone-tiny", state: "queued" });
      b.emit("models://download", { model_id: "other", state: "cancelled" });
      b.emit("models://download", {
        model_id: "hf-someone-tiny",
        state: "failed",
        code: "network",
        message: "network: Hugging Face could not be reached",
        kept_bytes: 0,
      });
      return "hf-someone-tiny";
    };
    await open(b);
    await check_link();
    await click("own-download");
    expect(text("own-downloading")).toBeNull();
    expect(screen.queryByTestId("own-stop-download")).toBeNull();
    expect(text("download-failure")).toContain("could not reach the model hub, so nothing was downloaded");
    expect(screen.getByTestId("own-model").querySelector("details code")?.textContent).toBe(
      "network: Hugging Face could not be reached",
    );
    expect(text("own-link-info")).toBeNull();
    expect(screen.getByTestId("own-download")).toBeTruthy();
  });
});
