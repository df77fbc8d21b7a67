// Native dialog module: loaded on first use, only inside the shell.
import type { QuelvarnBridge } from "../bridge";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

function bridge(): QuelvarnBridge {
  const found = (window as { __QUELVARN_BRIDGE__?: QuelvarnBridge }).__QUELVARN_BRIDGE__;
  if (!found) throw new Error("the desktop bridge is not available");
  return found;
}

export function open(options: {
  title: string;
  multiple: boolean;
  directory: boolean;
  filters?: DialogFilter[];
}): Promise<unknown> {
  return bridge().invoke("shell:dialog.open", { ...options, filters: options.filters ?? [] });
}

export function save(options: { title: string; defaultPath: string; filters: DialogFilter[] }): Promise<unknown> {
  return bridge().invoke("shell:dialog.save", options);
}

export function message(options: {
  message: string;
  title: string;
  kind: "info" | "warning" | "error";
  okLabel: string;
  cancelLabel: string;
}): Promise<unknown> {
  return bridge().invoke("shell:dialog.message", options);
}

export function open_url(url: string): Promise<unknown> {
  return bridge().invoke("shell:opener.open_url", { url });
}
