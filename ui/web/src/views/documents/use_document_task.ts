import { useEffect, useRef, useState } from "react";
import { useEvent } from "../../components/use_event";
import { EVENTS } from "../../ipc/client";
import { cancel_document_task, plan_document_task, run_document_task } from "../../ipc/commands";
import type {
  Coverage,
  DocumentEvent,
  DocumentTask,
  DocumentTaskPlan,
  OpenDocument,
  RuntimeStatus,
} from "../../ipc/types";
import { runtime_usable, task_needs_input } from "./document_texts";

export interface TaskInputs {
  selected: OpenDocument | null;
  runtime: RuntimeStatus | null;
  fail: (error: unknown) => void;
  /** A run that failed inside the back end, by its code and message. */
  failRun: (code: string, message: string) => void;
  clearBanner: () => void;
}

/** The chosen task, its plan, and the one run the view follows with its `documents://task` events. */
export function useDocumentTask({ selected, runtime, fail, failRun, clearBanner }: TaskInputs) {
  const [task, setTaskState] = useState<DocumentTask>("summarize");
  const [input, setInput] = useState("");
  const [plan, setPlan] = useState<DocumentTaskPlan | null>(null);
  const [result, setResult] = useState("");
  const [streamed, setStreamed] = useState("");
  const [progress, setProgress] = useState<{ index: number; total: number } | null>(null);
  const [runId, setRunId] = useState<string | null>(null);
  const [finalCoverage, setFinalCoverage] = useState<Coverage | null>(null);
  const [warning, setWarning] = useState(false);
  const [starting, setStarting] = useState(false);
  // A stopped run, with the part it had reached when that is known, so that the result card says it
  // stopped (and that what it shows is not the whole answer), also when nothing was written yet.
  const [stopped, setStopped] = useState<{ at: { index: number; total: number } | null } | null>(null);
  // Read by event handlers and the start guard between renders.
  const followed = useRef<string | null>(null);
  const reached = useRef<{ index: number; total: number } | null>(null);
  const start_pending = useRef(false);

  const state = runtime?.state ?? null;
  const selected_id = selected?.id ?? null;

  // The plan shown belongs to this document, task and runtime state; a change of any drops it.
  const [plannedFor, setPlannedFor] = useState({ selected_id, task, state });
  if (plannedFor.selected_id !== selected_id || plannedFor.task !== task || plannedFor.state !== state) {
    setPlannedFor({ selected_id, task, state });
    setPlan(null);
  }

  useEffect(() => {
    if (!selected_id || state !== "ready") return;
    let current = true;
    // A plan for a selection or task that has changed since is dropped; a failed one shows nothing.
    plan_document_task(selected_id, task).then(
      (planned) => current && setPlan(planned),
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [selected_id, task, state]);

  const end_run = () => {
    followed.current = null;
    setRunId(null);
    setProgress(null);
    setStreamed("");
  };

  const apply = (event: DocumentEvent) => {
    switch (event.kind) {
      case "started":
        setStreamed("");
        setResult("");
        return;
      case "pass":
        reached.current = { index: event.index, total: event.total };
        setProgress(reached.current);
        return;
      case "token":
        setStreamed((text) => text + event.text);
        return;
      case "finished":
        end_run();
        setResult(event.text);
        setFinalCoverage(event.coverage);
        setWarning(event.fence_was_escaped || event.looks_like_injection);
        return;
      case "cancelled":
        end_run();
        setResult(event.text);
        setStopped({ at: reached.current });
        return;
      case "failed":
        end_run();
        failRun(event.code, event.message);
        return;
    }
  };

  useEvent(EVENTS.document, (event) => {
    if (followed.current !== null && event.run_id === followed.current) apply(event);
  });

  const trimmed = input.trim();
  const can_run =
    selected !== null &&
    runtime_usable(runtime) &&
    !starting &&
    runId === null &&
    (!task_needs_input(task) || trimmed !== "");

  const run = async () => {
    if (!selected || !can_run || start_pending.current) return;
    start_pending.current = true;
    setStarting(true);
    setResult("");
    setStreamed("");
    setFinalCoverage(null);
    setWarning(false);
    setStopped(null);
    try {
      const started = await run_document_task(selected.id, task, trimmed);
      const { run_id, plan: planned } = started.reply;
      followed.current = run_id;
      setRunId(run_id);
      setPlan(planned);
      reached.current = { index: 1, total: planned.passes };
      setProgress(reached.current);
      clearBanner();
      // A quick run may have sent everything, even its end, before the reply named it.
      started.early.forEach(apply);
    } catch (error) {
      fail(error);
    } finally {
      start_pending.current = false;
      setStarting(false);
    }
  };

  const stop = () => {
    if (runId) cancel_document_task(runId).catch(fail);
  };

  /** Another document is shown: its result starts empty; a running task goes on. */
  const forget_result = () => {
    setResult("");
    setFinalCoverage(null);
    setWarning(false);
    setStopped(null);
  };

  return {
    task,
    setTask: (next: DocumentTask) => {
      setTaskState(next);
      setInput("");
    },
    input,
    setInput,
    plan,
    result,
    streamed,
    progress,
    runId,
    finalCoverage,
    warning,
    stopped,
    starting,
    can_run,
    run,
    stop,
    forget_result,
  };
}

export type DocumentTaskState = ReturnType<typeof useDocumentTask>;
