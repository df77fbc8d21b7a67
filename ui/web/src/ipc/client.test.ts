import { afterEach, describe, expect, it } from "vitest";
import { FakeBridge, install_bridge, remove_bridge, settle } from "../test/fake_bridge";
import {
  choose_file,
  document_failure_text,
  download_failure_cause,
  download_failure_text,
  failure_text,
  invoke_command,
  IpcError,
  listen_event,
  open_link_confirmed,
} from "./client";
import { download_model_link, run_document_task, send_message } from "./commands";

// Shows which key was chosen and with which values.
const t = (key: string, values?: Record<string, unknown>) => (values ? `${key} ${JSON.stringify(values)}` : key);

afterEach(remove_bridge);

describe("invoke_command", () => {
  it("passes the command and its argument object to the bridge and returns the result", async () => {
    const bridge = install_bridge(new FakeBridge({ rename_conversation: (args) => ({ ...args }) }));
    await expect(invoke_command("rename_conversation", { id: "c1", title: "Plans" })).resolves.toEqual({
      id: "c1",
      title: "Plans",
    });
    expect(bridge.calls).toEqual([{ command: "rename_conversation", args: { id: "c1", title: "Plans" } }]);
  });

  it.each([
    ["a failure record", { code: "disk_full", message: "io error: no space left on device" }, "disk_full", false],
    ["an area code", { code: "voice.silence", message: "the clip is silent" }, "voice.silence", false],
    ["a plain text", "unknown command frobnicate", "unknown", true],
    ["a platform error", new Error("bridge gone"), "unknown", true],
    ["a record without text fields", { code: 7, message: "x" }, "unknown", true],
  ])("turns %s into an IpcError and reports only unexplained ones", async (_name, rejection, code, reported) => {
    const bridge = install_bridge(
      new FakeBridge({
        frobnicate: () => {
          throw rejection;
        },
        report_interface_error: () => null,
      }),
    );
    const error = await invoke_command("frobnicate").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(IpcError);
    expect((error as IpcError).name).toBe("IpcError");
    expect((error as IpcError).code).toBe(code);
    await settle();
    const reports = bridge.calls.filter((call) => call.command === "report_interface_error");
    expect(reports.length).toBe(reported ? 1 : 0);
    if (reported) {
      expect(reports[0].args).toEqual({ command: "frobnicate", code: "unknown", detail: (error as IpcError).message });
    }
  });

  it("does not report a failing report again", async () => {
    const bridge = install_bridge(
      new FakeBridge({
        frobnicate: () => {
          throw "boom";
        },
        report_interface_error: () => {
          throw "the report failed too";
        },
      }),
    );
    await invoke_command("frobnicate").catch(() => undefined);
    await settle();
    expect(bridge.commands()).toEqual(["frobnicate", "report_interface_error"]);
  });

  it("fails with unsupported outside the shell, without reporting", async () => {
    const error = (await invoke_command("app_info").catch((e: unknown) => e)) as IpcError;
    expect(error.code).toBe("unsupported");
    expect(error.message).toBe("Quelvarn commands are only available inside the desktop application.");
    expect(failure_text(error, t)).toBe("error.unsupported");
  });
});

