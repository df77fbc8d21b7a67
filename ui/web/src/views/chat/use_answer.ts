import { useEffect, useEffectEvent, useRef, useState, type Dispatch, type RefObject, type SetStateAction } from "react";
import { useEvent } from "../../components/use_event";
import { EVENTS, type Started } from "../../ipc/client";
import { cancel_generation } from "../../ipc/commands";
import type { ChatEvent, ChatMessage } from "../../ipc/types";
import type { LastStats } from "./Thread";

/** A notice worded from a message key when it is shown, so that it follows a language switch. */
export type Note = { key: string; values?: Record<string, unknown> };

export interface TurnReply {
  request_id: string | null;
  pending_reason: string | null;
  dropped_from_context?: number;
}

export interface AnswerInputs {
  /** The conversation shown; events of others are not applied. */
  selected: RefObject<string | null>;
  setMessages: Dispatch<SetStateAction<ChatMessage[]>>;
  /** A failed answer's own text (empty when the back end gave none). */
  onAnswerFailed: (message: string) => void;
  onFailure: (error: unknown) => void;
}

const ends_answer = (payload: ChatEvent) => payload.kind === "finished" || payload.kind === "failed";

/** The warning notice with the answer whose turn set it (none for a pending reason). */
type Warning = { note: Note; request_id: string | null };

/** The answer being written in the shown conversation: the turn commands and the `ai://chat` events. */
export function useAnswer({ selected, setMessages, onAnswerFailed, onFailure }: AnswerInputs) {
  const [busy, setBusy] = useState(false);
  const [streamed, setStreamed] = useState("");
  const [reasoning, setReasoning] = useState("");
  const [requestId, setRequestId] = useState<string | null>(null);
  const [stats, setStats] = useState<LastStats | null>(null);
  const [warning, setWarning] = useState<Warning | null>(null);
  const selection_epoch = useRef(0);
  const turns_begun = useRef(0);
  // While a turn's reply is awaited, its events come with the reply (in order) instead.
  const awaiting_reply = useRef<string | null>(null);
  const cancel_failed = useEffectEvent((error: unknown) => onFailure(error));

  const apply_event = (payload: ChatEvent) => {
    switch (payload.kind) {
      case "started":
        setStreamed("");
        setReasoning("");
        // A turn's reply may come before or after its answer starts; only another answer's
        // start takes the notice away, never the start of the answer it was shown for.
        setWarning((shown) => (shown?.request_id === payload.request_id ? shown : null));
        return;
      case "token":
        setStreamed((text) => text + payload.text);
        return;
      case "reasoning":
        setReasoning((text) => text + payload.text);
        return;
      case "finished": {
        const stored = payload.message;
        setMessages((list) => (list.some((m) => m.id === stored.id) ? list : [...list, stored]));
        setStats({ ...payload.stats, tokens_per_second: payload.tokens_per_second });
        break;
      }
      case "failed":
        onAnswerFailed(payload.message);
        break;
    }
    setStreamed("");
    setReasoning("");
    setRequestId(null);
    setBusy(false);
  };

  useEvent(EVENTS.chat, (payload) => {
    if (payload.conversation_id !== selected.current || awaiting_reply.current === payload.conversation_id) return;
    apply_event(payload);
  });

  const apply_outcome = (reply: TurnReply, answer_ended: boolean) => {
    if (reply.request_id) {
      if (!answer_ended) setRequestId(reply.request_id);
      const dropped = reply.dropped_from_context ?? 0;
      const note = { key: "chat.contextTrimmed", values: { count: dropped } };
      setWarning(dropped > 0 ? { note, request_id: reply.request_id } : null);
      return;
    }
    setRequestId(null);
    setBusy(false);
    setWarning(reply.pending_reason ? { note: { key: reply.pending_reason }, request_id: null } : null);
  };

  /**
   * One send, edit or regenerate. The answer may already be over when the reply arrives; its
   * events then come with the reply and are applied after the thread has taken the reply.
   */
  const run_turn = async <R extends TurnReply>(
    conversation_id: string,
    call: () => Promise<Started<R, ChatEvent>>,
    take_reply: (reply: R) => void,
    on_failure: (error: unknown) => void,
  ) => {
    const epoch = selection_epoch.current;
    turns_begun.current += 1;
    setBusy(true);
    setStats(null);
    awaiting_reply.current = conversation_id;
    let started: Started<R, ChatEvent>;
    try {
      started = await call();
    } catch (error) {
      if (epoch !== selection_epoch.current) return;
      awaiting_reply.current = null;
      setBusy(false);
      on_failure(error);
      return;
    }
    if (epoch !== selection_epoch.current) return;
    awaiting_reply.current = null;
    take_reply(started.reply);
    started.early.forEach(apply_event);
    apply_outcome(started.reply, started.early.some(ends_answer));
  };

  /**
   * For a change of the shown conversation: the running answer's events belong to the other
   * one, whose stored messages show the answer once it is done.
   */
  const reset = () => {
    selection_epoch.current += 1;
    awaiting_reply.current = null;
    setBusy(false);
    setRequestId(null);
    setStreamed("");
    setReasoning("");
    setStats(null);
    setWarning(null);
  };

  const stop = () => {
    if (requestId) cancel_generation(requestId).catch(onFailure);
  };

  useEffect(() => {
    if (!requestId) return;
    const on_key = (event: KeyboardEvent) => {
      if (event.key === "Escape") cancel_generation(requestId).catch((error: unknown) => cancel_failed(error));
    };
    document.addEventListener("keydown", on_key);
    return () => document.removeEventListener("keydown", on_key);
  }, [requestId]);

  return {
    busy,
    streamed,
    reasoning,
    requestId,
    stats,
    warning: warning?.note ?? null,
    clear_warning: () => setWarning(null),
    turns_begun,
    run_turn,
    reset,
    stop,
  };
}
