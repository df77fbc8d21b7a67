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

// The banner keeps the failure itself, so that its text follows a language switch, and where it shows:
// an install's own failure beside the install button, any other at the top of the view.
type BannerPlace = "install" | "top";
type Banner = { error: unknown; place: BannerPlace } | null;

/** The installed plug-ins, the sandbox's limits and the plug-in log, with every change to them. */
export function usePlugins() {
  const { t } = useTranslation();
  const [plugins, setPlugins] = useState<InstalledPlugin[] | null>(null);
  const [info, setInfo] = useState<PluginRuntimeInfo | null>(null);
  const [logs, setLogs] = useState<string[]>([]);
  const [banner, setBanner] = useState<Banner>(null);
  const [installing, setInstalling] = useState(false);
  const [uninstallPending, setUninstallPending] = useState<InstalledPlugin | null>(null);
  const live = useRef(true);

  const fail = (error: unknown, place: BannerPlace = "top") => {
    if (live.current) setBanner({ error, place });
  };

  /** A failed read keeps what is on screen. */
  const refresh = async () => {
    try {
      const [listed, runtime, lines] = await Promise.all([list_plugins(), plugin_runtime_info(), plugin_logs()]);
      if (!live.current) return;
      setPlugins(listed);
      setInfo(runtime);
      setLogs(lines);
      setBanner(null);
    } catch (error) {
      fail(error);
    }
  };

  // The first read; `refresh` is a new function each render and is not a reason to read again.
  const first_read = useEffectEvent(() => void refresh());
  useEffect(() => {
    live.current = true;
    // eslint-disable-next-line react-hooks/set-state-in-effect -- refresh sets state only after its first await
    first_read();
    return () => {
      live.current = false;
    };
  }, []);

  /** One change, then a fresh read; a failed change goes to the banner, shown at `place`. */
  const change = async (body: () => Promise<unknown>, place: BannerPlace = "top") => {
    try {
      await body();
    } catch (error) {
      fail(error, place);
      return;
    }
    await refresh();
  };

  const install = async () => {
    let path: string | null;
    try {
      path = await choose_folder(t("plugins.installDialogTitle"));
    } catch (error) {
      fail(error, "install");
      return;
    }
    if (!path) return;
    const chosen = path;
    setInstalling(true);
    await change(() => install_plugin(chosen), "install");
    if (live.current) setInstalling(false);
  };

  const uninstall = () => {
    const target = uninstallPending;
    setUninstallPending(null);
    if (target) void change(() => uninstall_plugin(target.manifest.id));
  };

  return {
    plugins,
    info,
    logs,
    banner,
    installing,
    uninstallPending,
    setUninstallPending,
    refresh,
    install,
    uninstall,
    set_enabled: (plugin: InstalledPlugin) =>
      void change(() => set_plugin_enabled(plugin.manifest.id, !plugin.enabled)),
    set_grant: (plugin: InstalledPlugin, grant_change: GrantChange) =>
      void change(() => set_plugin_grant(plugin.manifest.id, next_grant(plugin, grant_change))),
  };
}

export type Plugins = ReturnType<typeof usePlugins>;
