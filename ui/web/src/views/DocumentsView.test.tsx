import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { translate } from "../i18n/catalogues";
import type { Coverage, DocumentEvent, DocumentTask, DocumentTaskPlan, OpenDocument, RuntimeStatus } from "../ipc/types";
import { click, fake_bridge_suite, FakeBridge, install_bridge, settle, text_of } from "../test/fake_bridge";
import { coverage_text, export_name } from "./documents/document_texts";
import { DocumentsView } from "./DocumentsView";

const READY = { state: "ready", model_id: "tiny-1b" } as RuntimeStatus;

function doc(id: string, name = `${id}.txt`, extra: Partial<OpenDocument> = {}): OpenDocument {
  return {
    id,
    name,
    format: "plain_text",
    size_bytes: 2048,
    characters: 12345,
    words: 2000,
    estimated_tokens: 3100,
    state: { kind: "ready" },
    opened_at: 1_765_000_000,
    ...extra,
  };
}

function plan(task: DocumentTask, coverage: Coverage = { coverage: "complete", chunks: 1 }, passes = 1): DocumentTaskPlan {
  return {
    document_id: "d1",
    task,
    context_length: 4096,
    estimated_tokens: 3100,
    chunk_count: passes,
    passes,
    coverage,
    coverage_key: `documents.coverage.${coverage.coverage}`,
    document_truncated: false,
  };
}

const finished = (run_id: string, text: string, coverage: Coverage = { coverage: "complete", chunks: 1 }): DocumentEvent => ({
  kind: "finished",
  run_id,
  document_id: "d1",
  text,
  coverage,
  coverage_key: `documents.coverage.${coverage.coverage}`,
  fence_was_escaped: false,
  looks_like_injection: false,
});

let bridge: FakeBridge;
const onGoToModels = vi.fn();

function backend(listed: OpenDocument[], extra: FakeBridge["replies"] = {}) {
  return new FakeBridge({
    list_documents: () => listed,
    plan_document_task: (args) => plan(args?.task as DocumentTask),
    run_document_task: (args) => ({ run_id: "run-1", plan: plan((args?.request as { task: DocumentTask }).task) }),
    cancel_document_task: () => null,
    close_document: () => null,
    report_interface_error: () => null,
    ...extra,
  });
}

async function open(b: FakeBridge, runtime: RuntimeStatus | null = READY) {
  bridge = install_bridge(b);
  const view = render(<DocumentsView language="en" runtime={runtime} onGoToModels={onGoToModels} />);
  await act(() => settle());
  return view;
}

const by_id = (id: string) => screen.getByTestId(id);
const args_of = (command: string) => bridge.args_of(command);
const entries = () => screen.getAllByTestId("document-entry").map((entry) => entry.dataset.documentId);
const emit = (...events: DocumentEvent[]) => act(() => events.forEach((event) => bridge.emit("documents://task", event)));

async function pick(id: string) {
  const entry = screen.getAllByTestId("document-entry").find((node) => node.dataset.documentId === id)!;
  await click(within(entry).getAllByRole("button")[0]);
}

fake_bridge_suite();

describe("document texts", () => {
  const t = (key: string, values?: Record<string, unknown>) => translate(key, values);

  it.each([
    [0.125, "Only 13% of the document was read (1 of 8 parts)."],
    [0.285, "Only 29% of the document was read (1 of 8 parts)."],
    [0.004, "Only 0% of the document was read (1 of 8 parts)."],
    [0.995, "Only 100% of the document was read (1 of 8 parts)."],
  ])("words a partial coverage of %s, halves upwards", (fraction, text) => {
    expect(coverage_text({ coverage: "partial", chunks_used: 1, chunks_total: 8, fraction }, t)).toBe(text);
  });

  it.each([
    ["report.pdf", "summarize", "report-summarize.md"],
    ["notes.final.txt", "ask", "notes.final-ask.md"],
    ["README", "translate", "README-translate.md"],
  ] as const)("offers %s after %s as %s", (name, task, offered) => {
    expect(export_name(name, task)).toBe(offered);
  });
});

