import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { catalogues } from "../i18n/catalogues";
import type { AppInfo, AppSettings, RuntimeStatus } from "../ipc/types";
import { fake_bridge_suite, FakeBridge, install_bridge, settle } from "../test/fake_bridge";
import { APP_INFO as INFO, HARDWARE_REPORT, model_card } from "../test/fixtures";
import { AppShell } from "./AppShell";
import { PLACEHOLDER_SETTINGS, RUNTIME_POLL_MS } from "./sections";

function backend(overrides: { info?: Partial<AppInfo>; settings?: Partial<AppSettings>; status?: RuntimeStatus } = {}) {
  let settings: AppSettings = { ...PLACEHOLDER_SETTINGS, onboarding_completed: true, ...overrides.settings };
  return new FakeBridge({
    app_info: () => ({ ...INFO, ...overrides.info }),
    get_settings: () => settings,
    get_runtime_status: () => overrides.status ?? { state: "idle" },
    save_settings: (args) => {
      settings = args?.settings as AppSettings;
      return settings;
    },
  });
}

function nav() {
  return within(screen.getByRole("navigation"));
}

async function boot(bridge?: FakeBridge) {
  if (bridge) install_bridge(bridge);
  render(<AppShell />);
  await act(() => settle());
}

fake_bridge_suite();

describe("AppShell", () => {
  it("shows the browser-only notice and calls nothing outside the shell", async () => {
    await boot();
    expect(screen.getByText(catalogues.t("error.browserOnly"))).toBeTruthy();
    expect(nav().getAllByRole("button")).toHaveLength(7);
    expect(nav().getByRole("button", { current: "page" }).textContent).toBe("Chat");
  });

  it.each([
    ["settings", "Settings"],
    ["models", "Models"],
    [null, "Chat"],
  ] as const)("opens the section named by --open (%s)", async (initial, label) => {
    await boot(backend({ info: { initial_section: initial } }));
    expect(nav().getByRole("button", { current: "page" }).textContent).toBe(label);
    expect(screen.getByText("v1.1.0-beta.4")).toBeTruthy();
  });

  it("keeps the placeholder settings and shows the failure when boot fails", async () => {
    const bridge = backend({ settings: { onboarding_completed: false, language: "de" } });
    bridge.replies.get_settings = () => {
      throw { code: "storage", message: "storage error: database is locked" };
    };
    await boot(bridge);
    expect(screen.getByText(catalogues.t("error.storage"))).toBeTruthy();
    expect(document.documentElement.lang).toBe("en");
    expect(screen.queryByText(catalogues.t("onboarding.welcomeTitle"))).toBeNull();
  });

  it("relabels the sidebar and sets lang when German is chosen, and back", async () => {
    await boot(backend());
    fireEvent.click(nav().getByRole("button", { name: "Settings" }));
    const select = screen.getByLabelText("Language");
    fireEvent.change(select, { target: { value: "de" } });
    await act(() => settle());
    expect(document.documentElement.lang).toBe("de");
    expect(nav().getByRole("button", { name: "Modelle" })).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Sprache"), { target: { value: "en" } });
    await act(() => settle());
    expect(document.documentElement.lang).toBe("en");
    expect(nav().getByRole("button", { name: "Models" })).toBeTruthy();
  });

  it("puts the previous value back when saving a setting fails", async () => {
    const bridge = backend();
    bridge.replies.save_settings = () => {
      throw { code: "storage", message: "storage error: disk I/O error" };
    };
    await boot(bridge);
    fireEvent.click(nav().getByRole("button", { name: "Settings" }));
    fireEvent.change(screen.getByLabelText("Language"), { target: { value: "de" } });
    await act(() => settle());
    expect(document.documentElement.lang).toBe("en");
    expect(screen.getByTestId("setting-failure").textContent).toBe(
      catalogues.t("settings.notSaved", { reason: catalogues.t("error.storage") }),
    );
  });

  it.each([
    ["skip", ["Skip"], "Models"],
    // An installed model is proposed and leads from the model step straight to the last one.
    ["finish", ["Get started", "Continue", "Continue", "Start chatting"], "Chat"],
  ])("shows only the first-run flow until it is left (%s)", async (_way, buttons, landing) => {
    const bridge = backend({ settings: { onboarding_completed: false } });
    bridge.replies.get_hardware_report = () => HARDWARE_REPORT;
    bridge.replies.list_models = () => [model_card("tiny-1b")];
    await boot(bridge);
    expect(screen.queryByRole("navigation")).toBeNull();
    expect(screen.getByText("Step 1 of 5")).toBeTruthy();
    for (const name of buttons) {
      fireEvent.click(screen.getByRole("button", { name }));
      await act(() => settle());
    }
    expect(nav().getByRole("button", { current: "page" }).textContent).toBe(landing);
    const saved = bridge.calls.find((c) => c.command === "save_settings")?.args?.settings as AppSettings;
    expect(saved.onboarding_completed).toBe(true);
  });

  it("polls the runtime every 4 s and keeps the last badge when a poll fails", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const bridge = backend({ status: { state: "idle" } });
    await boot(bridge);
    expect(screen.getByText("No model loaded")).toBeTruthy();
    bridge.replies.get_runtime_status = () => ({ state: "loading", model_id: "tiny-1b" });
    await act(async () => {
      vi.advanceTimersByTime(RUNTIME_POLL_MS);
      await settle();
    });
    expect(screen.getByText("Loading the model… tiny-1b")).toBeTruthy();
    bridge.replies.get_runtime_status = () => {
      throw "the back end has stopped";
    };
    await act(async () => {
      vi.advanceTimersByTime(RUNTIME_POLL_MS);
      await settle();
    });
    expect(screen.getByText("Loading the model… tiny-1b")).toBeTruthy();
  });
});

