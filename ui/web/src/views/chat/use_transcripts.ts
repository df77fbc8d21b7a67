import { useTranslation } from "react-i18next";
import { choose_file, choose_save_path, DIALOG_FILTERS } from "../../ipc/client";
import { export_conversation, import_conversation, save_text_file } from "../../ipc/commands";
import type { Conversation } from "../../ipc/types";
import type { Banners } from "./use_banners";

export interface TranscriptInputs {
  /** The shown conversation, the one exported. */
  conversation: Conversation | null;
  banners: Banners;
  onImported: (conversation: Conversation) => void;
}

/**
 * Export of the shown conversation to a file the user picks, and import of such a file as a new
 * conversation. A cancelled dialog ends either silently.
 */
export function useTranscripts({ conversation, banners, onImported }: TranscriptInputs) {
  const { t } = useTranslation();

  const export_as = async (format: "markdown" | "json") => {
    if (!conversation) return;
    try {
      const file = await export_conversation(conversation.id, format);
      const filter = format === "markdown" ? DIALOG_FILTERS.markdown : DIALOG_FILTERS.json;
      const path = await choose_save_path(t("chat.exportDialogTitle"), file.suggested_name, [filter]);
      if (!path) return;
      const written = await save_text_file(path, file.contents);
      banners.inform({ key: "chat.exportSaved", values: { path: written } });
      banners.clear();
    } catch (error) {
      banners.fail(error);
    }
  };

  const import_chat = async () => {
    try {
      const path = await choose_file(t("chat.importDialogTitle"), [DIALOG_FILTERS.json]);
      if (!path) return;
      const imported = await import_conversation(path);
      onImported(imported);
      banners.inform({ key: "chat.importedNotice" });
      banners.clear();
    } catch (error) {
      banners.fail(error);
    }
  };

  return { export_as, import_chat };
}
