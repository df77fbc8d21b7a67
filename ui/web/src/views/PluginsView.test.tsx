import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { HostCall, InstalledPlugin, PluginRuntimeInfo, RunOutcome, RuntimeStatus } from "../ipc/types";
import { init_catalogues } from "../i18n/catalogues";
import { click, fake_bridge_suite, FakeBridge, install_bridge, settle, text_of } from "../test/fake_bridge";
import { record_scrolls } from "../test/scrolls";
import { next_grant } from "./plugins/grants";
import { PluginsView } from "./PluginsView";

const INFO: PluginRuntimeInfo = {
  host_api_version: "0.2.0",
  host_functions: [
    { name: "quelvarn_log", permission: null },
    { name: "quelvarn_storage_get", permission: "storage_local" },
  ],
  memory_limit_bytes: 16 * 1024 * 1024,
  timeout_ms: 15000,
  max_host_calls: 64,
  max_input_bytes: 1048576,
  max_output_bytes: 1048576,
  inference_is_mock: false,
};

function plugin(id: string, extra: Partial<InstalledPlugin> = {}, permissions?: string[]): InstalledPlugin {
  return {
    manifest: {
      id,
      name: `Plugin ${id}`,
      version: "1.0.0",
      host_api: "^0.2",
      kind: "wasm",
      description: null,
      author: null,
      license: null,
      homepage: null,
      entrypoint: "plugin.wasm",
      permissions,
      capabilities: [
        { id: "set", title: "Store a value", description: null, entry: null },
        { id: "get", title: "Read it back", description: null, entry: null },
      ],
      model_requirement: null,
      sha256: null,
    },
    enabled: true,
    granted: { granted: [] },
    installed_at: 1_765_000_000,
    path: `/data/plugins/${id}`,
    compatible: true,
    entry_sha256: null,
    ...extra,
  };
}

const outcome = (output: string, host_calls: HostCall[] = []): RunOutcome => ({
  output,
  used_mock_ai: false,
  host_calls,
  duration_ms: 12,
});

let bridge: FakeBridge;

function backend(list: InstalledPlugin[], extra: FakeBridge["replies"] = {}) {
  return new FakeBridge({
    list_plugins: () => list,
    plugin_runtime_info: () => INFO,
    plugin_logs: () => ["[p] started", "[p] stored v"],
    set_plugin_grant: () => list[0],
    set_plugin_enabled: () => list[0],
    run_plugin_capability: () => outcome('{"value":"v"}'),
    report_interface_error: () => null,
    ...extra,
  });
}

async function open(b: FakeBridge, runtime: RuntimeStatus | null = { state: "idle" }) {
  bridge = install_bridge(b);
  render(<PluginsView language="en" runtime={runtime} />);
  await act(() => settle());
}

const args_of = (command: string) => bridge.args_of(command);
const card_node = (id: string) => screen.getAllByTestId("plugin-card").find((node) => node.dataset.pluginId === id)!;
const card = (id = "p") => within(card_node(id));
const permission_switch = (name: string) =>
  within(screen.getAllByTestId("plugin-permission").find((row) => row.dataset.permission === name)!).getByRole("switch");
const banner = () => screen.queryByTestId("plugins-error")?.textContent ?? null;

async function run_with(text: string) {
  fireEvent.change(screen.getByTestId("runner-input"), { target: { value: text } });
  await click(screen.getByTestId("runner-run"));
}

fake_bridge_suite();

