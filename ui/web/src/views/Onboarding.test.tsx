import { act, cleanup, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { AppSettings, DownloadEvent, ModelCard } from "../ipc/types";
import { DamagedModels } from "../shell/damaged_models";
import { PLACEHOLDER_SETTINGS } from "../shell/sections";
import { click, fake_bridge_suite, FakeBridge, install_bridge, settle } from "../test/fake_bridge";
import { GIB, HARDWARE_REPORT, model_card } from "../test/fixtures";
import { Onboarding } from "./Onboarding";

const STORED: AppSettings = { ...PLACEHOLDER_SETTINGS, onboarding_completed: false, selected_model_id: "kept" };

/** A catalogue model that is not installed yet. */
const offered = (id: string, extra: Partial<ModelCard> = {}) => model_card(id, { installed: false, verified: false, ...extra });

let bridge: FakeBridge;
let damaged: DamagedModels;
const onFinish = vi.fn();
const onSkip = vi.fn();

function backend(cards: ModelCard[]) {
  return new FakeBridge({
    get_hardware_report: () => HARDWARE_REPORT,
    list_models: () => cards,
    get_settings: () => STORED,
    save_settings: (args) => args?.settings,
    download_model: () => null,
    cancel_download: () => null,
    select_model: () => null,
    report_interface_error: () => null,
  });
}

/** Opens the flow; `found_damaged` are the models the page already found damaged. */
async function open(b: FakeBridge, found_damaged: string[] = []) {
  cleanup();
  bridge = install_bridge(b);
  onFinish.mockReset();
  onSkip.mockReset();
  damaged = new DamagedModels();
  found_damaged.forEach((id) => damaged.found_damaged(id));
  render(<Onboarding language="en" onFinish={onFinish} onSkip={onSkip} damagedModels={damaged} />);
  await act(() => settle());
}

const step = () => screen.getByTestId("onboarding").dataset.step;
const by_id = (id: string) => screen.getByTestId(id);
const args_of = (command: string) => bridge.args_of(command);

async function to_model_step() {
  await click(by_id("onboarding-start"));
  await click(by_id("onboarding-continue"));
}

async function to_download_step() {
  await to_model_step();
  await click(by_id("onboarding-continue"));
}

function emit(...payloads: DownloadEvent[]) {
  act(() => payloads.forEach((payload) => bridge.emit("models://download", payload)));
}

fake_bridge_suite();

describe("Onboarding proposal", () => {
  it.each([
    {
      name: "an installed model that fits, before any tier",
      cards: [offered("a", { tier: "balanced" }), model_card("b", { fit: "tight" })],
      proposed: "Model b",
      next: "ready",
    },
    {
      name: "the balanced tier when the installed model is too large",
      cards: [model_card("a", { fit: "too_large" }), offered("b", { tier: "fast" }), offered("c", { tier: "balanced" })],
      proposed: "Model c",
      next: "download",
    },
    {
      name: "a recommended model when the balanced one is too large",
      cards: [offered("a", { tier: "balanced", fit: "too_large" }), offered("b", { fit: "unknown", recommended: true })],
      proposed: "Model b",
      next: "download",
    },
    {
      name: "the first that fits well otherwise",
      cards: [offered("a", { fit: "tight" }), offered("b", { fit: "good" }), offered("c", { fit: "good" })],
      proposed: "Model b",
      next: "download",
    },
    { name: "nothing when every model is too large", cards: [offered("a", { fit: "too_large" })], proposed: null, options: 0 },
    {
      name: "nothing, but a choice, when every fit is unknown",
      cards: [offered("a", { fit: "unknown" }), offered("b", { fit: "unknown" })],
      proposed: null,
      options: 2,
    },
  ] as { name: string; cards: ModelCard[]; proposed: string | null; next?: string; options?: number }[])(
    "$name",
    async (c) => {
      await open(backend(c.cards));
      await to_model_step();
      expect(screen.queryByText("Loading…")).toBeNull();
      const continue_button = by_id("onboarding-continue") as HTMLButtonElement;
      if (c.proposed === null) {
        expect(screen.queryByTestId("onboarding-nothing")).not.toBeNull();
        expect(continue_button.disabled).toBe(true);
        const options = screen.queryAllByRole("button", { pressed: false });
        expect(options).toHaveLength(c.options ?? 0);
        if (options.length === 0) return;
        // Picking one of them lets the user go on.
        await click(options[1]);
        expect(continue_button.disabled).toBe(false);
        return;
      }
      // An installed model is not called a download.
      const proposal = by_id("onboarding-proposal").textContent;
      if (c.next === "ready") {
        expect(proposal).toBe(`${c.proposed} is already installed and fits this computer well. It needs about 2 GB of memory.`);
      } else {
        expect(proposal).toContain(`${c.proposed} fits this computer well`);
        expect(proposal).toContain("download");
      }
      await click(continue_button);
      expect(step()).toBe(c.next);
    },
  );

  it.each([
    { name: "the listing", cards: [model_card("a", { damaged: true })], found: [] },
    { name: "a refused load", cards: [model_card("a")], found: ["a"] },
  ])("passes over an installed model whose file $name calls damaged, saying why", async (c) => {
    const next = offered("b", { tier: "balanced" });
    await open(backend([...c.cards, next, offered("c", { fit: "tight" })]), c.found);
    await to_model_step();
    expect(by_id("onboarding-damaged").textContent).toBe(
      "Model a is installed, but its file is damaged, so it cannot be loaded. Delete it under Models and download it again.",
    );
    expect(by_id("onboarding-proposal").textContent).toContain("Model b fits this computer well");
    // Nor is it offered among the alternatives: it can be neither loaded nor downloaded while it is there.
    const options = within(by_id("onboarding-options")).getAllByRole("button");
    expect(options.map((option) => option.dataset.modelId)).toEqual(["b", "c"]);
    await click(by_id("onboarding-continue"));
    expect(step()).toBe("download");
  });

  it("gives up a proposed installed model found damaged later, even on the last step", async () => {
    await open(backend([model_card("a"), offered("b", { tier: "balanced" })]));
    await to_model_step();
    await click(by_id("onboarding-continue"));
    expect(step()).toBe("ready");
    // The start-up load's refusal reaches the page after the listing.
    act(() => damaged.found_damaged("a"));
    expect(step()).toBe("model");
    expect(screen.queryByText("You are ready")).toBeNull();
    expect(by_id("onboarding-damaged").textContent).toContain("Model a is installed, but its file is damaged");
    expect(by_id("onboarding-proposal").textContent).toContain("Model b fits this computer well");
    await click(by_id("onboarding-continue"));
    await click(by_id("onboarding-download"));
    expect(args_of("download_model")).toEqual([{ modelId: "b" }]);
    // The events followed are those of the model that took its place.
    emit({ model_id: "b", state: "done" });
    expect(step()).toBe("ready");
    await click(by_id("onboarding-finish"));
    expect(args_of("select_model")).toEqual([{ modelId: "b" }]);
  });

  it("lists alternatives only with more than one candidate, and a choice changes the download's consent line", async () => {
    await open(backend([offered("a", { tier: "balanced" })]));
    await to_model_step();
    expect(screen.queryByTestId("onboarding-options")).toBeNull();

    await open(
      backend([offered("a", { tier: "balanced" }), offered("b", { file_size_bytes: 3 * GIB, fit: "tight", publisher: null })]),
    );
    await to_model_step();
    const options = within(by_id("onboarding-options"));
    expect(options.getByRole("button", { pressed: true }).textContent).toContain("Model a");
    expect(options.getByRole("button", { pressed: false }).textContent).toContain("3 GB · Tight fit");
    await click(options.getByRole("button", { pressed: false }));
    await click(by_id("onboarding-continue"));
    expect(by_id("onboarding-consent").textContent).toBe("Download Model b (3 GB) from Unknown?");
  });
});

describe("Onboarding download", () => {
  it("follows only the chosen model's events, from progress to the ready step", async () => {
    await open(backend([offered("a", { tier: "balanced" })]));
    await to_download_step();
    await click(by_id("onboarding-download"));
    expect(args_of("download_model")).toEqual([{ modelId: "a" }]);
    expect(screen.queryByTestId("onboarding-skip")).toBeNull();
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Cancel"]);

    emit({ model_id: "other", state: "done" }, { model_id: "other", state: "downloading", received_bytes: 1, total_bytes: 2, bytes_per_second: 1 });
    expect(step()).toBe("download");
    expect(screen.queryByTestId("onboarding-progress")).toBeNull();

    emit({ model_id: "a", state: "downloading", received_bytes: GIB / 2, total_bytes: null, bytes_per_second: 1 });
    expect(by_id("onboarding-progress").textContent).toBe("512 MB");
    expect(by_id("onboarding-progress").querySelector("progress")?.hasAttribute("value")).toBe(false);
    emit({ model_id: "a", state: "downloading", received_bytes: GIB / 2, total_bytes: GIB, bytes_per_second: 1 });
    expect(by_id("onboarding-progress").textContent).toBe("512 MB / 1 GB");
    emit({ model_id: "a", state: "verifying" });
    expect(screen.getByText("Checking the download…")).toBeTruthy();
    emit({ model_id: "a", state: "done" });
    expect(step()).toBe("ready");
    expect(by_id("onboarding-offline").textContent).toBe("After this download, Quelvarn works without an internet connection.");

    // The downloaded model becomes the chosen one, so that the chat offers to load it.
    await click(by_id("onboarding-finish"));
    expect(args_of("select_model")).toEqual([{ modelId: "a" }]);
    expect(onFinish).toHaveBeenCalledTimes(1);
  });

  it("shows a download that reached nothing as such, with its cause, and tries again on the same button", async () => {
    await open(backend([offered("a", { tier: "balanced" })]));
    await to_download_step();
    await click(by_id("onboarding-download"));
    const message = "io error: cannot reach https://hub.example/m.gguf: Could not resolve host: hub.example";
    emit({ model_id: "a", state: "failed", code: "network", message, kept_bytes: 0 });
    expect(by_id("download-failure").textContent).toBe(
      "Quelvarn could not reach the model hub, so nothing was downloaded. Check the internet connection and press Download it to try again.",
    );
    expect(by_id("download-failure-cause").textContent).toBe(
      "Cannot reach https://hub.example/m.gguf: Could not resolve host: hub.example.",
    );
    expect(screen.getByText(message)).toBeTruthy();
    await click(by_id("onboarding-download"));
    expect(args_of("download_model")).toEqual([{ modelId: "a" }, { modelId: "a" }]);
    expect(screen.queryByTestId("download-failure")).toBeNull();
  });

  it("cancels, and offers the step's buttons again once the download says it was cancelled", async () => {
    await open(backend([offered("a", { tier: "balanced" })]));
    await to_download_step();
    await click(by_id("onboarding-download"));
    await click(by_id("onboarding-cancel"));
    expect(args_of("cancel_download")).toEqual([{ modelId: "a" }]);
    expect(screen.queryByTestId("onboarding-download")).toBeNull();
    emit({ model_id: "a", state: "cancelled" });
    expect(screen.queryByTestId("onboarding-download")).not.toBeNull();
    expect(screen.queryByTestId("onboarding-skip")).not.toBeNull();
  });

  it("shows a refused start and stays on the step", async () => {
    const b = backend([offered("a", { tier: "balanced" })]);
    b.replies.download_model = () => {
      throw { code: "invalid_input", message: "invalid input: a is already downloading" };
    };
    await open(b);
    await to_download_step();
    await click(by_id("onboarding-download"));
    expect(by_id("onboarding-error").textContent).toBe("That input is not valid.");
    expect(step()).toBe("download");
    expect(screen.queryByTestId("onboarding-skip")).not.toBeNull();
  });
});

describe("Onboarding ways out", () => {
  it("stores the flag on the record read afresh; finishing with an installed model also makes it the chosen one", async () => {
    await open(backend([model_card("a")]));
    await click(by_id("onboarding-skip"));
    expect(onSkip).toHaveBeenCalledTimes(1);
    expect(args_of("save_settings")).toEqual([{ settings: { ...STORED, onboarding_completed: true } }]);
    expect(args_of("select_model")).toEqual([]);

    await open(backend([model_card("a")]));
    await to_model_step();
    await click(by_id("onboarding-continue"));
    expect(screen.queryByTestId("onboarding-skip")).toBeNull();
    expect(by_id("onboarding-offline").textContent).toBe("Chatting with this model needs no internet connection.");
    await click(by_id("onboarding-finish"));
    expect(onFinish).toHaveBeenCalledTimes(1);
    expect(bridge.commands().slice(-3)).toEqual(["select_model", "get_settings", "save_settings"]);
    expect(args_of("select_model")).toEqual([{ modelId: "a" }]);
  });

  it("leaves the flow even when the flag cannot be saved or the model not chosen", async () => {
    const b = backend([model_card("a")]);
    b.replies.save_settings = () => {
      throw { code: "storage", message: "storage error: database is locked" };
    };
    await open(b);
    await click(by_id("onboarding-skip"));
    expect(onSkip).toHaveBeenCalledTimes(1);

    const gone = backend([model_card("a")]);
    gone.replies.select_model = () => {
      throw { code: "not_found", message: "not found: a is not installed" };
    };
    await open(gone);
    await to_model_step();
    await click(by_id("onboarding-continue"));
    await click(by_id("onboarding-finish"));
    expect(onFinish).toHaveBeenCalledTimes(1);
    expect(args_of("save_settings")).toEqual([{ settings: { ...STORED, onboarding_completed: true } }]);
  });

  it("shows failed reads and proposes nothing, while Skip still works", async () => {
    const b = backend([]);
    b.replies.list_models = () => {
      throw { code: "storage", message: "storage error: x" };
    };
    await open(b);
    expect(by_id("onboarding-error").textContent).toBe("The local database could not complete the request.");
    await to_model_step();
    expect(screen.queryByText("Loading…")).toBeNull();
    expect((by_id("onboarding-continue") as HTMLButtonElement).disabled).toBe(true);
    await click(by_id("onboarding-skip"));
    expect(onSkip).toHaveBeenCalledTimes(1);
  });
});
