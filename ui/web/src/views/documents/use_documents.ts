import { useEffect, useEffectEvent, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { choose_file, DIALOG_FILTERS } from "../../ipc/client";
import { close_document, list_documents, open_document } from "../../ipc/commands";
import type { OpenDocument } from "../../ipc/types";

export type Banner =
  | { kind: "failure"; error: unknown }
  | { kind: "open"; error: unknown }
  | { kind: "document"; code: string; message: string }
  | null;

/**
 * The open documents and the selection. `open` resolves to whether a document was opened and
 * shown, `close` to whether the shown one was closed; `select` always changes the shown one. A file
 * that cannot be read goes to `failOpen`, whose text says why in the back end's words.
 */
export function useLibrary(fail: (error: unknown) => void, failOpen: (error: unknown) => void) {
  const { t } = useTranslation();
  const [documents, setDocuments] = useState<OpenDocument[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [closePending, setClosePending] = useState<OpenDocument | null>(null);
  const live = useRef(true);

  const listing_failed = useEffectEvent((error: unknown) => fail(error));
  useEffect(() => {
    live.current = true;
    list_documents().then(
      (listed) => live.current && setDocuments(listed),
      (error: unknown) => live.current && listing_failed(error),
    );
    return () => {
      live.current = false;
    };
  }, []);

  const open = async (): Promise<boolean> => {
    try {
      const path = await choose_file(t("documents.openDialogTitle"), [DIALOG_FILTERS.document]);
      if (!path) return false;
      let opened: OpenDocument;
      try {
        opened = await open_document(path);
      } catch (error) {
        failOpen(error);
        return false;
      }
      if (!live.current) return false;
      // Opened again: the entry moves to the top instead of appearing twice.
      setDocuments((list) => [opened, ...list.filter((entry) => entry.id !== opened.id)]);
      setSelectedId(opened.id);
      return true;
    } catch (error) {
      fail(error);
      return false;
    }
  };

  const close = async (): Promise<boolean> => {
    const target = closePending;
    setClosePending(null);
    if (!target) return false;
    try {
      await close_document(target.id);
    } catch (error) {
      fail(error);
      return false;
    }
    setDocuments((list) => list.filter((entry) => entry.id !== target.id));
    if (target.id !== selectedId) return false;
    setSelectedId(null);
    return true;
  };

  const selected = documents.find((entry) => entry.id === selectedId) ?? null;
  return { documents, selected, open, select: setSelectedId, close, closePending, setClosePending };
}