describe("failure wording", () => {
  it.each([
    [new IpcError("disk_full", "x"), "error.disk_full"],
    [new IpcError("network", "x"), "error.network"],
    [new IpcError("model_damaged", "x"), "error.model_damaged"],
    // A finer code of a known kind reads as that kind; an area of no known kind stays internal.
    [new IpcError("plugin.time_limit", "x"), "error.plugin"],
    [new IpcError("voice.silence", "x"), "error.internal"],
    [new IpcError("agent.outside_grant", "x"), "error.internal"],
    [new IpcError("unknown", "x"), "error.internal"],
    [new Error("dialog broke"), "error.unknown"],
    ["text", "error.unknown"],
  ])("failure_text(%o) is %s", (error, key) => {
    expect(failure_text(error, t)).toBe(key);
  });

  it.each([
    ["runtime", "documents.failed"],
    ["io", "error.io"],
    ["storage", "error.storage"],
    ["agent.x", "error.internal"],
  ])("document_failure_text(%s) is %s", (code, key) => {
    expect(document_failure_text(code, t)).toBe(key);
  });

  it.each([
    // Only a failure that kept part of the file may say that it stays.
    ["network", "io error: cannot reach host", 'models.downloadFailed.network {"button":"Resume"}', 4096],
    ["network", "io error: cannot reach host", 'models.downloadFailed.unreachable {"button":"Resume"}', 0],
    ["disk_full", "no space left on device", 'models.downloadFailed.disk_full {"button":"Resume"}', 4096],
    ["disk_full", "no space left on device", 'models.downloadFailed.diskFullNothingKept {"button":"Resume"}', 0],
    ["invalid_input", "checksum mismatch", "models.downloadFailed.checksum"],
    [
      "invalid_input",
      "invalid input: Tiny 1B needs 900 MB and this disk has 120 MB free. Free up space or choose a smaller model.",
      "models.blocked.disk_space",
    ],
    ["invalid_input", "invalid input: the integrity check failed: checksum mismatch", "error.invalid_input"],
    ["invalid_input", "this disk has some MB free", "error.invalid_input"],
    ["not_found", "model x", "error.not_found"],
    ["weird", "", "error.internal"],
  ])("download_failure_text(%s, %s)", (code, message, text, kept_bytes = 0) => {
    expect(download_failure_text({ code, message, kept_bytes }, "Resume", t)).toBe(text);
  });

  it("heads a download's final failure by its checksum mismatch fact, whatever its text", () => {
    const failure = {
      code: "invalid_input",
      message: "invalid input: tiny failed its integrity check: expected aa, got bb. The file was deleted.",
      kept_bytes: 0,
      fields: { reason: "checksum_mismatch" },
    };
    expect(download_failure_text(failure, "Resume", t)).toBe("models.downloadFailed.checksum");
    expect(download_failure_cause(failure, t)).toBeNull();
  });
});

describe("events", () => {
  it("hands only the payload to the handler and stops after unsubscribing", async () => {
    const bridge = install_bridge(new FakeBridge());
    const seen: unknown[] = [];
    const stop = await listen_event("models://import", (payload) => seen.push(payload));
    bridge.emit("models://import", { copied_bytes: 1, total_bytes: 2 });
    stop();
    await settle();
    bridge.emit("models://import", { copied_bytes: 2, total_bytes: 2 });
    expect(seen).toEqual([{ copied_bytes: 1, total_bytes: 2 }]);
    expect(bridge.listener_count("models://import")).toBe(0);
  });

  it("answers a do-nothing unsubscribe outside the shell", async () => {
    const stop = await listen_event("ai://chat", () => undefined);
    expect(() => stop()).not.toThrow();
  });
});

