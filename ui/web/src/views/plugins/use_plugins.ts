import { useEffect, useEffectEvent, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { choose_folder } from "../../ipc/client";
import {
  install_plugin,
  list_plugins,
  plugin_logs,
  plugin_runtime_info,
  set_plugin_enabled,
  set_plugin_grant,
  uninstall_plugin,
} from "../../ipc/commands";
import type { InstalledPlugin, PluginRuntimeInfo } from "../../ipc/types";
import { next_grant, type GrantChange } from "./grants";

/**
 * Where a failure shows: where the user acted. `top` is the first read's, which no one asked for;
 * `install` under the install button; `log` on the log card, whose Retry reads again; `plugin` on that
 * plug-in's card, beside its switch and delete button (`controls`) or its permissions; `index` is
 * where the card stood, for a plug-in the listing no longer has.
 */
export type FailurePlace =
  | { at: "top" | "install" | "log" }
  | { at: "plugin"; id: string; part: "controls" | "permissions"; index: number };

// The failure itself is kept, so that its text follows a language switch.
export type Failure = { error: unknown; place: FailurePlace } | null;

// What a step ended with: null when it went well.
type Outcome = { error: unknown } | null;

/** The installed plug-ins, the sandbox's limits and the plug-in log, with every change to them. */
export function usePlugins() {
  const { t } = useTranslation();
  const [plugins, setPlugins] = useState<InstalledPlugin[] | null>(null);
  const [info, setInfo] = useState<PluginRuntimeInfo | null>(null);
  const [logs, setLogs] = useState<string[]>([]);
  const [failure, setFailure] = useState<Failure>(null);
  const [installing, setInstalling] = useState(false);
  const [uninstallPending, setUninstallPending] = useState<InstalledPlugin | null>(null);
  const live = useRef(true);

  const show = (outcome: Outcome, place: FailurePlace) => {
    if (live.current) setFailure(outcome && { error: outcome.error, place });
  };

  /** Reads the three lists; a failed read keeps what is on screen. */
  const read = async (): Promise<Outcome> => {
    try {
      const [listed, runtime, lines] = await Promise.all([list_plugins(), plugin_runtime_info(), plugin_logs()]);
      if (live.current) {
        setPlugins(listed);
        setInfo(runtime);
        setLogs(lines);
      }
      return null;
    } catch (error) {
      return { error };
    }
  };

  /** A fresh read; its failure shows at `place`, its success clears the last failure. */
  const refresh = async (place: FailurePlace = { at: "log" }) => show(await read(), place);

  // The first read; `refresh` is a new function each render and is not a reason to read again.
  const first_read = useEffectEvent(() => void refresh({ at: "top" }));
  useEffect(() => {
    live.current = true;
    // eslint-disable-next-line react-hooks/set-state-in-effect -- refresh sets state only after its first await
    first_read();
    return () => {
      live.current = false;
    };
  }, []);

  /**
   * One change, then a fresh read, whether the change failed or not: a failure may mean the plug-in is
   * gone (its folder removed under the program), and the listing is what says so. The change's own
   * failure comes first, else the read's, shown at `place`.
   */
  const change = async (body: () => Promise<unknown>, place: FailurePlace) => {
    let failed: Outcome = null;
    try {
      await body();
    } catch (error) {
      failed = { error };
    }
    const unread = await read();
    show(failed ?? unread, place);
  };

  const on_card = (plugin: InstalledPlugin, part: "controls" | "permissions"): FailurePlace => ({
    at: "plugin",
    id: plugin.manifest.id,
    part,
    index: Math.max(0, plugins?.findIndex((listed) => listed.manifest.id === plugin.manifest.id) ?? 0),
  });

  const install = async () => {
    let path: string | null;
    try {
      path = await choose_folder(t("plugins.installDialogTitle"));
    } catch (error) {
      show({ error }, { at: "install" });
      return;
    }
    if (!path) return;
    const chosen = path;
    setInstalling(true);
    await change(() => install_plugin(chosen), { at: "install" });
    if (live.current) setInstalling(false);
  };

  const uninstall = () => {
    const target = uninstallPending;
    setUninstallPending(null);
    if (target) void change(() => uninstall_plugin(target.manifest.id), on_card(target, "controls"));
  };

  return {
    plugins,
    info,
    logs,
    failure,
    installing,
    uninstallPending,
    setUninstallPending,
    refresh,
    install,
    uninstall,
    set_enabled: (plugin: InstalledPlugin) =>
      void change(() => set_plugin_enabled(plugin.manifest.id, !plugin.enabled), on_card(plugin, "controls")),
    set_grant: (plugin: InstalledPlugin, grant_change: GrantChange) =>
      void change(
        () => set_plugin_grant(plugin.manifest.id, next_grant(plugin, grant_change)),
        on_card(plugin, "permissions"),
      ),
  };
}

export type Plugins = ReturnType<typeof usePlugins>;
