import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { EmptyState } from "../components/EmptyState";
import { FailureNotice } from "../components/FailureNotice";
import { Notice } from "../components/Notice";
import { PromptDialog } from "../components/PromptDialog";
import type { RuntimeStatus, ThinkingSupport } from "../ipc/types";
import type { DamagedModels } from "../shell/damaged_models";
import { Composer } from "./chat/Composer";
import { ConversationList } from "./chat/ConversationList";
import { MessageItem } from "./chat/MessageItem";
import { BlockedPanel, LiveParts, LoadButton, type LoadOffer, StartPanel, ThreadHeader } from "./chat/Thread";
import { useBanners } from "./chat/use_banners";
import { useChatShortcuts } from "./chat/use_chat_shortcuts";
import { useComposer } from "./chat/use_composer";
import { useConversations } from "./chat/use_conversations";
import { useLoadCandidate } from "./chat/use_load_candidate";
import { useScrolling } from "./chat/use_scrolling";
import { useThinkingSwitch } from "./chat/use_thinking_switch";
import { useThread } from "./chat/use_thread";
import { useTranscripts } from "./chat/use_transcripts";
import "./chat/chat.css";

export interface ChatViewProps {
  language: string;
  runtime: RuntimeStatus | null;
  onGoToModels: () => void;
  onRuntimeChange: (status: RuntimeStatus) => void;
  damagedModels: DamagedModels;
}

