import { useEffectEvent, useLayoutEffect, useRef, useState, type Dispatch, type RefObject, type SetStateAction } from "react";
import { useEvent } from "../../components/use_event";
import { EVENTS, type Started } from "../../ipc/client";
import { cancel_generation, list_running_answers } from "../../ipc/commands";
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
  /** The conversation shown; only its answer reaches the thread, the others are followed aside. */
  selected: RefObject<string | null>;
  setMessages: Dispatch<SetStateAction<ChatMessage[]>>;
  /** A failed answer's code and own text (empty when the back end gave none). */
  onAnswerFailed: (code: string, message: string) => void;
  onFailure: (error: unknown) => void;
}

/**
 * One conversation's answer from its turn until its end event: every conversation's is followed,
 * so that a conversation shown again still shows its answer and its Stop.
 */
interface Live {
  /** Null while the turn's reply is awaited. */
  request_id: string | null;
  streamed: string;
  reasoning: string;
  /** Its stream has opened, so it holds the model; before that it waits for it. */
  started: boolean;
  /** Followed from its middle (the view came later): its text so far is unknown, so none is shown. */
  partial: boolean;
}

const AWAITED: Live = { request_id: null, streamed: "", reasoning: "", started: false, partial: false };

/** The warning notice with the answer whose turn set it (none for a pending reason). */
type Warning = { note: Note; request_id: string | null };

function without(answers: Record<string, Live>, conversation_id: string, request_id: string | null) {
  if (answers[conversation_id]?.request_id !== request_id) return answers;
  const rest = { ...answers };
  delete rest[conversation_id];
  return rest;
}

