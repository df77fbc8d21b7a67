// Event bridge module: loaded on first use, only inside the shell.
import type { QuelvarnBridge } from "../bridge";

export function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  const bridge = (window as { __QUELVARN_BRIDGE__?: QuelvarnBridge }).__QUELVARN_BRIDGE__;
  if (!bridge) return Promise.reject("the desktop bridge is not available");
  return bridge.listen(event, (message) => handler(message.payload));
}
