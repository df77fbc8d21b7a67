// Command bridge module: loaded on first use, only inside the shell.
import type { QuelvarnBridge } from "../bridge";

export function invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
  const bridge = (window as { __QUELVARN_BRIDGE__?: QuelvarnBridge }).__QUELVARN_BRIDGE__;
  if (!bridge) return Promise.reject("the desktop bridge is not available");
  return bridge.invoke(command, args);
}
