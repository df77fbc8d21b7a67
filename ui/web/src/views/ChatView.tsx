import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { EmptyState } from "../components/EmptyState";
import { Notice } from "../components/Notice";
import { PromptDialog } from "../components/PromptDialog";
import { choose_file, choose_save_path, DIALOG_FILTERS, failure_text } from "../ipc/client";
import {
  create_conversation,
  delete_conversation,
  delete_message,
  edit_message,
  export_conversation,
  get_runtime_status,
  get_settings,
  import_conversation,
  list_conversations,
  list_messages,
  list_models,
  regenerate_answer,
  rename_conversation,
  save_text_file,
  search_conversations,
  send_message,
  set_chat_thinking,
  start_runtime,
} from "../ipc/commands";
import type { ChatMessage, Conversation, ConversationHit, RuntimeStatus, ThinkingSupport } from "../ipc/types";
import { Composer } from "./chat/Composer";
import { ConversationList } from "./chat/ConversationList";
import { MessageItem } from "./chat/MessageItem";
import { BlockedPanel, LiveParts, StartPanel, ThreadHeader } from "./chat/Thread";
import { use_answer, type Note } from "./chat/use_answer";
import { use_load_candidate } from "./chat/use_load_candidate";
import "./chat/chat.css";

export const NEAR_BOTTOM_PX = 120;
export const SEARCH_DELAY_MS = 150;
export const SEARCH_LIMIT = 50;

export interface ChatViewProps {
  language: string;
  runtime: RuntimeStatus | null;
  onGoToModels: () => void;
  onRuntimeChange: (status: RuntimeStatus) => void;
}

// Kept as causes rather than texts, so that they follow a language switch.
type Banner = { kind: "failure"; error: unknown; draftKept?: boolean } | { kind: "answer"; message: string };
type Dialog = { kind: "rename" | "delete"; conversation: Conversation };
type Edit = { id: string; text: string };

function last_user_index(messages: ChatMessage[]): number {
  for (let index = messages.length - 1; index >= 0; index -= 1) if (messages[index].role === "user") return index;
  return -1;
}

