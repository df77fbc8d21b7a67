import { useTranslation } from "react-i18next";
import { Button } from "../../components/Button";
import { Icon } from "../../components/Icon";
import { format_date_time } from "../../format";
import type { Conversation, GenerationStats, ModelCard } from "../../ipc/types";
import { MarkdownAnswer } from "../../markdown/MarkdownAnswer";

export const CHAT_SUGGESTIONS = ["chat.suggestion1", "chat.suggestion2", "chat.suggestion3"] as const;

export type LastStats = GenerationStats & { tokens_per_second: number | null };

export function ThreadHeader({ conversation, count, stats, language, onExport, onRename, onDelete }: {
  conversation: Conversation;
  count: number;
  stats: LastStats | null;
  language: string;
  onExport: (format: "markdown" | "json") => void;
  onRename: () => void;
  onDelete: () => void;
}) {
  const { t } = useTranslation();
  const parts = [t("chat.messageCount", { count }), format_date_time(conversation.updated_at, language)];
  if (stats && stats.tokens_per_second != null) {
    parts.push(t("runtime.speed", { speed: stats.tokens_per_second.toFixed(1) }));
    parts.push(t("runtime.firstToken", { ms: stats.first_token_ms }));
  }
  return (
    <header className="thread__header">
      <div className="thread__heading">
        <h2 className="thread__title" data-testid="thread-title" title={conversation.title}>
          {conversation.title}
        </h2>
        <p className="thread__meta" data-testid="thread-meta">{parts.join(" · ")}</p>
      </div>
      {/* In a narrow window the actions show only their icons (named for assistive technology and in
          their tooltips), so that the title keeps its room. */}
      <div className="thread__actions">
        <Button
          small
          icon="download"
          title={t("chat.exportMarkdown")}
          aria-label={t("common.export")}
          onClick={() => onExport("markdown")}
        >
          <span className="thread__action-label">{t("common.export")}</span>
        </Button>
        <Button small onClick={() => onExport("json")}>JSON</Button>
        <Button small icon="pencil" title={t("common.rename")} aria-label={t("common.rename")} onClick={onRename}>
          <span className="thread__action-label">{t("common.rename")}</span>
        </Button>
        <Button
          small
          variant="danger"
          icon="trash"
          title={t("common.delete")}
          aria-label={t("common.delete")}
          onClick={onDelete}
        >
          <span className="thread__action-label">{t("common.delete")}</span>
        </Button>
      </div>
    </header>
  );
}

/**
 * What streams in while an answer is written; nothing here is ever stored. `waitingFor` names the
 * conversation whose answer this one waits for.
 */
export function LiveParts({ answer, reasoning, waitingFor = null }: { answer: string; reasoning: string; waitingFor?: string | null }) {
  const { t } = useTranslation();
  return (
    <>
      {reasoning !== "" && (
        <details className="thread__reasoning" open={answer === ""} data-testid="reasoning">
          <summary>{t(answer === "" ? "chat.thinking" : "chat.thought")}</summary>
          <div className="message__plain">{reasoning}</div>
        </details>
      )}
      {answer !== "" && (
        <article className="message message--assistant message--streaming" data-testid="streaming-answer" data-role="assistant">
          <div className="message__author">{t("chat.assistant")}</div>
          <MarkdownAnswer text={answer} />
          <span className="message__caret" aria-hidden="true" />
        </article>
      )}
      {answer === "" && reasoning === "" && (
        <div className="message message--waiting" role="status" aria-live="polite" data-testid="waiting">
          <span className="dots" aria-hidden="true">
            <span />
            <span />
            <span />
          </span>
          {waitingFor === null ? t("chat.generating") : t("chat.waitingForOther", { title: waitingFor })}
        </div>
      )}
    </>
  );
}

export function StartPanel({ onSuggestion }: { onSuggestion: (text: string) => void }) {
  const { t } = useTranslation();
  return (
    <div className="thread__panel">
      <h2>{t("chat.startTitle")}</h2>
      <p>{t("chat.startBody")}</p>
      <div className="thread__suggestions">
        {CHAT_SUGGESTIONS.map((key) => (
          <Button key={key} onClick={() => onSuggestion(t(key))}>
            {t(key)}
          </Button>
        ))}
      </div>
    </div>
  );
}

/** The offer to load the model chosen in the settings, where the chat can load it. */
export interface LoadOffer {
  candidate: ModelCard;
  loading: boolean;
  onLoad: () => void;
}

export function LoadButton({ offer, small = false }: { offer: LoadOffer; small?: boolean }) {
  const { t } = useTranslation();
  return (
    <Button variant="primary" small={small} disabled={offer.loading} data-testid="load-candidate" onClick={offer.onLoad}>
      {offer.loading ? t("runtime.loadingAction") : t("chat.loadLast", { name: offer.candidate.name })}
    </Button>
  );
}

export interface BlockedPanelProps {
  hasInstalledModel: boolean | null;
  /** The runtime failed (its failure shows above the thread): the model that was there is gone. */
  failed: boolean;
  /** The chosen model, when the chat can load it; null sends the user to Models. */
  load: LoadOffer | null;
  onGoToModels: () => void;
}

function blocked_texts(has_installed: boolean | null, failed: boolean, can_load_here: boolean) {
  if (has_installed === false) return { title: "chat.noneInstalledTitle", body: "chat.noModelBody" };
  // "Load it here" only where there is a button that does.
  if (failed) return { title: "chat.failedTitle", body: can_load_here ? "chat.failedBody" : "chat.failedChooseBody" };
  if (has_installed === null) return { title: "chat.noModelTitle", body: "runtime.no_model_loaded" };
  return { title: "chat.noModelTitle", body: can_load_here ? "chat.notLoadedBody" : "chat.notLoadedChooseBody" };
}

export function BlockedPanel({ hasInstalledModel, failed, load, onGoToModels }: BlockedPanelProps) {
  const { t } = useTranslation();
  const can_load_here = load !== null && hasInstalledModel === true;
  const texts = blocked_texts(hasInstalledModel, failed, can_load_here);
  return (
    // Whether the installed models were read yet: the failed runtime's words do not tell.
    <div className="thread__panel" data-testid="blocked-panel" data-models-read={hasInstalledModel !== null}>
      <Icon name="cube" size={28} />
      <h2>{t(texts.title)}</h2>
      <p>{t(texts.body)}</p>
      {/* The button does what the text says: load here, or go to Models. */}
      {can_load_here && load ? (
        <LoadButton offer={load} />
      ) : (
        <Button variant="primary" onClick={onGoToModels}>
          {t("chat.noModelAction")}
        </Button>
      )}
    </div>
  );
}
