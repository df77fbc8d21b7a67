import { act, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { AppInfo, UpdateInfo } from "../ipc/types";
import { click, fake_bridge_suite, FakeBridge, install_bridge, settle, text_of } from "../test/fake_bridge";
import { APP_INFO } from "../test/fixtures";
import { AboutView } from "./AboutView";

const CURRENT: UpdateInfo = {
  current: "1.1.0-beta.4",
  latest: "1.1.0-beta.4",
  newer_available: false,
  download_page: "https://quelvarn.app/download",
};
const NEWER: UpdateInfo = { ...CURRENT, latest: "1.2.0", newer_available: true };
const failing = (code: string) => () => {
  throw { code, message: `${code}: refused` };
};

let bridge: FakeBridge;

function backend(extra: FakeBridge["replies"] = {}) {
  return new FakeBridge({
    check_for_update: () => CURRENT,
    export_diagnostics: () => "Quelvarn diagnostics",
    "shell:dialog.save": () => "/home/me/quelvarn-diagnostics.txt",
    save_text_file: (args) => args?.path,
    third_party_notices: () => "zlib License\n\nCopyright (C) Jean-loup Gailly",
    "shell:dialog.message": () => "Open in browser",
    "shell:opener.open_url": () => null,
    report_interface_error: () => null,
    ...extra,
  });
}

async function open(b: FakeBridge, info: AppInfo | null = APP_INFO) {
  bridge = install_bridge(b);
  render(<AboutView info={info} />);
  await act(() => settle());
}

const by_id = (id: string) => screen.getByTestId(id);
const rows = () =>
  Object.fromEntries(
    within(by_id("about-credits"))
      .getAllByRole("definition")
      .map((value) => [value.previousElementSibling?.textContent, value.textContent]),
  );

fake_bridge_suite();

describe("AboutView facts", () => {
  it("shows the build, the platform and the folders from the app info", async () => {
    await open(backend(), { ...APP_INFO, vendor: "Maker", homepage: "https://maker.example" });
    expect(rows()).toEqual({
      Developer: "Maker",
      Website: "https://maker.example",
      Version: "1.1.0-beta.4",
      "Plugin host API": "0.2.0",
      "Database schema": "v3",
      Platform: "linux / x86_64",
    });
    expect(within(by_id("about-folders")).getByText("/data/models")).toBeTruthy();
    expect(bridge.calls).toEqual([]);
  });

  it("shows dashes and the fixed maker while the app info is missing, and no folders", async () => {
    await open(backend(), null);
    expect(rows()).toEqual({
      Developer: "Quelvarn",
      Website: "https://quelvarn.app",
      Version: "—",
      "Plugin host API": "—",
      "Database schema": "—",
      Platform: "—",
    });
    expect(screen.queryByTestId("about-folders")).toBeNull();
  });
});

describe("AboutView update check", () => {
  it("is disabled while it runs and then says whether a newer version exists", async () => {
    let answer!: (info: UpdateInfo) => void;
    await open(backend({ check_for_update: () => new Promise<UpdateInfo>((resolve) => (answer = resolve)) }));
    const button = by_id("about-check-update") as HTMLButtonElement;
    await click(button);
    expect(button.disabled).toBe(true);
    expect(button.textContent).toBe("Loading…");
    await click(button);
    expect(bridge.commands()).toEqual(["check_for_update"]);
    await act(async () => {
      answer(NEWER);
      await settle();
    });
    expect(button.disabled).toBe(false);
    expect(text_of("about-update")).toBe("Version 1.2.0 is available; you have 1.1.0-beta.4.");
  });

  it.each([
    [CURRENT, "You have the latest version (1.1.0-beta.4).", false],
    [NEWER, "Version 1.2.0 is available; you have 1.1.0-beta.4.", true],
  ])("words the answer %#", async (info, text, offers_download) => {
    await open(backend({ check_for_update: () => info }));
    await click(by_id("about-check-update"));
    expect(text_of("about-update")).toBe(text);
    expect(screen.queryByTestId("about-open-download") !== null).toBe(offers_download);
  });

  it("opens the download page only after the confirmation", async () => {
    await open(backend({ check_for_update: () => NEWER }));
    await click(by_id("about-check-update"));
    await click(by_id("about-open-download"));
    const asked = bridge.calls.find((call) => call.command === "shell:dialog.message")?.args;
    expect(asked?.title).toBe("Download the new version");
    expect(String(asked?.message)).toMatch(/SHA-256.*\n\nhttps:\/\/quelvarn\.app\/download$/s);
    expect(bridge.calls.filter((call) => call.command === "shell:opener.open_url").map((call) => call.args)).toEqual([
      { url: "https://quelvarn.app/download" },
    ]);
  });

  it("drops an earlier answer when a later check fails", async () => {
    await open(backend());
    await click(by_id("about-check-update"));
    expect(text_of("about-update")).not.toBeNull();
    bridge.replies.check_for_update = failing("network");
    await click(by_id("about-check-update"));
    expect(text_of("about-update")).toBeNull();
    expect(text_of("about-error")).toBe("Quelvarn could not reach the server. Check the internet connection and try again.");
  });
});

describe("AboutView diagnostics export", () => {
  it("saves the report where the user chose and says where", async () => {
    await open(backend());
    await click(by_id("about-export"));
    const asked = bridge.calls.find((call) => call.command === "shell:dialog.save")?.args;
    expect(asked).toEqual({
      title: "Save the diagnostics report",
      defaultPath: "quelvarn-diagnostics.txt",
      filters: [{ name: "Text", extensions: ["txt"] }],
    });
    expect(bridge.calls.find((call) => call.command === "save_text_file")?.args).toEqual({
      path: "/home/me/quelvarn-diagnostics.txt",
      contents: "Quelvarn diagnostics",
    });
    expect(text_of("about-saved")).toBe(
      "Diagnostics saved to /home/me/quelvarn-diagnostics.txt. They contain no chats, documents or folder names.",
    );
  });

  it.each([
    ["a cancelled dialog", { "shell:dialog.save": () => null }, null],
    ["a refused save", { save_text_file: failing("invalid_input") }, "That input is not valid."],
    ["a failed report", { export_diagnostics: failing("unsupported") }, "This build does not support that yet."],
  ])("%s saves nothing and shows no saved line", async (_name, replies, error) => {
    await open(backend(replies));
    await click(by_id("about-export"));
    expect(text_of("about-saved")).toBeNull();
    expect(text_of("about-error")).toBe(error);
  });
});

describe("AboutView licence notices", () => {
  it("reads the notices again every time they are shown, in a focusable panel", async () => {
    await open(backend());
    const toggle = by_id("about-notices-toggle");
    await click(toggle);
    const panel = document.getElementById("third-party-notices")!;
    expect(panel.textContent).toContain("zlib License");
    expect(panel.tabIndex).toBe(0);
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
    await click(toggle);
    expect(document.getElementById("third-party-notices")).toBeNull();
    expect(toggle.textContent).toBe("Show licences");
    await click(toggle);
    expect(bridge.commands().filter((command) => command === "third_party_notices")).toHaveLength(2);
  });

  it("shows a failed read", async () => {
    await open(backend({ third_party_notices: failing("not_found") }));
    await click(by_id("about-notices-toggle"));
    expect(screen.getByRole("alert").textContent).toBe("That item no longer exists.");
    expect(document.getElementById("third-party-notices")).toBeNull();
  });
});
