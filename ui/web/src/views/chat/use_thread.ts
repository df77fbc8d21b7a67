import { useEffect, useEffectEvent, useState, type RefObject } from "react";
import { delete_message, edit_message, list_messages, regenerate_answer, send_message } from "../../ipc/commands";
import type { ChatMessage, Conversation } from "../../ipc/types";
import type { Banners } from "./use_banners";
import { useAnswer } from "./use_answer";

type Edit = { id: string; text: string };

export interface ThreadInputs {
  /** The conversation shown, for replies and events that arrive after a render. */
  selected: RefObject<string | null>;
  selectedId: string | null;
  usable: boolean;
  banners: Banners;
  /** A turn began or the messages were read: the thread follows its end again. */
  onFollow: () => void;
  /** A send's reply carries the conversation, whose title may have changed. */
  onConversation: (updated: Conversation | undefined) => void;
}

function last_user_index(messages: ChatMessage[]): number {
  for (let index = messages.length - 1; index >= 0; index -= 1) if (messages[index].role === "user") return index;
  return -1;
}

/**
 * The shown conversation's messages with the answer being written, and the send, edit,
 * answer-again and delete actions.
 */
export function useThread({ selected, selectedId, usable, banners, onFollow, onConversation }: ThreadInputs) {
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [editing, setEditing] = useState<Edit | null>(null);
  const answer = useAnswer({ selected, setMessages, onAnswerFailed: banners.answer_failed, onFailure: banners.fail });
  const last_user = last_user_index(messages);
  const regenerate_allowed = last_user >= 0 && !answer.busy && usable;

  const run_turn: typeof answer.run_turn = (...args) => {
    onFollow();
    return answer.run_turn(...args);
  };

  const send = (text: string, on_sent: () => void) => {
    const content = text.trim();
    const id = selected.current;
    if (!content || !id || answer.busy) return;
    void run_turn(
      id,
      () =>
        send_message(id, content).then((started) => {
          onConversation(started.reply.conversation);
          // Also when another conversation is shown by now: the sent text must not stay as its draft.
          on_sent();
          return started;
        }),
      (reply) => {
        setMessages((list) => [...list, reply.message]);
        banners.clear();
      },
      banners.fail_keeping_draft,
    );
  };

  const save_edit = () => {
    const id = selected.current;
    if (!editing || !id || answer.busy) return;
    const content = editing.text.trim();
    if (!content) return;
    const edited = editing.id;
    void run_turn(
      id,
      () => edit_message(edited, content),
      (reply) => {
        setMessages((list) => {
          const at = list.findIndex((m) => m.id === edited);
          return [...(at < 0 ? list : list.slice(0, at)), reply.message];
        });
        setEditing(null);
        banners.clear();
      },
      banners.fail,
    );
  };

  const regenerate = () => {
    const id = selected.current;
    if (!id || !regenerate_allowed) return;
    void run_turn(
      id,
      () => regenerate_answer(id),
      () => {
        setMessages((list) => list.slice(0, last_user_index(list) + 1));
        banners.clear();
      },
      banners.fail,
    );
  };

  const delete_one = (id: string) => {
    delete_message(id).then(() => setMessages((list) => list.filter((m) => m.id !== id)), banners.fail);
  };

  /** For a change of the shown conversation. */
  const clear = () => {
    answer.reset();
    setMessages([]);
    setEditing(null);
  };

  const { turns_begun, finished_log, take_failure } = answer;
  // The callbacks of the latest render, without reading the messages again when they change.
  const shown = useEffectEvent((conversation_id: string) => {
    banners.clear();
    const failed = take_failure(conversation_id);
    if (failed !== undefined) banners.answer_failed(failed.code, failed.message);
    onFollow();
  });
  const read_failed = useEffectEvent((error: unknown) => banners.fail(error));

  useEffect(() => {
    if (!selectedId) return;
    let live = true;
    const turns = turns_begun.current;
    const stored_before = finished_log.current.length;
    list_messages(selectedId).then(
      (list) => {
        // A turn begun meanwhile has already put its own messages in the thread.
        if (!live || turns !== turns_begun.current) return;
        // An answer of this conversation may have been stored after the read and applied before it.
        const late = finished_log.current
          .slice(stored_before)
          .filter((m) => m.conversation_id === selectedId && !list.some((known) => known.id === m.id));
        setMessages([...list, ...late]);
        shown(selectedId);
      },
      (error) => live && read_failed(error),
    );
    return () => {
      live = false;
    };
  }, [selectedId, turns_begun, finished_log]);

  return {
    answer,
    messages,
    editing,
    setEditing,
    last_user,
    regenerate_allowed,
    send,
    save_edit,
    regenerate,
    delete_one,
    clear,
  };
}
