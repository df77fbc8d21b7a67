import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type {
  BackendCheck,
  DownloadEvent,
  HardwareReport,
  ModelCard,
  PartialDownload,
  RuntimeStatus,
  SwitchPlan,
} from "../ipc/types";
import { DamagedModels } from "../shell/damaged_models";
import { fake_bridge_suite, FakeBridge, install_bridge, settle, text_of } from "../test/fake_bridge";
import { GIB, model_card as card } from "../test/fixtures";
import { record_scrolls } from "../test/scrolls";
import { ModelsView } from "./ModelsView";

const READY: RuntimeStatus = {
  state: "ready",
  model_id: "other",
  backend: "llama-server",
  accelerator: "cpu",
  context_length: 4096,
  gpu_layers: 0,
  threads: 4,
  port: 4100,
  pid: 77,
  loaded_at: 1,
  load_ms: 900,
  thinking: "no",
};

const RISKY: Partial<ModelCard> = {
  compatibility: "too_large",
  needs_risk_confirmation: true,
  reasons: ["models.reason.over_budget"],
  required_bytes: 12 * GIB,
};

function plan(extra: Partial<SwitchPlan> = {}): SwitchPlan {
  return {
    from_model_id: null,
    to_model_id: "m1",
    recoverable_bytes: null,
    requires_unload: false,
    generations_in_flight: 0,
    required_bytes: 2 * GIB,
    budget_now_bytes: 8 * GIB,
    budget_after_unload_bytes: null,
    fits_after_unload: true,
    notes: [],
    ...extra,
  };
}

const REPORT = {
  hardware: { cpu_brand: "Test CPU", cpu_cores_physical: 8, total_memory_bytes: 16 * GIB },
  budget: { bytes: 8 * GIB, basis: "available_memory", reasons: [] },
} as unknown as HardwareReport;

interface Backend {
  cards: ModelCard[];
  partials: Record<string, PartialDownload>;
  plan: SwitchPlan;
}

let bridge: FakeBridge;
let state: Backend;
const onRuntimeChange = vi.fn();
let damagedModels = new DamagedModels();

function backend(cards: ModelCard[], extra: Partial<Backend> = {}) {
  state = { cards, partials: {}, plan: plan(), ...extra };
  return new FakeBridge({
    list_models: () => state.cards,
    get_runtime_diagnostics: () => ({
      backend_version: "b1",
      backend_path: null,
      port: 4100,
      pid: 77,
      resident_bytes: GIB,
      context_length: 4096,
      gpu_layers: 0,
      threads: 4,
      kv_cache_bytes: 64 * 1024 * 1024,
      plan_notes: ["runtime.note.cpu_only_fallback"],
      log_tail: [],
    }),
    get_model_recommendations: () => [],
    get_hardware_report: () => REPORT,
    get_partial_download: (args) => state.partials[String(args?.modelId)] ?? null,
    plan_model_switch: (args) => ({ ...state.plan, to_model_id: String(args?.modelId) }),
    start_runtime: () => READY,
    switch_model: () => READY,
    get_runtime_status: () => READY,
    recheck_runtime: () => ({ state: "ready", path: "/bin/llama-server", version: "b1" }),
    download_model: () => null,
    cancel_download: () => null,
    report_interface_error: () => null,
  });
}

async function open(b: FakeBridge, runtime: RuntimeStatus | null = { state: "idle" }) {
  bridge = install_bridge(b);
  onRuntimeChange.mockReset();
  damagedModels = new DamagedModels();
  const view = render(<ModelsView language="en" runtime={runtime} onRuntimeChange={onRuntimeChange} damagedModels={damagedModels} />);
  await act(() => settle());
  return view;
}

const card_node = (id: string) => screen.getAllByTestId("model-card").find((node) => node.dataset.modelId === id)!;
const in_card = (id: string) => within(card_node(id));
const args_of = (command: string) => bridge.calls.filter((call) => call.command === command).map((call) => call.args);
const dialog_title = () => screen.queryByRole("dialog")?.querySelector("h2")?.textContent ?? null;
const banner = () => screen.queryByTestId("models-error")?.textContent ?? null;
const failure_beside = (id: string) => in_card(id).queryByTestId("card-failure")?.textContent ?? null;

async function click(node: HTMLElement) {
  fireEvent.click(node);
  await act(() => settle());
}