describe("AppShell damaged model files", () => {
  // The start-up load of the last model was refused as damaged (a changed file of its size, which the
  // listing does not call damaged): the failed status names the model, and neither the chat nor the
  // model's card offers Load. A new file downloaded is not taken back by the next poll of that status.
  it("learns from a start-up load refused as damaged, once", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const message = "invalid input: model checksum mismatch; verify or replace the weights in Models";
    const fields = { reason: "checksum_mismatch", model_id: "tiny-1b" };
    const bridge = backend({ settings: { selected_model_id: "tiny-1b" } });
    Object.assign(bridge.replies, {
      // Each poll answers anew, as the bridge does.
      get_runtime_status: () => ({ state: "failed", code: "model_damaged", message, fields }),
      list_models: () => [model_card("tiny-1b")],
      list_conversations: () => [],
      list_running_answers: () => [],
      get_runtime_diagnostics: () => null,
      get_model_recommendations: () => [],
      get_hardware_report: () => HARDWARE_REPORT,
      get_partial_download: () => null,
      recheck_runtime: () => ({ state: "ready", path: "/bin/llama-server", version: "b1" }),
      report_interface_error: () => null,
    });
    await boot(bridge);
    expect(screen.getByTestId("chat-runtime-failure").textContent).toBe("The runtime reported a failure.");
    expect(screen.queryByRole("button", { name: "Load Model tiny-1b" })).toBeNull();

    fireEvent.click(nav().getByRole("button", { name: "Models" }));
    await act(() => settle());
    const card = () => within(screen.getByTestId("model-card"));
    expect(card().getByText("Damaged", { exact: true })).toBeTruthy();
    expect(card().queryByTestId("card-load")).toBeNull();

    act(() => bridge.emit("models://download", { model_id: "tiny-1b", state: "done" }));
    await act(() => settle());
    expect(card().getByTestId("card-load")).toBeTruthy();
    await act(async () => {
      vi.advanceTimersByTime(RUNTIME_POLL_MS);
      await settle();
    });
    expect(card().getByTestId("card-load")).toBeTruthy();
    expect(card().queryByText("Damaged", { exact: true })).toBeNull();
  });
});

describe("RuntimeBadge texts", () => {
  it.each([
    [{ state: "ready", model_id: "tiny-1b" }, "Ready · tiny-1b"],
    [{ state: "not_configured", reason: "runtime.backend_missing" }, "Runtime unavailable"],
    [{ state: "dormant", model_id: "tiny-1b" }, "Model unloaded"],
    [{ state: "failed", code: "runtime", message: "x" }, "The runtime reported a failure."],
  ])("%o reads %s", async (status, text) => {
    await boot(backend({ status: status as RuntimeStatus }));
    // The badge is the sidebar's; the chat may say the same of a failure.
    expect(within(screen.getByRole("navigation")).getByText(text)).toBeTruthy();
  });
});