export function ChatView({ language, runtime, onGoToModels, onRuntimeChange, damagedModels }: ChatViewProps) {
  const { t } = useTranslation();
  const usable = runtime !== null && (runtime.state === "ready" || runtime.state === "dormant" || runtime.state === "loading");
  const thinking_support: ThinkingSupport = runtime?.state === "ready" ? runtime.thinking : "no";

  const banners = useBanners();
  // `thread` and `scrolling` are made below; these callbacks run only from handlers and effects.
  const chats = useConversations({ banners, onSelect: () => thread.clear() });
  const thread = useThread({
    selected: chats.selected,
    selectedId: chats.selectedId,
    usable,
    banners,
    onFollow: () => scrolling.follow(),
    onConversation: chats.replace,
  });
  const { answer, messages, editing, setEditing, last_user } = thread;
  const { busy, streamed, reasoning, requestId, stats, warning, waitingFor } = answer;
  const { thinking, flip: flip_thinking } = useThinkingSwitch(banners.fail);
  const failed = runtime?.state === "failed" ? runtime : null;
  const load = useLoadCandidate({
    usable,
    vacant: runtime?.state === "idle" || failed !== null,
    damagedModels,
    onGoToModels,
    onRuntimeChange,
    banners,
  });
  // A failed runtime (a server that stopped) is named here too, unless the banner already tells it as
  // this chat's own load that failed, or a load is under way.
  const runtime_failure =
    failed && !banners.tellsLoadFailure && !load.loading ? banners.describe_runtime(failed) : null;
  const composer = useComposer();
  const transcripts = useTranscripts({ conversation: chats.conversation, banners, onImported: chats.open });
  const scrolling = useScrolling(messages.length, streamed);
  // Taken out of the object: the rules of refs treat an object whose member is passed as a ref as a ref.
  const { area: scroll_area, end: thread_end } = scrolling;

  const new_chat = () =>
    chats.create(t("chat.untitled"), () => {
      answer.clear_warning();
      composer.focus_soon();
    });
  const search_field = useChatShortcuts(new_chat);
  const send = () => {
    const sent = composer.text;
    // Only the sent text goes: what was typed while the reply was awaited stays.
    thread.send(sent, () => composer.setText((now) => (now === sent ? "" : now)));
  };
  const { conversation } = chats;
  const offer: LoadOffer | null = load.candidate
    ? { candidate: load.candidate, loading: load.loading, onLoad: () => void load.load() }
    : null;
  const empty_thread = !!conversation && messages.length === 0 && !busy && streamed === "";
  // Where the thread shows the blocked panel, the panel offers the load and the composer does not.
  const composer_offer = empty_thread && !usable ? null : offer;

  let body;
  if (!conversation) {
    const empty = chats.conversations.length === 0;
    body = (
      <EmptyState
        title={t(empty ? "chat.emptyTitle" : "chat.noSelectionTitle")}
        body={t(empty ? "chat.emptyBody" : "chat.noSelectionBody")}
        action={
          <>
            {/* The chosen model can be loaded before any conversation exists (as after the first run). */}
            {offer && <LoadButton offer={offer} />}
            <Button variant={offer ? "default" : "primary"} icon="plus" onClick={new_chat}>
              {t("chat.newChat")}
            </Button>
          </>
        }
      />
    );
  } else if (empty_thread) {
    body = usable ? (
      <StartPanel onSuggestion={composer.suggest} />
    ) : (
      <BlockedPanel
        hasInstalledModel={load.hasInstalledModel}
        failed={failed !== null}
        load={offer}
        onGoToModels={onGoToModels}
      />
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
                ? { allowed: thread.regenerate_allowed, onRegenerate: thread.regenerate }
                : null
            }
            edit={
              editing?.id === message.id
                ? {
                    text: editing.text,
                    onText: (text) => setEditing({ id: message.id, text }),
                    onSave: thread.save_edit,
                    onCancel: () => setEditing(null),
                  }
                : null
            }
            onStartEdit={(m) => setEditing({ id: m.id, text: m.content })}
            onDelete={thread.delete_one}
          />
        ))}
        {busy && (
          <LiveParts
            answer={streamed}
            reasoning={reasoning}
            waitingFor={chats.conversations.find((c) => c.id === waitingFor)?.title ?? null}
          />
        )}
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

  const notices = banners.error || runtime_failure || banners.info;
  return (
    <section className={notices ? "chat-view chat-view--notice" : "chat-view"}>
      <ConversationList
        conversations={chats.conversations}
        selectedId={chats.selectedId}
        search={chats.search}
        hits={chats.hits}
        searchRef={search_field}
        onSearch={chats.setSearch}
        onSelect={chats.select}
        onNew={new_chat}
        onImport={() => void transcripts.import_chat()}
      />
      <div className="thread">
        {conversation && (
          <ThreadHeader
            conversation={conversation}
            count={messages.length}
            stats={stats}
            language={language}
            onExport={(format) => void transcripts.export_as(format)}
            onRename={() => chats.setDialog({ kind: "rename", conversation })}
            onDelete={() => chats.setDialog({ kind: "delete", conversation })}
          />
        )}
        {notices && (
          // Above the scrolling part, so that a failure is in sight however long the thread is.
          <div className="thread__banners" data-testid="chat-banners">
            {banners.error && <FailureNotice failure={banners.error} testId="chat-error" />}
            {runtime_failure && <FailureNotice failure={runtime_failure} testId="chat-runtime-failure" />}
            {banners.info && (
              <Notice>
                <span data-testid="chat-info">{t(banners.info.key, banners.info.values)}</span>
              </Notice>
            )}
          </div>
        )}
        <div className="thread__scroll" data-testid="thread-scroll" ref={scroll_area} onScroll={scrolling.on_scroll}>
          <div className="thread__content">
            {body}
            <div ref={thread_end} />
          </div>
        </div>
        {!scrolling.nearBottom && (
          <Button small className="thread__jump" icon="chevron-down" onClick={scrolling.jump_to_latest}>
            {t("chat.scrollToLatest")}
          </Button>
        )}
        {conversation && (
          <Composer
            areaRef={composer.area}
            text={composer.text}
            onText={composer.setText}
            usable={usable}
            busy={busy}
            stoppable={requestId !== null}
            onSend={send}
            onStop={answer.stop}
            thinkingSupport={thinking_support}
            thinking={thinking}
            onThinking={flip_thinking}
            hasInstalledModel={load.hasInstalledModel}
            failed={failed !== null}
            load={composer_offer}
            onGoToModels={onGoToModels}
            voiceStatus={composer.voice.status}
            onVoiceChanged={composer.voice.refresh}
            onDictated={composer.dictate}
            dictationNotice={composer.dictationNotice}
            onDictationNotice={composer.setDictationNotice}
          />
        )}
      </div>
      {chats.dialog?.kind === "rename" && (
        <PromptDialog
          title={t("chat.renameTitle")}
          label={t("chat.renamePrompt")}
          initialValue={chats.dialog.conversation.title}
          submitLabel={t("common.save")}
          cancelLabel={t("common.cancel")}
          maxLength={200}
          onSubmit={chats.rename}
          onCancel={() => chats.setDialog(null)}
        />
      )}
      {chats.dialog?.kind === "delete" && (
        <ConfirmDialog
          title={chats.dialog.conversation.title}
          body={t("chat.deleteConfirm")}
          confirmLabel={t("common.delete")}
          cancelLabel={t("common.cancel")}
          onConfirm={chats.remove}
          onCancel={() => chats.setDialog(null)}
        />
      )}
    </section>
  );
}
