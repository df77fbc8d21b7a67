import { useTranslation } from "react-i18next";
import { AutoGrowTextarea, is_send_key } from "../../components/AutoGrowTextarea";
import { Button } from "../../components/Button";
import { CopyButton } from "../../components/CopyButton";
import type { ChatMessage } from "../../ipc/types";
import { MarkdownAnswer } from "../../markdown/MarkdownAnswer";

export const EDIT_MIN_PX = 48;
export const EDIT_MAX_PX = 320;

export interface EditState {
  text: string;
  onText: (text: string) => void;
  onSave: () => void;
  onCancel: () => void;
}

export interface MessageItemProps {
  message: ChatMessage;
  busy: boolean;
  /** Set on assistant messages after the last question: whether asking again is possible now. */
  regenerate: { allowed: boolean; onRegenerate: () => void } | null;
  edit: EditState | null;
  onStartEdit: (message: ChatMessage) => void;
  onDelete: (id: string) => void;
}

function EditBox({ edit }: { edit: EditState }) {
  const { t } = useTranslation();
  const empty = edit.text.trim() === "";
  return (
    <div className="message__edit">
      <AutoGrowTextarea
        className="input message__edit-input"
        data-testid="edit-input"
        aria-label={t("chat.editTitle")}
        minHeight={EDIT_MIN_PX}
        maxHeight={EDIT_MAX_PX}
        value={edit.text}
        autoFocus
        onChange={(event) => edit.onText(event.target.value)}
        onKeyDown={(event) => {
          if (is_send_key(event)) {
            event.preventDefault();
            if (!empty) edit.onSave();
          } else if (event.key === "Escape") {
            event.preventDefault();
            edit.onCancel();
          }
        }}
      />
      <p className="message__hint">{t("chat.editHint")}</p>
      <div className="message__edit-actions">
        <Button small onClick={edit.onCancel}>
          {t("common.cancel")}
        </Button>
        <Button small variant="primary" disabled={empty} data-testid="edit-save" onClick={edit.onSave}>
          {t("chat.editSave")}
        </Button>
      </div>
    </div>
  );
}

export function MessageItem({ message, busy, regenerate, edit, onStartEdit, onDelete }: MessageItemProps) {
  const { t } = useTranslation();
  const is_user = message.role === "user";
  return (
    <article className={`message message--${message.role}`} data-testid="message" data-role={message.role}>
      {message.role === "assistant" && <div className="message__author">{t("chat.assistant")}</div>}
      {edit ? (
        <EditBox edit={edit} />
      ) : is_user ? (
        <div className="message__plain">{message.content}</div>
      ) : (
        <MarkdownAnswer text={message.content} />
      )}
      {!edit && (
        <div className="message__actions">
          <CopyButton text={message.content} label={t("chat.copyMessage")} copiedLabel={t("common.copied")} />
          {is_user && (
            <Button variant="ghost" small icon="pencil" title={t("chat.edit")} aria-label={t("chat.edit")} disabled={busy} onClick={() => onStartEdit(message)} />
          )}
          {regenerate && (
            <Button
              variant="ghost"
              small
              icon="refresh"
              title={t("chat.regenerateHint")}
              aria-label={t("chat.regenerate")}
              disabled={!regenerate.allowed}
              onClick={regenerate.onRegenerate}
            />
          )}
          <Button variant="ghost" small icon="trash" title={t("chat.deleteMessage")} aria-label={t("chat.deleteMessage")} onClick={() => onDelete(message.id)} />
        </div>
      )}
    </article>
  );
}