describe("DocumentsView library", () => {
  it("moves a document opened again to the top and selects it", async () => {
    const b = backend([doc("d1"), doc("d2")], {
      "shell:dialog.open": () => "/home/me/d2.txt",
      open_document: () => doc("d2", "d2.txt", { words: 9 }),
    });
    await open(b);
    expect(entries()).toEqual(["d1", "d2"]);
    await click(by_id("documents-open"));
    expect(args_of("shell:dialog.open")[0]).toMatchObject({
      title: "Open a document",
      filters: [{ name: "Documents", extensions: ["txt", "md", "markdown", "docx", "pdf", "text"] }],
    });
    expect(entries()).toEqual(["d2", "d1"]);
    expect(within(by_id("document-facts")).getByText("9")).toBeTruthy();
  });

  it("asks before closing, then forgets the shown document", async () => {
    await open(backend([doc("d1", "report.pdf", { format: "pdf" })]));
    await pick("d1");
    await click(by_id("document-close"));
    const dialog = within(screen.getByRole("dialog"));
    expect(dialog.getByText("Close report.pdf? Your file on disk is not touched.")).toBeTruthy();
    await click(dialog.getByRole("button", { name: "Close" }));
    expect(args_of("close_document")).toEqual([{ id: "d1" }]);
    expect(screen.queryByTestId("document-entry")).toBeNull();
    expect(screen.queryByTestId("document-facts")).toBeNull();
  });

  it("shows the facts with grouping, the estimate and the shortened state", async () => {
    await open(backend([doc("d1", "big.pdf", { format: "pdf", state: { kind: "truncated" } })]));
    await pick("d1");
    const facts = within(by_id("document-facts"));
    expect(facts.getByText("12,345")).toBeTruthy();
    expect(facts.getByText("3,100 (estimate)")).toBeTruthy();
    expect(facts.getByText("Shortened")).toBeTruthy();
    expect(facts.getByText("This document is very long, so only its beginning was read.")).toBeTruthy();
  });
});