export function ChatView({ language, runtime, onGoToModels, onRuntimeChange }: ChatViewProps) {
  const { t } = useTranslation();
  const [conversations, setConversations] = useState<Conversation[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [composer, setComposer] = useState("");
  const [banner, setBanner] = useState<Banner | null>(null);
  const [info, setInfo] = useState<Note | null>(null);
  const [thinking, setThinking] = useState(false);
  const [search, setSearch] = useState("");
  const [hits, setHits] = useState<ConversationHit[] | null>(null);
  const [editing, setEditing] = useState<Edit | null>(null);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [nearBottom, setNearBottom] = useState(true);
  const [loadingCandidate, setLoadingCandidate] = useState(false);

  // The shown conversation, for handlers that outlive a render: events, late replies, global keys.
  const selected = useRef<string | null>(null);
  const composer_area = useRef<HTMLTextAreaElement>(null);
  const search_field = useRef<HTMLInputElement>(null);
  const thread = useRef<HTMLDivElement>(null);
  const thread_end = useRef<HTMLDivElement>(null);
  const focus_composer = useRef(false);

  const fail = (error: unknown) => setBanner({ kind: "failure", error });
  const answer = use_answer({
    selected,
    setMessages,
    onAnswerFailed: (message) => setBanner({ kind: "answer", message }),
    onFailure: fail,
  });
  const { busy, streamed, reasoning, requestId, stats, warning, setWarning } = answer;

  const usable = runtime !== null && (runtime.state === "ready" || runtime.state === "dormant" || runtime.state === "loading");
  const idle = runtime?.state === "idle";
  const { candidate, hasInstalledModel } = use_load_candidate(usable, idle);
  const thinking_support: ThinkingSupport = runtime?.state === "ready" ? runtime.thinking : "no";
  const last_user = last_user_index(messages);
  const regenerate_allowed = last_user >= 0 && !busy && usable;
  const conversation = conversations.find((c) => c.id === selectedId) ?? null;

  const replace_conversation = (updated: Conversation | undefined) => {
    if (!updated) return;
    setConversations((list) => list.map((c) => (c.id === updated.id ? updated : c)));
    setHits((list) => list && list.map((hit) => (hit.conversation.id === updated.id ? { ...hit, conversation: updated } : hit)));
  };

  const put_first = (created: Conversation) => setConversations((list) => [created, ...list.filter((c) => c.id !== created.id)]);

  const select = (id: string | null) => {
    if (id === selected.current) return;
    selected.current = id;
    answer.reset();
    setSelectedId(id);
    setMessages([]);
    setEditing(null);
  };

  const run_turn: typeof answer.run_turn = (...args) => {
    setNearBottom(true);
    return answer.run_turn(...args);
  };

  const send = () => {
    const content = composer.trim();
    const id = selected.current;
    if (!content || !id || busy) return;
    void run_turn(
      id,
      () =>
        send_message(id, content).then((started) => {
          replace_conversation(started.reply.conversation);
          return started;
        }),
      (reply) => {
        setMessages((list) => [...list, reply.message]);
        setComposer("");
        setBanner(null);
      },
      (error) => setBanner({ kind: "failure", error, draftKept: true }),
    );
  };

  const save_edit = () => {
    const id = selected.current;
    if (!editing || !id || busy) return;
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
        setBanner(null);
      },
      fail,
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
        setBanner(null);
      },
      fail,
    );
  };

  const new_chat = () => {
    create_conversation(t("chat.untitled")).then((created) => {
      put_first(created);
      select(created.id);
      setWarning(null);
      setSearch("");
      focus_composer.current = true;
    }, fail);
  };
  const new_chat_now = useRef(new_chat);
  new_chat_now.current = new_chat;

  const delete_one = (id: string) => {
    delete_message(id).then(() => setMessages((list) => list.filter((m) => m.id !== id)), fail);
  };

  const export_as = async (format: "markdown" | "json") => {
    if (!conversation) return;
    try {
      const file = await export_conversation(conversation.id, format);
      const filter = format === "markdown" ? DIALOG_FILTERS.markdown : DIALOG_FILTERS.json;
      const path = await choose_save_path(t("chat.exportDialogTitle"), file.suggested_name, [filter]);
      if (!path) return;
      const written = await save_text_file(path, file.contents);
      setInfo({ key: "chat.exportSaved", values: { path: written } });
      setBanner(null);
    } catch (error) {
      fail(error);
    }
  };

  const import_chat = async () => {
    try {
      const path = await choose_file(t("chat.importDialogTitle"), [DIALOG_FILTERS.json]);
      if (!path) return;
      const imported = await import_conversation(path);
      put_first(imported);
      select(imported.id);
      setInfo({ key: "chat.importedNotice" });
      setBanner(null);
    } catch (error) {
      fail(error);
    }
  };

  const flip_thinking = (on: boolean) => {
    setThinking(on);
    set_chat_thinking(on).then(
      (stored) => setThinking(stored.chat_thinking),
      (error) => {
        setThinking(!on);
        fail(error);
      },
    );
  };

  const load_candidate = async () => {
    if (!candidate) return;
    setLoadingCandidate(true);
    setBanner(null);
    try {
      const card = (await list_models()).find((c) => c.id === candidate.id);
      // Anything that needs the user's consent is asked in the models view.
      if (!card || !card.installed || !card.loadable || card.needs_risk_confirmation || card.needs_load_warning) {
        onGoToModels();
        return;
      }
      await start_runtime(card.id, false);
      onRuntimeChange(await get_runtime_status());
    } catch (error) {
      fail(error);
    } finally {
      setLoadingCandidate(false);
    }
  };

  const rename = (title: string) => {
    const target = dialog?.conversation;
    setDialog(null);
    if (target) rename_conversation(target.id, title).then(replace_conversation, fail);
  };

  const remove_conversation = () => {
    const target = dialog?.conversation;
    setDialog(null);
    if (!target) return;
    delete_conversation(target.id).then(() => {
      setConversations((list) => list.filter((c) => c.id !== target.id));
      setHits((list) => list && list.filter((hit) => hit.conversation.id !== target.id));
      if (selected.current === target.id) select(null);
    }, fail);
  };

  useEffect(() => {
    let live = true;
    list_conversations().then(
      (list) => {
        if (!live) return;
        setConversations(list);
        setBanner(null);
      },
      (error) => live && fail(error),
    );
    get_settings().then(
      (stored) => live && setThinking(stored.chat_thinking),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (!selectedId) return;
    let live = true;
    const turns = answer.turns_begun.current;
    list_messages(selectedId).then(
      (list) => {
        // A turn begun meanwhile has already put its own messages in the thread.
        if (!live || turns !== answer.turns_begun.current) return;
        setMessages(list);
        setBanner(null);
        setNearBottom(true);
      },
      (error) => live && fail(error),
    );
    return () => {
      live = false;
    };
  }, [selectedId]);

  useEffect(() => {
    const query = search.trim();
    if (!query) {
      setHits(null);
      return;
    }
    let live = true;
    const timer = setTimeout(() => {
      search_conversations(query, SEARCH_LIMIT).then(
        (found) => live && setHits(found),
        (error) => live && fail(error),
      );
    }, SEARCH_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [search]);

  useEffect(() => {
    const on_key = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
      const key = event.key.toLowerCase();
      if (key === "n") {
        event.preventDefault();
        new_chat_now.current();
      } else if (key === "f") {
        event.preventDefault();
        search_field.current?.focus();
        search_field.current?.select();
      }
    };
    document.addEventListener("keydown", on_key);
    return () => document.removeEventListener("keydown", on_key);
  }, []);

  useEffect(() => {
    if (focus_composer.current && composer_area.current) {
      focus_composer.current = false;
      composer_area.current.focus();
    }
  });

  useEffect(() => {
    if (nearBottom) thread_end.current?.scrollIntoView?.({ block: "end", behavior: "auto" });
  }, [messages.length, streamed, nearBottom]);

  const on_scroll = () => {
    const area = thread.current;
    if (area) setNearBottom(area.scrollHeight - area.scrollTop - area.clientHeight <= NEAR_BOTTOM_PX);
  };

  const jump_to_latest = () => {
    thread_end.current?.scrollIntoView?.({ block: "end", behavior: "smooth" });
    setNearBottom(true);
  };

  const use_suggestion = (text: string) => {
    setComposer(text);
    composer_area.current?.focus();
  };

  const banner_text =
    banner &&
    (banner.kind === "answer"
      ? banner.message || t("error.runtime")
      : failure_text(banner.error, t) + (banner.draftKept ? ` ${t("chat.draftKept")}` : ""));

  let body;
  if (!conversation) {
    const empty = conversations.length === 0;
    body = (
      <EmptyState
        title={t(empty ? "chat.emptyTitle" : "chat.noSelectionTitle")}
        body={t(empty ? "chat.emptyBody" : "chat.noSelectionBody")}
        action={
          <Button variant="primary" icon="plus" onClick={new_chat}>
            {t("chat.newChat")}
          </Button>
        }
      />
    );
  } else if (messages.length === 0 && !busy && streamed === "") {
    body = usable ? (
      <StartPanel onSuggestion={use_suggestion} />
    ) : (
      <BlockedPanel hasInstalledModel={hasInstalledModel} onGoToModels={onGoToModels} />
    );
  } else {
    body = (
      <>
        {messages.map((message, index) => (
          <MessageItem
            key={message.id}
            message={message}
            busy={busy}
            regenerate={
              message.role === "assistant" && index > last_user
                ? { allowed: regenerate_allowed, onRegenerate: regenerate }
                : null
            }
            edit={
              editing?.id === message.id
                ? {
                    text: editing.text,
                    onText: (text) => setEditing({ id: message.id, text }),
                    onSave: save_edit,
                    onCancel: () => setEditing(null),
                  }
                : null
            }
            onStartEdit={(m) => setEditing({ id: m.id, text: m.content })}
            onDelete={delete_one}
          />
        ))}
        {busy && <LiveParts answer={streamed} reasoning={reasoning} />}
        {warning && (
          <Notice tone="warning">
            <span data-testid="chat-warning">{t(warning.key, warning.values)}</span>
            {(runtime?.state === "idle" || runtime?.state === "not_configured") && (
              <>
                {" "}
                <button type="button" className="link-button" onClick={onGoToModels}>
                  {t("nav.models")}
                </button>
              </>
            )}
          </Notice>
        )}
      </>
    );
  }

  return (
    <section className="chat-view">
      <ConversationList
        conversations={conversations}
        selectedId={selectedId}
        search={search}
        hits={hits}
        searchRef={search_field}
        onSearch={setSearch}
        onSelect={select}
        onNew={new_chat}
        onImport={() => void import_chat()}
      />
      <div className="thread">
        {conversation && (
          <ThreadHeader
            conversation={conversation}
            count={messages.length}
            stats={stats}
            language={language}
            onExport={(format) => void export_as(format)}
            onRename={() => setDialog({ kind: "rename", conversation })}
            onDelete={() => setDialog({ kind: "delete", conversation })}
          />
        )}
        <div className="thread__scroll" ref={thread} onScroll={on_scroll}>
          <div className="thread__content">
            {banner_text && (
              <Notice tone="danger">
                <span data-testid="chat-error">{banner_text}</span>
              </Notice>
            )}
            {info && <Notice>{t(info.key, info.values)}</Notice>}
            {body}
            <div ref={thread_end} />
          </div>
        </div>
        {!nearBottom && (
          <Button small className="thread__jump" icon="chevron-down" onClick={jump_to_latest}>
            {t("chat.scrollToLatest")}
          </Button>
        )}
        {conversation && (
          <Composer
            areaRef={composer_area}
            text={composer}
            onText={setComposer}
            usable={usable}
            busy={busy}
            stoppable={requestId !== null}
            onSend={send}
            onStop={answer.stop}
            thinkingSupport={thinking_support}
            thinking={thinking}
            onThinking={flip_thinking}
            hasInstalledModel={hasInstalledModel}
            candidate={candidate}
            loadingCandidate={loadingCandidate}
            onLoadCandidate={() => void load_candidate()}
            onGoToModels={onGoToModels}
          />
        )}
      </div>
      {dialog?.kind === "rename" && (
        <PromptDialog
          title={t("chat.renameTitle")}
          label={t("chat.renamePrompt")}
          initialValue={dialog.conversation.title}
          submitLabel={t("common.save")}
          cancelLabel={t("common.cancel")}
          maxLength={200}
          onSubmit={rename}
          onCancel={() => setDialog(null)}
        />
      )}
      {dialog?.kind === "delete" && (
        <ConfirmDialog
          title={dialog.conversation.title}
          body={t("chat.deleteConfirm")}
          confirmLabel={t("common.delete")}
          cancelLabel={t("common.cancel")}
          onConfirm={remove_conversation}
          onCancel={() => setDialog(null)}
        />
      )}
    </section>
  );
}
