import { useEffect, useRef, useState } from "react";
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
 * The open documents and the selection; `onSelection` hears every change of the shown document.
 * A file that cannot be read goes to `failOpen`, whose text says why in the back end's words.
 */
export function use_library(
  fail: (error: unknown) => void,
  failOpen: (error: unknown) => void,
  onSelection: (opened: boolean) => void,
) {
  const { t } = useTranslation();
  const [documents, setDocuments] = useState<OpenDocument[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [closePending, setClosePending] = useState<OpenDocument | null>(null);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    list_documents().then(
      (listed) => live.current && setDocuments(listed),
      (error: unknown) => live.current && fail(error),
    );
    return () => {
      live.current = false;
    };
  }, []);

  const open = async () => {
    try {
      const path = await choose_file(t("documents.openDialogTitle"), [DIALOG_FILTERS.document]);
      if (!path) return;
      let opened: OpenDocument;
      try {
        opened = await open_document(path);
      } catch (error) {
        failOpen(error);
        return;
      }
      if (!live.current) return;
      // Opened again: the entry moves to the top instead of appearing twice.
      setDocuments((list) => [opened, ...list.filter((entry) => entry.id !== opened.id)]);
      setSelectedId(opened.id);
      onSelection(true);
    } catch (error) {
      fail(error);
    }
  };

  const select = (id: string) => {
    setSelectedId(id);
    onSelection(false);
  };

  const close = async () => {
    const target = closePending;
    setClosePending(null);
    if (!target) return;
    try {
      await close_document(target.id);
    } catch (error) {
      fail(error);
      return;
    }
    setDocuments((list) => list.filter((entry) => entry.id !== target.id));
    if (target.id === selectedId) {
      setSelectedId(null);
      onSelection(false);
    }
  };

  const selected = documents.find((entry) => entry.id === selectedId) ?? null;
  return { documents, selected, open, select, close, closePending, setClosePending };
}