describe("DocumentsView tasks", () => {
  it("cannot ask without a question, and Summarise empties the input and enables Run", async () => {
    await open(backend([doc("d1")]));
    await pick("d1");
    const run = () => by_id("task-run") as HTMLButtonElement;
    await click(by_id("task-ask"));
    expect(run().disabled).toBe(true);
    fireEvent.change(by_id("task-input"), { target: { value: "   " } });
    expect(run().disabled).toBe(true);
    fireEvent.change(by_id("task-input"), { target: { value: " who? " } });
    expect(run().disabled).toBe(false);
    await click(by_id("task-summarize"));
    expect(screen.queryByTestId("task-input")).toBeNull();
    expect(run().disabled).toBe(false);
    await click(by_id("task-ask"));
    expect((by_id("task-input") as HTMLInputElement).value).toBe("");
  });

  it("streams a run's tokens, ignores another run's events and ends with the result and its coverage", async () => {
    await open(backend([doc("d1", "report.pdf")], { "shell:dialog.save": () => "/home/me/report-summarize.md", save_text_file: (a) => a?.path }));
    await pick("d1");
    expect(text_of("plan-line")).toBe("The whole document was read.");
    await click(by_id("task-run"));
    expect(args_of("run_document_task")).toEqual([{ request: { documentId: "d1", task: "summarize", input: "" } }]);
    expect(text_of("task-progress")).toBe("Part 1 of 1");
    expect(text_of("document-result")).toContain("Working…");

    emit({ kind: "started", run_id: "run-1", document_id: "d1", passes: 1 }, { kind: "token", run_id: "run-1", text: "A short " });
    emit({ kind: "token", run_id: "run-0", text: "stray" }, finished("run-0", "other run"));
    emit({ kind: "token", run_id: "run-1", text: "summary." });
    expect(text_of("result-text")).toBe("A short summary.");
    expect(screen.queryByTestId("result-export")).toBeNull();

    emit(finished("run-1", "A short summary."));
    expect(screen.queryByTestId("task-stop")).toBeNull();
    expect(text_of("result-coverage")).toBe("The whole document was read.");
    expect(screen.queryByTestId("plan-line")).toBeNull();

    await click(by_id("result-export"));
    expect(args_of("shell:dialog.save")).toEqual([
      { title: "Save this result", defaultPath: "report-summarize.md", filters: [{ name: "Markdown", extensions: ["md"] }] },
    ]);
    expect(args_of("save_text_file")).toEqual([{ path: "/home/me/report-summarize.md", contents: "A short summary." }]);
    expect(text_of("documents-saved")).toBe("Saved to /home/me/report-summarize.md");
  });

  it("applies the events a quick run sent before its reply", async () => {
    const b = backend([doc("d1")]);
    b.replies.run_document_task = () => {
      b.emit("documents://task", { kind: "started", run_id: "run-1", document_id: "d1", passes: 1 });
      b.emit("documents://task", { kind: "token", run_id: "run-1", text: "Done" });
      b.emit("documents://task", finished("run-1", "Done."));
      return { run_id: "run-1", plan: plan("summarize") };
    };
    await open(b);
    await pick("d1");
    await click(by_id("task-run"));
    expect(text_of("result-text")).toBe("Done.");
    expect(screen.queryByTestId("task-stop")).toBeNull();
    expect(text_of("document-result")).not.toContain("Working…");
  });

  it("says why a file could not be opened, in the back end's words, with its text folded away", async () => {
    const refusal = "invalid input: scan.pdf has no text layer. It looks like a scanned document, which needs text recognition first.";
    const b = backend([doc("d1")], {
      "shell:dialog.open": () => "/home/me/scan.pdf",
      open_document: () => {
        throw { code: "invalid_input", message: refusal };
      },
    });
    await open(b);
    await click(by_id("documents-open"));
    expect(text_of("documents-error")).toBe("This document could not be opened.");
    expect(text_of("documents-error-cause")).toBe(
      "Scan.pdf has no text layer. It looks like a scanned document, which needs text recognition first.",
    );
    expect(by_id("documents-error-details").querySelector("code")?.textContent).toBe(refusal);
  });

  it("keeps what a stopped run wrote, under the plan's coverage, and says it stopped", async () => {
    const partial: Coverage = { coverage: "partial", chunks_used: 8, chunks_total: 9, fraction: 0.9 };
    await open(backend([doc("d1")], { plan_document_task: () => plan("summarize", partial, 8), run_document_task: () => ({ run_id: "run-1", plan: plan("summarize", partial, 8) }) }));
    await pick("d1");
    // Before a run nothing is counted: no "Part 8 of 8" that looks like a finished run.
    expect(text_of("plan-line")).toBe("Only 90% of the document was read (8 of 9 parts).");
    expect(screen.getByText(/too long for this model/)).toBeTruthy();
    await click(by_id("task-run"));
    emit({ kind: "pass", run_id: "run-1", index: 2, total: 8 });
    expect(text_of("task-progress")).toBe("Part 2 of 8");
    await click(by_id("task-stop"));
    expect(args_of("cancel_document_task")).toEqual([{ runId: "run-1" }]);
    emit({ kind: "cancelled", run_id: "run-1", text: "First part." });
    expect(text_of("result-text")).toBe("First part.");
    expect(text_of("result-stopped")).toBe(
      "Stopped at part 2 of 8: this result holds only what was written before the stop.",
    );
    expect(text_of("result-coverage")).toBe("Only 90% of the document was read (8 of 9 parts).");
    // A new run starts without the mark.
    await click(by_id("task-run"));
    expect(text_of("result-stopped")).toBeNull();
  });

  it.each([
    [3, 8, "Stopped at part 3 of 8, before any text was written."],
    [1, 1, "Stopped before any text was written."],
  ])("says a run stopped at part %i of %i before writing anything stopped", async (index, total, text) => {
    await open(backend([doc("d1")], { run_document_task: () => ({ run_id: "run-1", plan: plan("summarize", undefined, total) }) }));
    await pick("d1");
    await click(by_id("task-run"));
    emit({ kind: "pass", run_id: "run-1", index, total });
    await click(by_id("task-stop"));
    emit({ kind: "cancelled", run_id: "run-1", text: "" });
    expect(text_of("result-stopped")).toBe(text);
    expect(text_of("document-result")).not.toContain("Choose a task and press Run.");
    expect(screen.queryByTestId("result-text")).toBeNull();
  });

  it("marks a stopped one-part run as stopped, and a finished one not", async () => {
    await open(backend([doc("d1")]));
    await pick("d1");
    await click(by_id("task-run"));
    emit({ kind: "cancelled", run_id: "run-1", text: "Half" });
    expect(text_of("result-stopped")).toBe("Stopped before the end: this result holds only what was written before the stop.");
    await click(by_id("task-run"));
    emit(finished("run-1", "Whole"));
    expect(text_of("result-text")).toBe("Whole");
    expect(text_of("result-stopped")).toBeNull();
  });

  it.each([
    ["runtime", "The model could not finish this task. Try again, or load another model."],
    ["disk_full", "There is not enough free space on the disk. Free some space and try again."],
    ["agent.other", "Quelvarn could not carry out this action because of an internal error."],
  ])("words a failed run of code %s", async (code, text) => {
    await open(backend([doc("d1")]));
    await pick("d1");
    await click(by_id("task-run"));
    emit({ kind: "failed", run_id: "run-1", code, message: "runtime error: x" });
    expect(text_of("documents-error")).toContain(text);
    expect(screen.queryByTestId("task-stop")).toBeNull();
  });

  it("runs while the model is dormant but reads no plan", async () => {
    await open(backend([doc("d1")]), { state: "dormant", model_id: "tiny-1b" });
    await pick("d1");
    expect(args_of("plan_document_task")).toEqual([]);
    expect((by_id("task-run") as HTMLButtonElement).disabled).toBe(false);
  });

  it("cannot run without a usable model, and points to the models view", async () => {
    await open(backend([doc("d1")]), { state: "idle" });
    await pick("d1");
    expect((by_id("task-run") as HTMLButtonElement).disabled).toBe(true);
    await click(screen.getByRole("button", { name: "Models" }));
    expect(onGoToModels).toHaveBeenCalled();
  });

  it("drops a plan that arrives after the selection moved on", async () => {
    const answers: ((p: DocumentTaskPlan) => void)[] = [];
    await open(backend([doc("d1"), doc("d2")], { plan_document_task: () => new Promise((resolve) => answers.push(resolve)) }));
    await pick("d1");
    await pick("d2");
    await act(async () => {
      answers[0](plan("summarize", { coverage: "multi_pass", chunks: 3 }, 3));
      await settle();
    });
    expect(screen.queryByTestId("plan-line")).toBeNull();
    await act(async () => {
      answers[1](plan("summarize"));
      await settle();
    });
    expect(text_of("plan-line")).toBe("The whole document was read.");
  });
});