describe("events that arrive before the reply", () => {
  // The back end starts the run, emits, and only then answers: the reply is held back until the
  // events have been sent, as happens when the answer thread is quicker than the dispatcher.
  function racing_bridge(command: string, reply: unknown, events: [string, unknown][]) {
    const bridge = new FakeBridge();
    bridge.replies[command] = () => {
      for (const [name, payload] of events) bridge.emit(name, payload);
      return reply;
    };
    return install_bridge(bridge);
  }

  it("hands the early chat events of the new request over with the reply", async () => {
    const outcome = { message: { id: "m1" }, request_id: "r2", pending_reason: null, dropped_from_context: 0 };
    const bridge = racing_bridge("send_message", outcome, [
      ["ai://chat", { kind: "token", conversation_id: "c1", request_id: "r1", text: "old" }],
      ["ai://chat", { kind: "started", conversation_id: "c1", request_id: "r2" }],
      ["ai://chat", { kind: "token", conversation_id: "c1", request_id: "r2", text: "Hel" }],
    ]);
    const { reply, early } = await send_message("c1", "Hello");
    expect(reply.request_id).toBe("r2");
    expect(early.map((p) => p.kind)).toEqual(["started", "token"]);
    expect(bridge.listener_count("ai://chat")).toBe(0);
    expect(bridge.calls.find((c) => c.command === "send_message")?.args).toEqual({
      conversationId: "c1",
      content: "Hello",
    });
  });

  it("has no early events when no answer was started", async () => {
    racing_bridge("send_message", { request_id: null, pending_reason: "runtime.no_model_loaded" }, [
      ["ai://chat", { kind: "token", conversation_id: "c9", request_id: "r9", text: "x" }],
    ]);
    expect((await send_message("c1", "Hi")).early).toEqual([]);
  });

  it("keeps a whole finished document run that ended before its reply", async () => {
    const bridge = racing_bridge("run_document_task", { run_id: "run-1", plan: {} }, [
      ["documents://task", { kind: "started", run_id: "run-1", document_id: "doc-1", passes: 1 }],
      ["documents://task", { kind: "finished", run_id: "run-1", document_id: "doc-1", text: "Sum" }],
    ]);
    const { early } = await run_document_task("doc-1", "summarize", "");
    expect(early.map((p) => p.kind)).toEqual(["started", "finished"]);
    expect(bridge.calls.find((c) => c.command === "run_document_task")?.args).toEqual({
      request: { documentId: "doc-1", task: "summarize", input: "" },
    });
  });

  it("matches link downloads by the model id the reply names", async () => {
    racing_bridge("download_model_link", "hf-owner-repo-file", [
      ["models://download", { model_id: "other", state: "queued" }],
      ["models://download", { model_id: "hf-owner-repo-file", state: "queued" }],
    ]);
    const { reply, early } = await download_model_link("https://example.invalid/x.gguf");
    expect(reply).toBe("hf-owner-repo-file");
    expect(early).toEqual([{ model_id: "hf-owner-repo-file", state: "queued" }]);
  });

  it("ends its own subscription when the command fails", async () => {
    const bridge = install_bridge(
      new FakeBridge({
        send_message: () => {
          throw { code: "invalid_input", message: "invalid input: content must not be empty" };
        },
      }),
    );
    await expect(send_message("c1", " ")).rejects.toMatchObject({ code: "invalid_input" });
    expect(bridge.listener_count("ai://chat")).toBe(0);
  });
});

describe("shell services", () => {
  it("counts a list answer of the open dialog by its first entry", async () => {
    const bridge = install_bridge(new FakeBridge({ "shell:dialog.open": () => ["/a.gguf", "/b.gguf"] }));
    await expect(choose_file("Pick", [{ name: "GGUF model", extensions: ["gguf"] }])).resolves.toBe("/a.gguf");
    expect(bridge.calls[0].args).toEqual({
      title: "Pick",
      multiple: false,
      directory: false,
      filters: [{ name: "GGUF model", extensions: ["gguf"] }],
    });
  });

  const texts = { title: "Open this link?", body: "Check it:", open: "Open in browser", cancel: "Cancel" };

  it.each([
    ["Open in browser", true],
    ["Cancel", false],
  ])("opens a link only when %s was pressed", async (pressed, opened) => {
    const bridge = install_bridge(
      new FakeBridge({ "shell:dialog.message": () => pressed, "shell:opener.open_url": () => null }),
    );
    await expect(open_link_confirmed("https://example.org/a", texts)).resolves.toBe(opened);
    expect(bridge.calls[0].args).toMatchObject({
      message: "Check it:\n\nhttps://example.org/a",
      kind: "warning",
      okLabel: "Open in browser",
      cancelLabel: "Cancel",
    });
    expect(bridge.commands().includes("shell:opener.open_url")).toBe(opened);
  });

  it("answers none and false outside the shell", async () => {
    await expect(choose_file("Pick", [])).resolves.toBeNull();
    await expect(open_link_confirmed("https://example.org", texts)).resolves.toBe(false);
  });
});
