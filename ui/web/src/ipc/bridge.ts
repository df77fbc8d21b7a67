// The object the native window injects before any page script runs.
export interface QuelvarnBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(
    event: string,
    handler: (message: { event: string; payload: unknown }) => void,
  ): Promise<() => void>;
}

declare global {
  interface Window {
    __QUELVARN_BRIDGE__?: QuelvarnBridge;
  }
}

export function is_inside_shell(): boolean {
  return typeof window !== "undefined" && window.__QUELVARN_BRIDGE__ !== undefined;
}