describe("PluginsView grants", () => {
  const asking = ["ai_inference", "storage_local", "network_hosts"];
  const granted = { granted: ["storage_local"], allowed_hosts: ["api.example"] };

  it.each([
    { name: "a switch turned on appends", press: () => permission_switch("ai_inference"), sent: ["storage_local", "ai_inference"] },
    { name: "a switch turned off removes", press: () => permission_switch("storage_local"), sent: [] },
    { name: "grant all is the manifest's order", press: () => screen.getByTestId("plugin-grant-all"), sent: asking },
    { name: "revoke all is empty", press: () => screen.getByTestId("plugin-revoke-all"), sent: [] },
    { name: "the runner's Allow adds the model", press: () => screen.getByTestId("runner-allow"), sent: ["storage_local", "ai_inference"] },
  ])("$name, with the current hosts and paths", async (c) => {
    await open(backend([plugin("p", { granted }, asking)]));
    await click(c.press());
    expect(args_of("set_plugin_grant")).toEqual([
      { request: { id: "p", grant: { granted: c.sent, allowed_hosts: ["api.example"], allowed_paths: [] } } },
    ]);
    // Every change is followed by a fresh read.
    expect(bridge.commands().slice(-3).sort()).toEqual(["list_plugins", "plugin_logs", "plugin_runtime_info"]);
  });

  it("Allow keeps the first occurrence of every entry and never repeats the model", () => {
    const twice = plugin("p", { granted: { granted: ["storage_local", "ai_inference", "storage_local"] } }, asking);
    expect(next_grant(twice, { kind: "allow_inference" }).granted).toEqual(["storage_local", "ai_inference"]);
  });

  it("lets an incompatible plug-in's permissions change while its enable switch is disabled", async () => {
    await open(backend([plugin("p", { compatible: false, enabled: false }, ["storage_local"])]));
    const enable = within(screen.getByTestId("plugin-enable")).getByRole("switch") as HTMLButtonElement;
    expect(enable.disabled).toBe(true);
    await click(permission_switch("storage_local"));
    expect(args_of("set_plugin_grant")).toHaveLength(1);
    expect(screen.getByText("Enable the plugin to run it.")).toBeTruthy();
  });

  it("says so when nothing is requested, and marks the sensitive permissions", async () => {
    await open(backend([plugin("quiet"), plugin("p", {}, ["fs_read_scoped", "storage_local"])]));
    expect(card("quiet").getByText("This plugin asks for no permissions.")).toBeTruthy();
    expect(card("p").getAllByText("Needs explicit consent")).toHaveLength(1);
  });
});