/** The answers being written, the shown conversation's in front: the turn commands and the `ai://chat` events. */
export function useAnswer({ selected, setMessages, onAnswerFailed, onFailure }: AnswerInputs) {
  const [answers, setAnswers] = useState<Record<string, Live>>({});
  const [stats, setStats] = useState<LastStats | null>(null);
  const [warning, setWarning] = useState<Warning | null>(null);
  const selection_epoch = useRef(0);
  const turns_begun = useRef(0);
  // While a turn's reply is awaited, its conversation's events come with the reply (in order) instead.
  const awaiting_reply = useRef(new Set<string>());
  // Answers whose end has been seen: a late report of them running is stale.
  const ended = useRef(new Set<string>());
  // Every answer stored while the view lives, for a message read that raced its end.
  const finished_log = useRef<ChatMessage[]>([]);
  // The failures of answers in conversations not shown then, told when the conversation is shown.
  const failed_aside = useRef(new Map<string, { code: string; message: string }>());
  const cancel_failed = useEffectEvent((error: unknown) => onFailure(error));

  const update = (conversation_id: string, change: (live: Live | undefined) => Live) =>
    setAnswers((all) => ({ ...all, [conversation_id]: change(all[conversation_id]) }));

  const apply_event = (payload: ChatEvent) => {
    const { conversation_id, request_id } = payload;
    const shown = conversation_id === selected.current;
    if (ended.current.has(request_id)) return;
    switch (payload.kind) {
      case "started":
        update(conversation_id, () => ({ request_id, streamed: "", reasoning: "", started: true, partial: false }));
        // A turn's reply may come before or after its answer starts; only another answer's
        // start takes the notice away, never the start of the answer it was shown for.
        if (shown) setWarning((notice) => (notice?.request_id === request_id ? notice : null));
        return;
      case "token":
      case "reasoning":
        update(conversation_id, (live) => {
          // Pieces of an answer whose start this view never saw: its text so far is unknown.
          if (!live || live.request_id !== request_id)
            return { request_id, streamed: "", reasoning: "", started: true, partial: true };
          if (live.partial) return live;
          return payload.kind === "token"
            ? { ...live, started: true, streamed: live.streamed + payload.text }
            : { ...live, started: true, reasoning: live.reasoning + payload.text };
        });
        return;
      case "finished": {
        const stored = payload.message;
        finished_log.current.push(stored);
        if (shown) {
          setMessages((list) => (list.some((m) => m.id === stored.id) ? list : [...list, stored]));
          setStats({ ...payload.stats, tokens_per_second: payload.tokens_per_second });
        }
        break;
      }
      case "failed":
        if (shown) onAnswerFailed(payload.code, payload.message);
        else failed_aside.current.set(conversation_id, { code: payload.code, message: payload.message });
        break;
    }
    ended.current.add(request_id);
    setAnswers((all) => without(all, conversation_id, request_id));
  };

  useEvent(
    EVENTS.chat,
    (payload) => {
      if (awaiting_reply.current.has(payload.conversation_id)) return;
      apply_event(payload);
    },
    undefined,
    // Asked once the subscription stands, so no end of an answer it names can be missed.
    () => {
      list_running_answers().then(
        (running) =>
          running.forEach(({ conversation_id, request_id, started }) => {
            if (ended.current.has(request_id)) return;
            update(conversation_id, (live) => live ?? { request_id, streamed: "", reasoning: "", started, partial: true });
          }),
        // Without the list the view only misses answers begun before it was shown.
        () => undefined,
      );
    },
  );

  /**
   * One send, edit or regenerate. The answer may already be over when the reply arrives; its
   * events then come with the reply and are applied after it. A reply for a conversation no longer
   * shown still names its answer, but leaves the thread alone.
   */
  const run_turn = async <R extends TurnReply>(
    conversation_id: string,
    call: () => Promise<Started<R, ChatEvent>>,
    take_reply: (reply: R) => void,
    on_failure: (error: unknown) => void,
  ) => {
    const epoch = selection_epoch.current;
    turns_begun.current += 1;
    setStats(null);
    awaiting_reply.current.add(conversation_id);
    update(conversation_id, () => AWAITED);
    let started: Started<R, ChatEvent>;
    try {
      started = await call();
    } catch (error) {
      awaiting_reply.current.delete(conversation_id);
      setAnswers((all) => without(all, conversation_id, null));
      if (epoch === selection_epoch.current) on_failure(error);
      return;
    }
    awaiting_reply.current.delete(conversation_id);
    const { reply, early } = started;
    const shown = epoch === selection_epoch.current;
    if (shown) take_reply(reply);
    const request_id = reply.request_id;
    if (request_id) update(conversation_id, (live) => (live && live.request_id !== null ? live : { ...AWAITED, request_id }));
    else setAnswers((all) => without(all, conversation_id, null));
    early.forEach(apply_event);
    if (!shown) return;
    if (request_id) {
      const dropped = reply.dropped_from_context ?? 0;
      const note = { key: "chat.contextTrimmed", values: { count: dropped } };
      setWarning(dropped > 0 ? { note, request_id } : null);
    } else {
      setWarning(reply.pending_reason ? { note: { key: reply.pending_reason }, request_id: null } : null);
    }
  };

  /** For a change of the shown conversation; the answers go on being followed. */
  const reset = () => {
    selection_epoch.current += 1;
    setStats(null);
    setWarning(null);
  };

  const shown_id = selected.current;
  const live = shown_id !== null ? answers[shown_id] : undefined;
  const requestId = live?.request_id ?? null;
  // Generations run one at a time: an answer not yet started waits for one that has.
  const waitingFor =
    live && !live.started
      ? (Object.entries(answers).find(([id, other]) => id !== shown_id && other.started)?.[0] ?? null)
      : null;

  const stop = () => {
    if (requestId) cancel_generation(requestId).catch(onFailure);
  };

  // Heard from the commit that shows Stop, so that Escape pressed as soon as it shows stops the answer.
  useLayoutEffect(() => {
    if (!requestId) return;
    const on_key = (event: KeyboardEvent) => {
      if (event.key === "Escape") cancel_generation(requestId).catch((error: unknown) => cancel_failed(error));
    };
    document.addEventListener("keydown", on_key);
    return () => document.removeEventListener("keydown", on_key);
  }, [requestId]);

  return {
    busy: live !== undefined,
    streamed: live?.streamed ?? "",
    reasoning: live?.reasoning ?? "",
    requestId,
    /** The conversation whose answer the shown one waits for, if any. */
    waitingFor,
    stats,
    warning: warning?.note ?? null,
    clear_warning: () => setWarning(null),
    turns_begun,
    finished_log,
    /** The failure of an answer that ended while its conversation was not shown, told once. */
    take_failure: (conversation_id: string) => {
      const failure = failed_aside.current.get(conversation_id);
      failed_aside.current.delete(conversation_id);
      return failure;
    },
    run_turn,
    reset,
    stop,
  };
}