async function press(name: string) {
  await click(within(screen.getByRole("dialog")).getByRole("button", { name }));
}

function emit(...payloads: DownloadEvent[]) {
  act(() => payloads.forEach((payload) => bridge.emit("models://download", payload)));
}

const refused = { code: "insufficient_memory", message: "insufficient memory: the model needs more memory" };

fake_bridge_suite();

describe("ModelsView loading", () => {
  it.each([
    {
      name: "a compatible card loads at once",
      card: {},
      started: [{ modelId: "m1", acceptRisk: false }],
      dialog: null,
    },
    { name: "a card over the budget asks for the risk first", card: RISKY, dialog: "Load Model m1 anyway?", started: [] },
    {
      name: "the accepted risk loads with acceptRisk",
      card: RISKY,
      confirm: ["Load anyway"],
      dialog: null,
      started: [{ modelId: "m1", acceptRisk: true }],
    },
    {
      name: "a tight card warns first",
      card: { compatibility: "limited", needs_load_warning: true, reasons: ["models.reason.close_to_budget"] },
      dialog: "Load Model m1?",
      started: [],
    },
    {
      name: "the confirmed warning loads without the risk",
      card: { compatibility: "limited", needs_load_warning: true },
      confirm: ["Load"],
      dialog: null,
      started: [{ modelId: "m1", acceptRisk: false }],
    },
    {
      name: "another running model asks to switch",
      card: {},
      plan: { requires_unload: true, from_model_id: "other" },
      dialog: "Switch models?",
      started: [],
    },
    {
      name: "the model already loaded loads without the switch dialog",
      card: {},
      plan: { requires_unload: true, from_model_id: "m1" },
      dialog: null,
      started: [{ modelId: "m1", acceptRisk: false }],
    },
    {
      name: "a refused load whose fresh card needs the risk opens the risk dialog, not the banner",
      card: {},
      refusal: RISKY,
      dialog: "Load Model m1 anyway?",
      started: [{ modelId: "m1", acceptRisk: false }],
    },
    {
      name: "the same refusal with the risk accepted is shown on the card",
      card: RISKY,
      refusal: RISKY,
      confirm: ["Load anyway"],
      dialog: null,
      started: [{ modelId: "m1", acceptRisk: true }],
      beside: "There is not enough free memory to load this model right now.",
    },
    {
      name: "a refusal whose fresh card still fits is shown on the card",
      card: {},
      refusal: {},
      dialog: null,
      started: [{ modelId: "m1", acceptRisk: false }],
      beside: "There is not enough free memory to load this model right now.",
    },
  ] as {
    name: string;
    card: Partial<ModelCard>;
    plan?: Partial<SwitchPlan>;
    refusal?: Partial<ModelCard>;
    confirm?: string[];
    dialog: string | null;
    started: unknown[];
    beside?: string;
  }[])("$name", async (c) => {
    const b = backend([card("m1", c.card)], { plan: plan(c.plan) });
    if (c.refusal) {
      b.replies.start_runtime = () => {
        // The budget moved: the list now judges the card again.
        state.cards = [card("m1", c.refusal)];
        throw refused;
      };
    }
    await open(b);
    await click(in_card("m1").getByTestId("card-load"));
    for (const name of c.confirm ?? []) await press(name);

    expect(dialog_title()).toBe(c.dialog);
    expect(args_of("start_runtime")).toEqual(c.started);
    expect(banner()).toBeNull();
    if (c.beside) expect(failure_beside("m1")).toContain(c.beside);
    else expect(failure_beside("m1")).toBeNull();
    // A load, failed or not, hands the runtime's state to the shell; a refusal that asks for the risk does not.
    const told = c.started.length > 0 && !(c.refusal && c.dialog);
    expect(onRuntimeChange).toHaveBeenCalledTimes(told ? 1 : 0);
    // The refusal re-reads the list; the risk dialog then follows a refresh.
    if (c.refusal && c.dialog) expect(args_of("list_models").length).toBeGreaterThanOrEqual(3);
  });

  it.each([
    [0, false, null],
    [2, true, "2 answers are still being written and will be stopped."],
  ])("the switch dialog with %i answers running switches with interruptGeneration %s", async (running, interrupt, sentence) => {
    const switching = { requires_unload: true, from_model_id: "other", recoverable_bytes: 3 * GIB, generations_in_flight: running };
    await open(backend([card("m1")], { plan: plan(switching) }), READY);
    await click(in_card("m1").getByTestId("card-load"));
    const body = within(screen.getByRole("dialog")).getByText(/will be stopped and/).textContent ?? "";
    expect(body).toContain("other will be stopped and m1 loaded in its place.\nStopping it frees about 3 GB.");
    if (sentence) expect(body).toContain(sentence);
    else expect(body).not.toContain("being written");
    await press("Stop and switch");
    expect(args_of("switch_model")).toEqual([{ modelId: "m1", interruptGeneration: interrupt, acceptRisk: false }]);
    expect(onRuntimeChange).toHaveBeenCalledWith(READY);
  });

  it("the risk dialog says what the model needs against the budget; cancelling only closes it", async () => {
    await open(backend([card("m1", RISKY)]));
    await click(in_card("m1").getByTestId("card-load"));
    expect(screen.getByRole("dialog").querySelector(".modal__body")?.textContent).toBe(
      [
        "This model needs more memory than Quelvarn considers safe right now.",
        "It needs about 12 GB.",
        "Quelvarn would give a model at most 8 GB right now.",
        "It would be loaded with a context of 4,096 tokens.",
        "Your computer may slow down a lot, and other apps may be pushed out of memory or close.",
      ].join("\n"),
    );
    await press("Cancel");
    expect(dialog_title()).toBeNull();
    expect(args_of("plan_model_switch")).toEqual([]);
  });
});

