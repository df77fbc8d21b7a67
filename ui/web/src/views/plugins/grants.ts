import type { BadgeTone } from "../../components/Badge";
import type { HostCallOutcome, InstalledPlugin, PermissionGrant } from "../../ipc/types";

/** Permissions whose switch carries the "needs explicit consent" badge. */
export const SENSITIVE_PERMISSIONS: readonly string[] = ["documents_write", "fs_read_scoped", "fs_write_scoped", "network_hosts"];

export const AI_INFERENCE = "ai_inference";

export type GrantChange =
  | { kind: "switch"; permission: string; on: boolean }
  | { kind: "grant_all" }
  | { kind: "revoke_all" }
  /** The runner's Allow: the model permission, without repeating anything already granted. */
  | { kind: "allow_inference" };

export const requested = (plugin: InstalledPlugin): string[] => plugin.manifest.permissions ?? [];
export const granted = (plugin: InstalledPlugin): string[] => plugin.granted.granted ?? [];

/** The whole grant to send for a change; hosts and paths always go along as they are. */
export function next_grant(plugin: InstalledPlugin, change: GrantChange): PermissionGrant {
  const current = granted(plugin);
  let list: string[];
  switch (change.kind) {
    case "switch":
      list = change.on ? [...current, change.permission] : current.filter((name) => name !== change.permission);
      break;
    case "grant_all":
      list = [...requested(plugin)];
      break;
    case "revoke_all":
      list = [];
      break;
    case "allow_inference":
      // A set keeps the first occurrence of every entry, in order.
      list = [...new Set([...current, AI_INFERENCE])];
      break;
  }
  return {
    granted: list,
    allowed_hosts: plugin.granted.allowed_hosts ?? [],
    allowed_paths: plugin.granted.allowed_paths ?? [],
  };
}

/** The outcome's variant name: "allowed", "throttled", "denied" or "failed". */
export function outcome_name(outcome: HostCallOutcome): string {
  if (typeof outcome === "string") return outcome;
  return Object.keys(outcome)[0] ?? "";
}

export function outcome_tone(name: string): BadgeTone {
  if (name === "allowed") return "positive";
  if (name === "denied") return "danger";
  return "warning";
}
