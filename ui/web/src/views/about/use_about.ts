import { useState } from "react";
import { useTranslation } from "react-i18next";
import { choose_save_path, DIALOG_FILTERS, open_link_confirmed } from "../../ipc/client";
import { check_for_update, export_diagnostics, save_text_file, third_party_notices } from "../../ipc/commands";
import type { UpdateInfo } from "../../ipc/types";

const DIAGNOSTICS_FILE = "quelvarn-diagnostics.txt";

// Failures are kept as causes, so that their texts follow a language switch.
type Problem = { error: unknown } | null;

/** The update check and the diagnostics export: nothing runs until its button is pressed. */
export function useSupport() {
  const { t } = useTranslation();
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [checking, setChecking] = useState(false);
  const [savedPath, setSavedPath] = useState<string | null>(null);
  const [problem, setProblem] = useState<Problem>(null);

  const check = async () => {
    setChecking(true);
    setProblem(null);
    try {
      setUpdate(await check_for_update());
    } catch (error) {
      // An old answer must not stay beside the failure.
      setUpdate(null);
      setProblem({ error });
    } finally {
      setChecking(false);
    }
  };

  const open_download = () => {
    if (!update) return;
    void open_link_confirmed(update.download_page, {
      title: t("about.openDownloadTitle"),
      body: t("about.openDownloadBody"),
      open: t("links.open"),
      cancel: t("common.cancel"),
    }).catch(() => undefined);
  };

  const export_report = async () => {
    setProblem(null);
    try {
      const report = await export_diagnostics();
      const path = await choose_save_path(t("about.diagnosticsDialogTitle"), DIAGNOSTICS_FILE, [DIALOG_FILTERS.text]);
      if (!path) return;
      setSavedPath(await save_text_file(path, report));
    } catch (error) {
      setProblem({ error });
    }
  };

  return { update, checking, savedPath, problem, check, open_download, export_report };
}

/** The licence notices, read afresh every time they are shown. */
export function useNotices() {
  const [text, setText] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [problem, setProblem] = useState<Problem>(null);

  const toggle = async () => {
    if (text !== null) {
      setText(null);
      return;
    }
    setLoading(true);
    setProblem(null);
    try {
      setText(await third_party_notices());
    } catch (error) {
      setProblem({ error });
    } finally {
      setLoading(false);
    }
  };

  return { text, loading, problem, toggle };
}