describe("ModelsView downloads", () => {
  const offered = (id: string) => card(id, { installed: false, verified: false });

  it("shows progress, then a failed download with the resume offer its refresh finds", async () => {
    await open(backend([offered("m1"), offered("m2")]));
    emit({ model_id: "m1", state: "downloading", received_bytes: 5 * GIB, total_bytes: 8 * GIB, bytes_per_second: 1024 ** 2 });
    expect(in_card("m1").getByTestId("download-percent").textContent).toBe("62%");
    expect(in_card("m1").getByTestId("download-bar").style.width).toBe("62.5%");
    expect(in_card("m1").getByTestId("download-progress").textContent).toContain("5 GB / 8 GB · 1 MB/s");
    expect(in_card("m1").queryByTestId("card-download")).toBeNull();
    expect(in_card("m2").getByTestId("card-download")).toBeTruthy();

    state.partials.m1 = { model_id: "m1", received_bytes: 5 * GIB, total_bytes: 8 * GIB, started_at: 1 };
    emit({ model_id: "m1", state: "failed", code: "network", message: "io error: the connection was reset", kept_bytes: 5 * GIB });
    await act(() => settle());
    expect(in_card("m1").getByTestId("download-failure").textContent).toContain("press Resume to continue");
    expect(in_card("m1").getByTestId("download-failure-cause").textContent).toBe("The connection was reset.");
    expect(in_card("m1").getByTestId("resume-offer").textContent).toBe("5 GB of 8 GB already downloaded.");
    expect(in_card("m1").getByTestId("card-resume")).toBeTruthy();
  });

  it("a payload for a model without a card is kept and never shown; a cancelled one brings Download back", async () => {
    await open(backend([offered("m1")]));
    emit({ model_id: "ghost", state: "done" }, { model_id: "m1", state: "queued" });
    await act(() => settle());
    expect(screen.getAllByTestId("model-card")).toHaveLength(1);
    expect(in_card("m1").getByTestId("download-bar").className).toContain("sweep");
    const reads = args_of("list_models").length;
    emit({ model_id: "m1", state: "cancelled" });
    await act(() => settle());
    expect(in_card("m1").getByTestId("card-download")).toBeTruthy();
    // "ghost" finished (one refresh); a cancel starts none.
    expect(args_of("list_models").length).toBe(reads);
  });

  it("a cancel that kept part of the file offers Resume, Start over and Discard at once", async () => {
    await open(backend([offered("m1")]));
    emit({ model_id: "m1", state: "downloading", received_bytes: 2 * GIB, total_bytes: 8 * GIB, bytes_per_second: 1 });
    state.partials.m1 = { model_id: "m1", received_bytes: 2 * GIB, total_bytes: 8 * GIB, started_at: 1 };
    emit({ model_id: "m1", state: "cancelled" });
    await act(() => settle());
    expect(args_of("get_partial_download").at(-1)).toEqual({ modelId: "m1" });
    expect(in_card("m1").getByTestId("resume-offer").textContent).toBe("2 GB of 8 GB already downloaded.");
    for (const action of ["card-resume", "card-start-over", "card-discard"]) expect(in_card("m1").getByTestId(action)).toBeTruthy();
    expect(in_card("m1").queryByTestId("card-download")).toBeNull();
  });

  it("a partial without a total offers Resume; Start over forgets it even when it fails", async () => {
    const b = backend([offered("m1")], {
      partials: { m1: { model_id: "m1", received_bytes: 300 * 1024 ** 2, total_bytes: null, started_at: 1 } },
    });
    b.replies.download_model = () => {
      throw { code: "invalid_input", message: "invalid input: m1 is already downloading" };
    };
    await open(b);
    expect(in_card("m1").getByTestId("resume-offer").textContent).toBe("300 MB already downloaded.");
    await click(in_card("m1").getByTestId("card-start-over"));
    expect(args_of("download_model")).toEqual([{ modelId: "m1", restart: true }]);
    expect(banner()).toBe("That input is not valid.");
    expect(in_card("m1").queryByTestId("resume-offer")).toBeNull();
    expect(in_card("m1").getByTestId("card-download")).toBeTruthy();
  });

  it("Download asks first, with the size, publisher and licence", async () => {
    await open(backend([offered("m1")]));
    await click(in_card("m1").getByTestId("card-download"));
    expect(screen.getByRole("dialog").textContent).toContain("Download Model m1 (1 GB) from Maker? Licence: MIT");
    await press("Download it");
    expect(args_of("download_model")).toEqual([{ modelId: "m1", restart: false }]);
  });

  it("a failing refresh keeps the cards on screen under the banner", async () => {
    const b = backend([offered("m1")]);
    await open(b);
    b.replies.get_hardware_report = () => {
      throw { code: "io", message: "io error: cannot read /proc/meminfo" };
    };
    emit({ model_id: "m1", state: "done" });
    await act(() => settle());
    expect(banner()).toBe("A file could not be read or written.");
    expect(card_node("m1")).toBeTruthy();
  });
});