describe("PluginsView runner", () => {
  it("cannot run a blank input and sends any other as typed", async () => {
    await open(backend([plugin("p")]));
    await run_with("   ");
    expect(args_of("run_plugin_capability")).toEqual([]);
    expect((screen.getByTestId("runner-run") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByTestId("runner-capability"), { target: { value: "get" } });
    await run_with(" a ");
    expect(args_of("run_plugin_capability")).toEqual([{ pluginId: "p", capabilityId: "get", input: " a " }]);
    expect(screen.getByTestId("runner-output").textContent).toBe('{"value":"v"}');
    expect(screen.getByText("Took 12 ms")).toBeTruthy();
  });

  it("clears the previous output when a run fails", async () => {
    const b = backend([plugin("p")]);
    await open(b);
    await run_with("x");
    expect(screen.queryByTestId("runner-output")).not.toBeNull();
    b.replies.run_plugin_capability = () => {
      throw { code: "plugin", message: "plugin error: plugin p is disabled" };
    };
    await run_with("x");
    expect(screen.queryByTestId("runner-output")).toBeNull();
    expect(screen.getByTestId("runner-error").textContent).toBe("The plugin could not be processed.");
    expect(banner()).toBeNull();
  });

  // The sentence, the cause (a limit's by its code, else the back end's explanation) and the raw text.
  it.each([
    [
      "plugin.time_limit",
      "plugin error: plugin call spin failed: timeout",
      "It ran longer than the 15-second limit and was stopped.",
    ],
    [
      "plugin.memory_limit",
      "plugin error: plugin call grow failed: oom",
      "It needed more than the 16 MB of memory a plugin may use and was stopped.",
    ],
    [
      "plugin.exit_status",
      "plugin error: plugin call status failed: Returned non-zero exit code: 7",
      "It ended with an error status and gave no reason.",
    ],
    ["plugin", "plugin error: plugin p reported bad_input: the text is empty", "Plugin p reported bad_input: the text is empty."],
  ])("words a failed run of code %s with its cause", async (code, message, cause) => {
    await open(backend([plugin("p")], {
      run_plugin_capability: () => {
        throw { code, message };
      },
    }));
    await run_with("x");
    expect(screen.getByTestId("runner-error").textContent).toBe("The plugin could not be processed.");
    expect(screen.getByTestId("runner-error-cause").textContent).toBe(cause);
    expect(screen.getByTestId("runner-error-details").querySelector("code")?.textContent).toBe(message);
    expect(banner()).toBeNull();
  });

  it("asks for the model permission without repeating a word", async () => {
    await open(backend([plugin("p", {}, ["ai_inference"])]));
    expect(screen.getByTestId("runner").textContent).toContain("Plugin p asks for this permission: Use the local model.");
  });

  it("cannot run a plug-in without capabilities", async () => {
    const bare = plugin("p");
    bare.manifest.capabilities = [];
    await open(backend([bare]));
    await run_with("x");
    expect(args_of("run_plugin_capability")).toEqual([]);
  });

  it("badges every host call by its outcome", async () => {
    const calls: HostCall[] = [
      { function: "quelvarn_storage_get", outcome: "allowed" },
      { function: "quelvarn_infer", outcome: { denied: { permission: "AiInference" } } },
      { function: "quelvarn_storage_set", outcome: { failed: { code: "disk_full" } } },
      { function: "quelvarn_log", outcome: "throttled" },
    ];
    await open(backend([plugin("p")], { run_plugin_capability: () => ({ ...outcome("", calls), used_mock_ai: true }) }));
    await run_with("x");
    expect(screen.getAllByTestId("host-call").map((badge) => [badge.textContent, badge.dataset.tone])).toEqual([
      ["quelvarn_storage_get · allowed", "positive"],
      ["quelvarn_infer · refused", "danger"],
      ["quelvarn_storage_set · failed", "warning"],
      ["quelvarn_log · over budget", "warning"],
    ]);
    expect(screen.getByText("This result came from a stand-in, not from a real model.")).toBeTruthy();
  });
});

describe("PluginsView lists and changes", () => {
  it("shows the sandbox's limits and host functions, and the mock badge only for a mock build", async () => {
    await open(backend([]));
    const sandbox = within(screen.getByTestId("plugins-sandbox"));
    expect(sandbox.getByText("16 MB")).toBeTruthy();
    expect(sandbox.getByText("15,000 ms")).toBeTruthy();
    expect(sandbox.getByText("quelvarn_log · no permission needed")).toBeTruthy();
    expect(sandbox.queryByText("mock inference")).toBeNull();
    expect(screen.getByText("No plugins installed")).toBeTruthy();
    expect(screen.queryByText("Plugin log")).toBeNull();

    await open(backend([], { plugin_runtime_info: () => ({ ...INFO, inference_is_mock: true }) }));
    expect(screen.getAllByText("mock inference")).toHaveLength(1);
  });

  it("keeps the cards and the log on screen when a refresh fails", async () => {
    const b = backend([plugin("p")]);
    await open(b);
    b.replies.plugin_logs = () => {
      throw { code: "io", message: "io error: x" };
    };
    await click(screen.getByTestId("plugins-log-retry"));
    expect(banner()).toBe("A file could not be read or written.");
    expect(screen.getAllByTestId("plugin-card")).toHaveLength(1);
    expect(screen.getByTestId("plugins-log").textContent).toBe("[p] started\n[p] stored v");
  });

  it("installs from a chosen folder, and a cancelled dialog does nothing", async () => {
    const list: InstalledPlugin[] = [];
    let chosen: string | null = null;
    await open(backend(list, { "shell:dialog.open": () => chosen, install_plugin: () => list.push(plugin("new")) }));
    await click(screen.getByTestId("plugins-install"));
    expect(args_of("shell:dialog.open")).toEqual([{ title: "Install a plugin", multiple: false, directory: true, filters: [] }]);
    expect(args_of("install_plugin")).toEqual([]);
    chosen = "/home/me/package";
    await click(screen.getByTestId("plugins-install"));
    expect(args_of("install_plugin")).toEqual([{ sourcePath: "/home/me/package" }]);
    expect(screen.getAllByTestId("plugin-card")).toHaveLength(1);
  });

  // Each way the installation refuses a folder, by the reason it sends: [what, failure, English, German].
  // The back end's English stays under Technical details, never the reason, in either language.
  const refused = (code: string, message: string, fields?: Record<string, string | number>) => ({ code, message, fields });
  const REFUSALS: [string, ReturnType<typeof refused>, string | null, string | null][] = [
    [
      "a path that is no folder",
      refused("plugin", "plugin error: plugin package must be a directory", { reason: "not_a_folder" }),
      "The chosen path is not a folder, or it no longer exists.",
      "Der gewählte Pfad ist kein Ordner oder existiert nicht mehr.",
    ],
    [
      "an empty folder",
      refused("plugin", "plugin error: package is missing quelvarn-plugin.json", { reason: "manifest_missing" }),
      "The folder holds no manifest, quelvarn-plugin.json, so it is not a plugin folder.",
      "Der Ordner enthält kein Manifest, quelvarn-plugin.json, und ist daher kein Plugin-Ordner.",
    ],
    [
      "a manifest cut off",
      refused("plugin", "plugin error: invalid manifest: unexpected end of input", { reason: "invalid_manifest" }),
      "Its manifest, quelvarn-plugin.json, is cut off, is not valid JSON, or lacks a field it must have.",
      "Sein Manifest, quelvarn-plugin.json, ist abgeschnitten, kein gültiges JSON oder es fehlt ein Feld, das es haben muss.",
    ],
    [
      "a manifest value a plug-in may not have",
      refused("plugin", "plugin error: plugin version: unexpected end", { reason: "manifest_value", field: "version" }),
      "Its manifest, quelvarn-plugin.json, has no acceptable value for “version”.",
      "Sein Manifest, quelvarn-plugin.json, hat keinen zulässigen Wert für „version“.",
    ],
    [
      "another host API",
      refused("plugin", "plugin error: plugin t requires host API ^0.3 but this build provides 0.2.0", {
        reason: "host_api",
        required: "^0.3",
        provided: "0.2.0",
      }),
      "It was made for host API ^0.3, and this version of Quelvarn offers 0.2.0.",
      "Es wurde für die Host-API ^0.3 gemacht, und diese Version von Quelvarn bietet 0.2.0.",
    ],
    [
      "an entry path outside the folder",
      refused("permission_denied", "permission denied: absolute path is not allowed: /tmp/m.wasm", {
        reason: "entry_path",
        file: "/tmp/m.wasm",
      }),
      "Its manifest names the module file by the path /tmp/m.wasm, which leads outside its folder or is not allowed in a plugin.",
      "Sein Manifest nennt die Moduldatei mit dem Pfad /tmp/m.wasm, der aus seinem Ordner hinausführt oder in einem Plugin nicht erlaubt ist.",
    ],
    [
      "a missing module",
      refused("plugin", "plugin error: declared entrypoint is missing: test.wasm", { reason: "entry_missing", file: "test.wasm" }),
      "Its manifest names the module file test.wasm, but the folder does not contain it.",
      "Sein Manifest nennt die Moduldatei test.wasm, aber der Ordner enthält sie nicht.",
    ],
    [
      "a module other than the declared one",
      refused("plugin", "plugin error: test.wasm does not match the SHA-256 its manifest declares (expected 00, found ab)", {
        reason: "entry_digest",
        file: "test.wasm",
      }),
      "Its module file test.wasm is not the one its manifest describes: their SHA-256 checksums differ.",
      "Seine Moduldatei test.wasm ist nicht die, die sein Manifest beschreibt: Ihre SHA-256-Prüfsummen weichen ab.",
    ],
    [
      "a link",
      refused("plugin", "plugin error: symlinks are not allowed in a plugin package: data", { reason: "link", file: "data" }),
      "Its folder holds a link, data, but a plugin may hold only files and folders.",
      "Sein Ordner enthält eine Verknüpfung, data, aber ein Plugin darf nur Dateien und Ordner enthalten.",
    ],
    [
      "a pipe",
      refused("plugin", "plugin error: only files and folders are allowed in a plugin package: pipe", {
        reason: "special_file",
        file: "pipe",
      }),
      "Its folder holds pipe, which is neither a file nor a folder, but a plugin may hold only files and folders.",
      "Sein Ordner enthält pipe, das weder eine Datei noch ein Ordner ist, aber ein Plugin darf nur Dateien und Ordner enthalten.",
    ],
    [
      "a name a plug-in may not use",
      refused("plugin", "plugin error: non-utf8 file name in package", { reason: "file_name" }),
      "Its folder holds a file or folder whose name a plugin may not use: longer than 128 bytes, with a backslash, or not valid UTF-8.",
      "Sein Ordner enthält eine Datei oder einen Ordner, deren Name in einem Plugin nicht erlaubt ist: länger als 128 Byte, mit einem umgekehrten Schrägstrich oder kein gültiges UTF-8.",
    ],
    [
      "too many files",
      refused("plugin", "plugin error: plugin package exceeds 512 files", { reason: "too_many_files", limit: 512 }),
      "Its folder holds more than 512 files, the most a plugin may have.",
      "Sein Ordner enthält mehr als 512 Dateien, mehr darf ein Plugin nicht haben.",
    ],
    [
      "too many bytes",
      refused("plugin", "plugin error: plugin package exceeds 64 MiB", { reason: "too_large", limit_bytes: 67_108_864 }),
      "Its files come to more than 64 MB, the most a plugin may have.",
      "Seine Dateien sind zusammen größer als 64 MB, mehr darf ein Plugin nicht haben.",
    ],
    [
      "a module asking for too much memory",
      refused("plugin.memory_limit", "plugin error: the module's initial memory of 300 pages is above the limit of 256 pages", {
        limit_bytes: 16_777_216,
        reason: "initial_memory",
      }),
      "Its module asks for more than the 16 MB of memory a plugin may use, so it could never run.",
      "Sein Modul verlangt mehr als die 16 MB Speicher, die ein Plugin nutzen darf, und könnte daher nie laufen.",
    ],
    [
      "a file-system failure, which has no reason of its own",
      refused("io", "io error: cannot create /data/plugins/.staging-t-1: No space left on device (os error 28)"),
      null,
      null,
    ],
  ];
  for (const language of ["en", "de"] as const) {
    it.each(REFUSALS)(`says why a folder could not be installed in ${language}: %s`, async (_, refusal, english, german) => {
      init_catalogues(language);
      await open(backend([], { "shell:dialog.open": () => "/home/me/broken", install_plugin: () => Promise.reject(refusal) }));
      await click(screen.getByTestId("plugins-install"));
      expect(text_of("plugins-error-cause")).toBe(language === "en" ? english : german);
      expect(screen.getByTestId("plugins-error-details").querySelector("code")?.textContent).toBe(refusal.message);
    });
  }

  describe("where a failure shows", () => {
    const scrolled = record_scrolls();
    const notices = () =>
      screen.queryAllByTestId(/^plugins?-error$/).map((node) => node.closest(".notice")!);
    const the_notice = () => {
      expect(notices()).toHaveLength(1);
      return notices()[0];
    };
    const in_view = (node: Element) => scrolled.some((element) => element.contains(node));
    const before = (first: Node, second: Node) => !!(first.compareDocumentPosition(second) & Node.DOCUMENT_POSITION_FOLLOWING);
    const failing = () => Promise.reject({ code: "io", message: "io error: cannot write registry.json.tmp" });

    it.each([
      ["the chosen folder is refused", { install_plugin: () => Promise.reject({ code: "plugin", message: "plugin error: declared entrypoint is missing: test.wasm" }) }],
      ["the folder dialog fails", { "shell:dialog.open": () => Promise.reject({ code: "io", message: "io error: no file chooser" }) }],
    ])("an install's failure stands under the install button, in view, when %s; a plug-in's on its card", async (_, failing_step) => {
      await open(backend([plugin("p")], {
        "shell:dialog.open": () => "/home/me/broken",
        set_plugin_enabled: failing,
        ...failing_step,
      }));
      const install_card = screen.getByTestId("plugins-install").closest("section")!;
      await click(screen.getByTestId("plugins-install"));
      const notice = the_notice();
      expect(install_card.contains(notice)).toBe(true);
      expect(before(screen.getByTestId("plugins-install"), notice)).toBe(true);
      expect(in_view(notice)).toBe(true);

      // A failed change of a plug-in is no install's: it goes to that plug-in's card, in place of the last one.
      await click(within(screen.getByTestId("plugin-enable")).getByRole("switch"));
      expect(card_node("p").contains(the_notice())).toBe(true);
      expect(text_of("plugin-error")).toBe("A file could not be read or written.");
    });

    // [what, command that fails, how the user asks for it, where on the card the failure stands]
    it.each([
      ["the enable switch", "set_plugin_enabled", () => click(within(card_node("p")).getAllByRole("switch")[0]), "controls"],
      ["a permission switch", "set_plugin_grant", () => click(within(card_node("p")).getAllByRole("switch")[1]), "permissions"],
      ["grant all", "set_plugin_grant", () => click(within(card_node("p")).getByTestId("plugin-grant-all")), "permissions"],
      [
        "delete",
        "uninstall_plugin",
        async () => {
          await click(within(card_node("p")).getByTestId("plugin-uninstall"));
          await click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete" }));
        },
        "controls",
      ],
    ] as const)("a failed change by %s shows on that plug-in's card beside it, in view, after a fresh read", async (_, command, press, part) => {
      const list = [plugin("a", {}, ["storage_local"]), plugin("p", {}, ["storage_local"])];
      const b = backend(list, { [command]: failing });
      await open(b);
      await press();

      const notice = the_notice();
      const card = card_node("p");
      expect(card.contains(notice)).toBe(true);
      expect(in_view(notice)).toBe(true);
      expect(bridge.commands().lastIndexOf("list_plugins")).toBeGreaterThan(bridge.commands().lastIndexOf(command));
      const header = card.querySelector("header")!;
      const permissions = card.querySelector("[data-testid=plugin-permission]")!;
      const revoke_all = within(card).getByTestId("plugin-revoke-all");
      if (part === "controls") expect([before(header, notice), before(notice, permissions)]).toEqual([true, true]);
      else expect([before(revoke_all, notice), before(notice, within(card).getByTestId("runner"))]).toEqual([true, true]);

      // The same change going through takes the failure away.
      b.replies[command] = () => list[1];
      await press();
      expect(notices()).toEqual([]);
    });

    it("a plug-in the listing no longer has leaves the view, its failure standing where its card stood", async () => {
      let listed = [plugin("a"), plugin("p"), plugin("z")];
      await open(backend(listed, {
        list_plugins: () => listed,
        // Its folder was removed under the program: the back end knows it no more.
        uninstall_plugin: () => {
          listed = listed.filter((listed_plugin) => listed_plugin.manifest.id !== "p");
          return Promise.reject({ code: "not_found", message: "not found: plugin p" });
        },
      }));
      await click(within(card_node("p")).getByTestId("plugin-uninstall"));
      await click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete" }));

      expect(screen.getAllByTestId("plugin-card").map((node) => node.dataset.pluginId)).toEqual(["a", "z"]);
      const notice = the_notice();
      const gone = screen.getByTestId("plugin-gone");
      expect([gone.dataset.pluginId, gone.contains(notice)]).toEqual(["p", true]);
      expect(text_of("plugin-error")).toBe("That item no longer exists.");
      expect([before(card_node("a"), gone), before(gone, card_node("z"))]).toEqual([true, true]);
      expect(in_view(notice)).toBe(true);
    });

    it("a failed read stands at the top when no one asked for it, and on the log card after its Retry", async () => {
      await open(backend([plugin("p")], { list_plugins: failing }));
      expect(before(the_notice(), screen.getByTestId("plugins-install-card"))).toBe(true);
      cleanup();

      const b = backend([plugin("p")]);
      await open(b);
      b.replies.plugin_logs = failing;
      await click(screen.getByTestId("plugins-log-retry"));
      const notice = the_notice();
      expect(screen.getByTestId("plugins-log-card").contains(notice)).toBe(true);
      expect(in_view(notice)).toBe(true);
    });
  });

  it("asks before uninstalling, closes the dialog first and shows the empty state after", async () => {
    const list = [plugin("p")];
    await open(backend(list, { uninstall_plugin: () => list.pop() && null }));
    await click(screen.getByTestId("plugin-uninstall"));
    const dialog = within(screen.getByRole("dialog"));
    expect(dialog.getByRole("heading").textContent).toBe("Plugin p");
    expect(dialog.getByText("Remove this plugin and its files?")).toBeTruthy();
    await click(dialog.getByRole("button", { name: "Delete" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(args_of("uninstall_plugin")).toEqual([{ id: "p" }]);
    expect(screen.getByText("No plugins installed")).toBeTruthy();
  });

  it.each([
    [{ state: "idle" } as RuntimeStatus, "Uses the loaded model: No model is loaded, so this plugin cannot use one right now."],
    [{ state: "ready", model_id: "tiny-1b" } as RuntimeStatus, "Uses the loaded model: tiny-1b"],
  ])("names the model a plug-in would use (%o)", async (runtime, text) => {
    await open(backend([plugin("p", {}, ["ai_inference"])]), runtime);
    expect(screen.getByTestId("plugin-uses-model").textContent).toBe(text);
  });

  it("enables with the opposite of the current value", async () => {
    await open(backend([plugin("p", { enabled: false })]));
    await click(within(screen.getByTestId("plugin-enable")).getByRole("switch"));
    expect(args_of("set_plugin_enabled")).toEqual([{ id: "p", enabled: true }]);
  });
});
