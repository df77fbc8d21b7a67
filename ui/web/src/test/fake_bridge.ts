import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, vi } from "vitest";
import { init_catalogues } from "../i18n/catalogues";
import type { QuelvarnBridge } from "../ipc/bridge";

type Reply = (args: Record<string, unknown> | undefined) => unknown;

/** A stand-in for the object the native window injects; commands answer from `replies`. */
export class FakeBridge implements QuelvarnBridge {
  readonly calls: { command: string; args?: Record<string, unknown> }[] = [];
  private listeners = new Map<string, Set<(message: { event: string; payload: unknown }) => void>>();

  constructor(public replies: Record<string, Reply> = {}) {}

  invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args });
    const reply = this.replies[command];
    if (!reply) return Promise.reject(`unknown command ${command}`);
    try {
      return Promise.resolve(reply(args));
    } catch (failure) {
      return Promise.reject(failure);
    }
  }

  listen(event: string, handler: (message: { event: string; payload: unknown }) => void): Promise<() => void> {
    const set = this.listeners.get(event) ?? new Set();
    set.add(handler);
    this.listeners.set(event, set);
    return Promise.resolve(() => set.delete(handler));
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler({ event, payload });
  }

  listener_count(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  commands(): string[] {
    return this.calls.map((call) => call.command);
  }

  /** The arguments of every call of one command, in order. */
  args_of(command: string): (Record<string, unknown> | undefined)[] {
    return this.calls.filter((call) => call.command === command).map((call) => call.args);
  }
}

export function install_bridge(bridge: FakeBridge): FakeBridge {
  window.__QUELVARN_BRIDGE__ = bridge;
  return bridge;
}

export function remove_bridge(): void {
  delete window.__QUELVARN_BRIDGE__;
}

/** Lets pending promise chains (and the lazily loaded shell modules) settle. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i += 1) await new Promise((resolve) => setTimeout(resolve, 0));
}

/** Clicks and lets the commands and renders it starts settle. */
export async function click(node: HTMLElement): Promise<void> {
  fireEvent.click(node);
  await act(() => settle());
}

/** The text of the element with that test id, or null when there is none. */
export function text_of(test_id: string): string | null {
  return screen.queryByTestId(test_id)?.textContent ?? null;
}

/**
 * Loads the shell modules the client imports on first use, so that a test's first command does
 * not wait for a module to be fetched and transformed (slow while every suite runs at once).
 */
export async function preload_shell_modules(): Promise<void> {
  await Promise.all([import("../ipc/shell/core"), import("../ipc/shell/event"), import("../ipc/shell/dialog")]);
}

/**
 * The hooks of a suite that renders the page over a fake bridge: the shell modules loaded once,
 * every test starting in English, and after each test the page unmounted, the bridge gone and
 * real timers and English back for the next.
 */
export function fake_bridge_suite(): void {
  beforeAll(preload_shell_modules);
  beforeEach(() => init_catalogues("en"));
  afterEach(() => {
    cleanup();
    remove_bridge();
    vi.useRealTimers();
    init_catalogues("en");
  });
}