describe("ModelsView installed models", () => {
  it("lists the cards in the order returned, tells same-named ones apart by file, and names the loaded one by id", async () => {
    await open(
      backend([
        card("catalogue-a", { installed: false }),
        card("catalogue-b", { installed: false }),
        card("own-one", { name: "Llama", installed: true }),
        card("own-two", { name: "Llama", installed: true }),
      ]),
      { ...READY, model_id: "own-two" },
    );
    const ids = screen.getAllByTestId("model-card").map((node) => node.dataset.modelId);
    expect(ids).toEqual(["catalogue-a", "catalogue-b", "own-one", "own-two"]);
    expect(in_card("own-one").getByTestId("model-file-name").textContent).toBe("own-one.gguf");
    expect(in_card("own-two").getByTestId("model-file-name").textContent).toBe("own-two.gguf");
    expect(in_card("catalogue-a").queryByTestId("model-file-name")).toBeNull();
    expect(screen.getByText("Ready · own-two")).toBeTruthy();
  });

  it("names each installed file damaged, verified or not verified, and a damaged one never verified", async () => {
    await open(
      backend([
        card("cut", { damaged: true, verified: true }),
        card("whole", { damaged: false, verified: true }),
        card("own", { damaged: false, verified: false }),
        card("absent", { installed: false, verified: false }),
      ]),
    );
    const words = ["Damaged", "Verified", "Not verified"];
    const shown = (id: string) => words.filter((word) => in_card(id).queryByText(word, { exact: true }) !== null);
    expect(shown("cut")).toEqual(["Damaged"]);
    expect(shown("whole")).toEqual(["Verified"]);
    expect(shown("own")).toEqual(["Not verified"]);
    expect(shown("absent")).toEqual([]);
  });

  // The page learns from the answer whether the file is damaged, beyond the life of this view.
  it.each([
    ["mismatch", { result: "mismatch", expected: "a", actual: "b" }, true],
    ["no_trusted_checksum", { result: "no_trusted_checksum", actual: "b" }, false],
    ["verified", { result: "verified", sha256: "b" }, false],
  ])("Re-check with %s", async (_name, outcome, danger) => {
    const b = backend([card("m1"), card("m2")]);
    b.replies.verify_model = () => outcome;
    await open(b);
    damagedModels.found_damaged("m1");
    damagedModels.found_damaged("m2");
    await click(in_card("m1").getByTestId("card-verify"));
    const notice = in_card("m1").getByTestId("verification").closest(".notice")!;
    expect(notice.getAttribute("role")).toBe(danger ? "alert" : null);
    expect(notice.className).toContain(danger ? "notice--danger" : "notice--neutral");
    expect([...damagedModels.snapshot()].sort()).toEqual(danger ? ["m1", "m2"] : ["m2"]);
  });

  it("Delete asks, deletes, hands the status to the shell and refreshes", async () => {
    const b = backend([card("m1")]);
    b.replies.delete_model = () => {
      state.cards = [card("m1", { installed: false, verified: false })];
      return null;
    };
    await open(b);
    await click(in_card("m1").getByTestId("card-delete"));
    expect(screen.getByRole("dialog").textContent).toContain("Delete this model file from your disk?");
    await press("Delete");
    expect(args_of("delete_model")).toEqual([{ modelId: "m1" }]);
    expect(onRuntimeChange).toHaveBeenCalledWith(READY);
    expect(card_node("m1").dataset.installed).toBe("false");
    expect(in_card("m1").getByTestId("card-download")).toBeTruthy();
  });

  it.each([
    [
      "deleted",
      async () => {
        await click(in_card("m1").getByTestId("card-delete"));
        await press("Delete");
      },
    ],
    ["downloaded anew", async () => emit({ model_id: "m1", state: "done" })],
  ])("forgets that a model's file was damaged once it is %s", async (_case, change) => {
    const b = backend([card("m1"), card("m2")]);
    b.replies.delete_model = () => null;
    await open(b);
    damagedModels.found_damaged("m1");
    damagedModels.found_damaged("m2");
    await change();
    await act(() => settle());
    expect([...damagedModels.snapshot()]).toEqual(["m2"]);
  });

  // Whoever found it, a damaged file's card offers what helps (Re-check, Delete) and never Load; after a
  // Re-check its words do not ask for another.
  const cut = "invalid input: the file of m1 has 10 bytes, but it had 20 when it was installed: it is incomplete or damaged";
  it.each([
    ["the listing", { damaged: true }, async () => undefined, false],
    ["the shell (a start-up load refused)", {}, async () => act(() => damagedModels.found_damaged("m1")), false],
    [
      "its own load",
      {},
      async (b: FakeBridge) => {
        b.replies.start_runtime = () => {
          throw { code: "model_damaged", message: cut, fields: { model_id: "m1" } };
        };
        await click(in_card("m1").getByTestId("card-load"));
      },
      false,
    ],
    [
      "a Re-check's mismatch",
      {},
      async (b: FakeBridge) => {
        b.replies.verify_model = () => ({ result: "mismatch", expected: "a", actual: "b" });
        await click(in_card("m1").getByTestId("card-verify"));
      },
      true,
    ],
    [
      "a Re-check refused as damaged",
      {},
      async (b: FakeBridge) => {
        b.replies.verify_model = () => {
          throw { code: "model_damaged", message: cut };
        };
        await click(in_card("m1").getByTestId("card-verify"));
      },
      true,
    ],
  ] as const)("offers no Load for a file found damaged by %s", async (_source, listed, find, rechecked) => {
    const b = backend([card("m1", listed), card("m2")]);
    b.replies.get_runtime_status = () => ({ state: "idle" });
    await open(b);
    // Until something says so, the file is loaded like any other.
    if (!("damaged" in listed)) expect(in_card("m1").getByTestId("card-load")).toBeTruthy();
    await find(b);
    await act(() => settle());
    expect(in_card("m1").queryByTestId("card-load")).toBeNull();
    expect(in_card("m1").getByText("Damaged", { exact: true })).toBeTruthy();
    expect(in_card("m1").getByTestId("card-verify")).toBeTruthy();
    expect(in_card("m1").getByTestId("card-delete")).toBeTruthy();
    expect(in_card("m2").getByTestId("card-load")).toBeTruthy();
    if (rechecked) expect(card_node("m1").textContent).not.toContain("Re-check it");
  });

  it("disables every action and the panel while one runs", async () => {
    const b = backend([card("m1"), card("m2")]);
    let finish: (plan: unknown) => void = () => undefined;
    b.replies.plan_model_load = () => new Promise((resolve) => (finish = resolve));
    await open(b);
    await click(in_card("m1").getByTestId("card-inspect"));
    expect((in_card("m2").getByTestId("card-load") as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByTestId("own-choose") as HTMLButtonElement).disabled).toBe(true);
    finish({
      context_length: 4096,
      gpu_layers: 0,
      threads: 4,
      accelerator: "cpu",
      kv_cache_bytes: 512 * 1024 ** 2,
      memory_budget_bytes: 8 * GIB,
      estimated_total_bytes: 3 * GIB,
      notes: ["runtime.note.cpu_only_fallback"],
    });
    await act(() => settle());
    expect(in_card("m1").getByTestId("load-plan").textContent).toContain("3 GB / 8 GB");
    expect((in_card("m2").getByTestId("card-load") as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("failed loads", () => {
  const LOG = Array.from({ length: 20 }, (_, line) => `llama: log line ${line}`).join("\n");
  const crashed = `runtime error: the backend exited with status 1 while loading m1. Last output:\n${LOG}`;
  const fields = { reason: "exited_while_loading" };
  const failed: RuntimeStatus = { state: "failed", code: "runtime", message: crashed, fields };
  const why = "The inference server stopped while it was loading the model.";

  it("say why on the card and in the runtime check, with the server's output folded away", async () => {
    const b = backend([card("m1", { installed: true, loadable: true })]);
    b.replies.start_runtime = () => {
      throw { code: "runtime", message: crashed, fields };
    };
    b.replies.get_runtime_status = () => failed;
    const view = await open(b);
    await click(in_card("m1").getByTestId("card-load"));
    // Beside the Load that asked, and in the runtime check (with Retry), never in the banner far above.
    expect(banner()).toBeNull();
    expect(failure_beside("m1")).toContain("The model could not be loaded.");
    expect(text_of("card-failure-cause")).toContain(why);
    expect(onRuntimeChange).toHaveBeenCalledWith(failed);
    view.rerender(<ModelsView language="en" runtime={failed} onRuntimeChange={onRuntimeChange} damagedModels={damagedModels} />);
    await act(() => settle());
    expect(screen.getByTestId("runtime-check-text").textContent).toBe("The runtime reported a failure.");
    expect(screen.getByTestId("runtime-check-text-cause").textContent).toContain(why);
    const details = screen.getByTestId("runtime-check-text-details");
    expect(details.tagName).toBe("DETAILS");
    expect((details as HTMLDetailsElement).open).toBe(false);
    expect(details.querySelector("code")?.textContent).toBe(crashed);
    expect(screen.getByTestId("runtime-check").textContent?.match(/log line/g)).toHaveLength(20);
  });

  it("that leave the runtime as it was are shown on the card, with the back end's reason", async () => {
    const b = backend([card("m1", { installed: true, loadable: true })]);
    b.replies.start_runtime = () => {
      throw {
        code: "insufficient_memory",
        message: "not enough memory: this machine is under critical memory pressure; close something before loading m1",
      };
    };
    await open(b);
    await click(in_card("m1").getByTestId("card-load"));
    expect(banner()).toBeNull();
    expect(failure_beside("m1")).toContain("There is not enough free memory to load this model right now.");
    expect(text_of("card-failure-cause")).toBe(
      "This machine is under critical memory pressure; close something before loading Model m1.",
    );
  });

  it("show on the card once the cards are read again, when every action can be used again", async () => {
    const b = backend([card("m1", { installed: true }), card("m2", { installed: false })]);
    b.replies.start_runtime = () => {
      throw { code: "model_damaged", message: "invalid input: model checksum mismatch", fields: { reason: "checksum_mismatch" } };
    };
    b.replies.get_runtime_status = () => ({ state: "idle" });
    await open(b);
    let read: (cards: ModelCard[]) => void = () => undefined;
    b.replies.list_models = () => new Promise((resolve) => (read = resolve));
    await click(in_card("m1").getByTestId("card-load"));
    // The failed load's read of the cards is still out: the view is busy and says nothing yet.
    expect(failure_beside("m1")).toBeNull();
    expect((in_card("m2").getByTestId("card-download") as HTMLButtonElement).disabled).toBe(true);
    read(state.cards);
    await act(() => settle());
    expect(failure_beside("m1")).toBe(
      "The model file is damaged or cannot be read. Re-check it, or delete it and download it again.",
    );
    expect((in_card("m2").getByTestId("card-download") as HTMLButtonElement).disabled).toBe(false);
  });

  it("a switch to a damaged model that stopped the loaded one reads the cards again and says so on the card", async () => {
    const b = backend([card("a", { installed: true, loaded: true }), card("b", { installed: true })], {
      plan: plan({ requires_unload: true, from_model_id: "a" }),
    });
    const damaged =
      "invalid input: stopped the previous model but b still would not load: model checksum mismatch; verify or replace the weights in Models";
    b.replies.switch_model = () => {
      // The switch stopped a before b failed.
      state.cards = [card("a", { installed: true }), card("b", { installed: true })];
      throw { code: "model_damaged", message: damaged, fields: { reason: "checksum_mismatch" } };
    };
    b.replies.get_runtime_status = () => ({ state: "idle" });
    await open(b, { ...READY, model_id: "a" });
    await click(in_card("b").getByTestId("card-load"));
    await press("Stop and switch");

    expect(onRuntimeChange).toHaveBeenCalledWith({ state: "idle" });
    expect(in_card("a").queryByText("Loaded")).toBeNull();
    expect(in_card("a").getByTestId("card-load")).toBeTruthy();
    expect(banner()).toBeNull();
    expect(failure_beside("a")).toBeNull();
    // The user is in Models already: the sentence does not send them there.
    expect(text_of("card-failure")).toBe(
      "The model file is damaged or cannot be read. Re-check it, or delete it and download it again.",
    );
    expect(text_of("card-failure-cause")).toBe("The file's contents do not match the checksum published for it.");
    // The next action starts without the old failure.
    b.replies.verify_model = () => ({ result: "mismatch", expected: "x", actual: "y" });
    await click(in_card("b").getByTestId("card-verify"));
    expect(failure_beside("b")).toBeNull();
  });

  it("a re-check that fails says so on its card, and drops the card's earlier result", async () => {
    const b = backend([card("m1", { installed: true, loadable: true })]);
    b.replies.verify_model = () => ({ result: "no_trusted_checksum", actual: "y" });
    await open(b);
    await click(in_card("m1").getByTestId("card-verify"));
    expect(in_card("m1").getByTestId("verification")).toBeTruthy();
    b.replies.verify_model = () => {
      throw {
        code: "model_damaged",
        message: "invalid input: the file of m1 has 10 bytes, but it had 20 when it was installed: it is incomplete or damaged",
      };
    };
    await click(in_card("m1").getByTestId("card-verify"));
    expect(banner()).toBeNull();
    expect(in_card("m1").queryByTestId("verification")).toBeNull();
    // Re-check was the button just pressed: the sentence says what is left to do.
    expect(in_card("m1").getByTestId("card-failure").textContent).toBe(
      "The model file is damaged or cannot be read. Delete it and download it again.",
    );
    expect(damagedModels.snapshot().has("m1")).toBe(true);
  });

  describe("where a re-check's outcome shows", () => {
    const scrolled = record_scrolls();

    it.each([
      [
        "refused as damaged",
        "card-failure",
        () => {
          throw { code: "model_damaged", message: "invalid input: the file of m1 has 10 bytes", fields: { model_id: "m1" } };
        },
      ],
      ["a mismatch", "verification", () => ({ result: "mismatch", expected: "a", actual: "b" })],
    ])("%s: once the cards are read again, in view together with the Delete it asks for", async (_case, shown, verify) => {
      const b = backend([card("m1"), card("m2")]);
      b.replies.verify_model = verify;
      await open(b);
      // Nothing happened yet: no card is brought into view.
      expect(scrolled).toEqual([]);
      let read: (cards: ModelCard[]) => void = () => undefined;
      b.replies.list_models = () => new Promise((resolve) => (read = resolve));
      await click(in_card("m1").getByTestId("card-verify"));
      // Shown before the new listing, it would be moved by it after it was brought into view.
      expect(in_card("m1").queryByTestId(shown)).toBeNull();
      read(state.cards);
      await act(() => settle());
      const outcome = in_card("m1").getByTestId(shown);
      expect(scrolled).toHaveLength(1);
      expect(scrolled[0].contains(outcome)).toBe(true);
      expect(scrolled[0].contains(in_card("m1").getByTestId("card-delete"))).toBe(true);
    });
  });
});

describe("RuntimeCheckCard", () => {
  it("a not configured runtime whose check answers ready still says the program is missing", async () => {
    await open(backend([card("m1")]), { state: "not_configured", reason: "runtime.backend_missing" });
    expect(args_of("recheck_runtime")).toEqual([{ retry: false }]);
    expect(screen.getByTestId("runtime-check-text").textContent).toBe(
      "The program that runs models is missing from this installation.",
    );
  });

  it("Check again retries, words the problem with its path and folds the detail", async () => {
    const b = backend([card("m1")]);
    b.replies.recheck_runtime = (args) =>
      args?.retry
        ? ({ state: "blocked", path: "/opt/llama-server", detail: "permission denied" } satisfies BackendCheck)
        : null;
    await open(b, { state: "not_configured", reason: "runtime.backend_missing" });
    await click(screen.getByTestId("runtime-check-again"));
    expect(screen.getByTestId("runtime-check-text").textContent).toContain("blocked the inference program at /opt/llama-server");
    expect(screen.getByTestId("runtime-check").querySelector("details code")?.textContent).toBe("permission denied");
    expect(onRuntimeChange).toHaveBeenCalledWith(READY);
  });

  it("drops a check answer that arrives after the card was hidden", async () => {
    const b = backend([card("m1")]);
    const answers: ((check: BackendCheck) => void)[] = [];
    b.replies.recheck_runtime = () => new Promise((resolve) => answers.push(resolve));
    const failed: RuntimeStatus = { state: "failed", code: "runtime", message: "the server crashed" };
    const view = await open(b, failed);
    view.rerender(<ModelsView language="en" runtime={{ state: "idle" }} onRuntimeChange={onRuntimeChange} damagedModels={damagedModels} />);
    view.rerender(<ModelsView language="en" runtime={failed} onRuntimeChange={onRuntimeChange} damagedModels={damagedModels} />);
    await act(() => settle());
    await act(async () => answers[0]({ state: "missing", path: "/opt/llama-server" }));
    expect(screen.getByTestId("runtime-check-text").textContent).toBe("The runtime reported a failure.");
    expect(screen.getByTestId("runtime-check-text-cause").textContent).toBe("The server crashed.");
    await act(async () => answers[1]({ state: "missing", path: "/opt/llama-server" }));
    expect(screen.getByTestId("runtime-check-text").textContent).toContain("missing at /opt/llama-server");
  });

  it("offers no Retry of a load refused for a file known damaged, until a new file makes it unknown", async () => {
    const refusal = { code: "model_damaged", message: "invalid input: /models/m1.gguf is not a GGUF model file" };
    await open(backend([card("m1")]), { state: "failed", ...refusal });
    expect(screen.queryByTestId("runtime-retry")).toBeNull();

    cleanup();
    await open(backend([card("m1")]), { state: "failed", ...refusal, fields: { model_id: "m1" } });
    // What the shell learns from the status.
    act(() => damagedModels.found_damaged("m1"));
    expect(screen.getByTestId("runtime-check-text").textContent).toBe("The runtime reported a failure.");
    expect(screen.queryByTestId("runtime-retry")).toBeNull();
    emit({ model_id: "m1", state: "done" });
    await act(() => settle());
    expect(screen.getByTestId("runtime-retry")).toBeTruthy();
  });

  it("Retry on a failed runtime restarts it", async () => {
    const b = backend([card("m1")]);
    b.replies.restart_runtime = () => READY;
    await open(b, { state: "failed", code: "runtime", message: "the server crashed" });
    await click(screen.getByTestId("runtime-retry"));
    expect(b.commands()).toContain("restart_runtime");
    expect(onRuntimeChange).toHaveBeenCalledWith(READY);
  });
});

describe("ModelsView runtime", () => {
  it("shows the diagnostics while a model runs", async () => {
    await open(backend([card("m1"), card("other", { loaded: true })]), READY);
    const diagnostics = screen.getByTestId("runtime-diagnostics").textContent ?? "";
    for (const part of ["b1", "4,096 tokens", "1 GB", "64 MB", "900 ms", "127.0.0.1:4100", "77", "No usable graphics"]) {
      expect(diagnostics).toContain(part);
    }
    expect(in_card("other").queryByTestId("card-load")).toBeNull();
  });

  it("Stop model hands the new status to the shell", async () => {
    const b = backend([card("m1")]);
    b.replies.stop_runtime = () => ({ state: "idle" });
    await open(b, READY);
    await click(screen.getByTestId("runtime-stop"));
    expect(onRuntimeChange).toHaveBeenCalledWith({ state: "idle" });
  });
});
