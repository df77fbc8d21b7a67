import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { EmptyState } from "../components/EmptyState";
import { Icon } from "../components/Icon";
import { FailureNotice } from "../components/FailureNotice";
import { Notice } from "../components/Notice";
import { format_bytes } from "../format";
import { choose_save_path, describe_failure, DIALOG_FILTERS, document_failure_text, type FailureParts } from "../ipc/client";
import type { Translate } from "../i18n/catalogues";
import { save_text_file } from "../ipc/commands";
import type { RuntimeStatus } from "../ipc/types";
import { DocumentDetail } from "./documents/DocumentDetail";
import { export_name, runtime_usable } from "./documents/document_texts";
import { useDocumentTask } from "./documents/use_document_task";
import { useLibrary, type Banner } from "./documents/use_documents";
import { ViewFrame } from "./ViewFrame";
import "./documents/documents.css";

export interface DocumentsViewProps {
  language: string;
  runtime: RuntimeStatus | null;
  onGoToModels: () => void;
}

function banner_failure(banner: NonNullable<Banner>, t: Translate): FailureParts {
  switch (banner.kind) {
    case "document":
      return { text: document_failure_text(banner.code, t), cause: null, details: banner.message || null };
    case "open":
      // The back end names the file and says why it cannot be read (a scan without text, say).
      return describe_failure(banner.error, t, { sentence: t("documents.openFailed"), explain: true });
    case "failure":
      return describe_failure(banner.error, t);
  }
}

/** Open local files and summarise, question or translate them with the loaded model. */
export function DocumentsView({ language, runtime, onGoToModels }: DocumentsViewProps) {
  const { t } = useTranslation();
  const [banner, setBanner] = useState<Banner>(null);
  const [savedPath, setSavedPath] = useState<string | null>(null);
  const fail = (error: unknown) => setBanner({ kind: "failure", error });

  const library = useLibrary(fail, (error) => setBanner({ kind: "open", error }));
  const { selected, documents } = library;
  const run = useDocumentTask({
    selected,
    runtime,
    fail,
    failRun: (code, message) => setBanner({ kind: "document", code, message }),
    clearBanner: () => setBanner(null),
  });

  /** Another document is shown: the last result goes, and after an open also the notices. */
  const shown_changed = (opened: boolean) => {
    run.forget_result();
    if (opened) {
      setBanner(null);
      setSavedPath(null);
    }
  };
  const open = async () => {
    if (await library.open()) shown_changed(true);
  };
  const select = (id: string) => {
    library.select(id);
    shown_changed(false);
  };
  const close = async () => {
    if (await library.close()) shown_changed(false);
  };

  const export_result = async () => {
    const text = run.result || run.streamed;
    if (!selected || !text) return;
    try {
      const path = await choose_save_path(t("documents.exportDialogTitle"), export_name(selected.name, run.task), [
        DIALOG_FILTERS.markdown,
      ]);
      if (!path) return;
      setSavedPath(await save_text_file(path, text));
    } catch (error) {
      fail(error);
    }
  };

  const open_button = (
    <Button variant="primary" icon="plus" data-testid="documents-open" onClick={() => void open()}>
      {t("documents.openAction")}
    </Button>
  );

  return (
    <ViewFrame title={t("documents.title")} subtitle={t("documents.subtitle")} actions={open_button}>
      {run.starting && <Notice>{t("runtime.loading")}</Notice>}
      {banner && <FailureNotice testId="documents-error" failure={banner_failure(banner, t)} />}
      {savedPath && (
        <Notice>
          <span data-testid="documents-saved">{t("chat.exportSaved", { path: savedPath })}</span>
        </Notice>
      )}
      {!runtime_usable(runtime) && (
        <Notice tone="warning">
          {t("documents.needsModelBody")}{" "}
          <button type="button" className="link-button" onClick={onGoToModels}>
            {t("nav.models")}
          </button>
        </Notice>
      )}
      {documents.length === 0 ? (
        <EmptyState title={t("documents.emptyTitle")} body={t("documents.emptyBody")} action={open_button} />
      ) : (
        <div className="documents">
          <ul className="documents__list" aria-label={t("documents.title")}>
            {documents.map((entry) => (
              <li
                key={entry.id}
                className={entry.id === selected?.id ? "documents__entry documents__entry--selected" : "documents__entry"}
                data-testid="document-entry"
                data-document-id={entry.id}
              >
                <button
                  type="button"
                  className="documents__pick"
                  aria-current={entry.id === selected?.id ? "true" : undefined}
                  onClick={() => select(entry.id)}
                >
                  <Icon name="document" />
                  <span className="documents__entry-text">
                    <span className="documents__name" title={entry.name}>
                      {entry.name}
                    </span>
                    <span className="field__hint">{`${t(`documents.format.${entry.format}`)} · ${format_bytes(entry.size_bytes, language)}`}</span>
                  </span>
                </button>
                <Button
                  small
                  variant="ghost"
                  icon="close"
                  data-testid="document-close"
                  aria-label={t("documents.closeAction")}
                  title={t("documents.closeAction")}
                  onClick={() => library.setClosePending(entry)}
                />
              </li>
            ))}
          </ul>
          {selected ? (
            <DocumentDetail document={selected} run={run} language={language} onExport={() => void export_result()} />
          ) : (
            <EmptyState title={t("documents.emptyTitle")} body={t("documents.emptyBody")} />
          )}
        </div>
      )}
      {library.closePending && (
        <ConfirmDialog
          title={library.closePending.name}
          body={t("documents.closeConfirm", { name: library.closePending.name })}
          confirmLabel={t("documents.closeAction")}
          cancelLabel={t("common.cancel")}
          onConfirm={() => void close()}
          onCancel={() => library.setClosePending(null)}
        />
      )}
    </ViewFrame>
  );
}
