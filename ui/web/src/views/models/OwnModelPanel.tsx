import { useId } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/Button";
import { DownloadFailureNotice } from "../../components/DownloadFailureNotice";
import { FailureNotice } from "../../components/FailureNotice";
import { KeyValueList } from "../../components/KeyValueList";
import { Notice } from "../../components/Notice";
import { format_bytes } from "../../format";
import type { GgufProblem, LinkInspection } from "../../ipc/types";
import { GgufFactsTable } from "./GgufFactsTable";
import { panel_failure, panel_text, problem_message, type PanelText } from "./model_texts";
import { useOwnFile } from "./use_own_file";
import { useOwnLink } from "./use_own_link";

const LINK_PLACEHOLDER = "https://huggingface.co/…/…/resolve/…/….gguf";

export interface OwnModelPanelProps {
  language: string;
  disabled: boolean;
  /** Refreshes the models view once a model was added. */
  onAdded: () => Promise<void>;
}

function Cannot({ problems, language }: { problems: GgufProblem[]; language: string }) {
  const { t } = useTranslation();
  return (
    <Notice tone="danger">
      <span>{t("models.ownCannot")}</span>
      <ul data-testid="own-problems">
        {problems.map((problem, index) => (
          <li key={index}>{problem_message(problem, t, language)}</li>
        ))}
      </ul>
    </Notice>
  );
}

function Lines({ info, error, language, testid }: { info: PanelText | null; error: PanelText | null; language: string; testid: string }) {
  const { t } = useTranslation();
  return (
    <>
      {info && (
        <p className="own-model__info" role="status" data-testid={`${testid}-info`}>
          {panel_text(info, t, language)}
        </p>
      )}
      {error && <FailureNotice failure={panel_failure(error, t, language)} testId={`${testid}-error`} />}
    </>
  );
}

function FilePart({ file, disabled, language }: { file: ReturnType<typeof useOwnFile>; disabled: boolean; language: string }) {
  const { t } = useTranslation();
  const { inspection, progress, busy } = file;
  let action = null;
  if (inspection && inspection.problems.length > 0) {
    action = <Cannot problems={inspection.problems} language={language} />;
  } else if (inspection && progress && busy) {
    action = (
      <div className="own-model__progress">
        <span data-testid="own-copying">
          {t("models.ownCopying", {
            copied: format_bytes(progress.copied_bytes, language),
            total: format_bytes(progress.total_bytes, language),
          })}
        </span>
        <progress data-testid="own-copy-bar" value={progress.copied_bytes} max={progress.total_bytes || 1} />
        <Button small icon="stop" data-testid="own-stop-copy" onClick={file.stop}>
          {t("models.ownCancel")}
        </Button>
      </div>
    );
  } else if (inspection) {
    action = (
      <Button variant="primary" disabled={disabled || busy} data-testid="own-add" onClick={() => void file.add()}>
        {t("models.ownAdd")}
      </Button>
    );
  }
  return (
    <div className="own-model__part">
      <h3 className="own-model__heading">{t("models.ownFromFile")}</h3>
      <div>
        <Button variant="primary" icon="folder" disabled={disabled || busy} data-testid="own-choose" onClick={() => void file.choose()}>
          {t("models.chooseGguf")}
        </Button>
      </div>
      {inspection && <GgufFactsTable inspection={inspection} memoryClassGb={inspection.memory_class_gb} language={language} />}
      {action}
      <Lines info={file.info} error={file.error} language={language} testid="own-file" />
    </div>
  );
}

function LinkFacts({ found, language }: { found: LinkInspection; language: string }) {
  const { t } = useTranslation();
  const { file } = found;
  return (
    <>
      <KeyValueList
        rows={[
          { label: t("models.ownLinkRepo"), value: `${file.owner}/${file.repo}`, mono: true },
          { label: t("models.ownLinkFile"), value: file.path, mono: true },
          { label: t("models.ownSize"), value: format_bytes(file.size_bytes, language) },
          { label: t("models.ownLinkLicense"), value: file.license ?? t("common.unknown") },
          { label: t("models.ownLinkCommit"), value: file.revision.slice(0, 12), mono: true },
          { label: t("models.ownLinkChecksum"), value: `${file.sha256.slice(0, 16)}…`, mono: true },
        ]}
      />
      {file.inspection ? (
        <GgufFactsTable inspection={file.inspection} memoryClassGb={found.memory_class_gb} language={language} />
      ) : (
        <p className="field__hint" data-testid="own-header-unknown">
          {t("models.ownLinkHeaderUnknown")}
        </p>
      )}
    </>
  );
}

function LinkDownload({ link, disabled, language }: { link: ReturnType<typeof useOwnLink>; disabled: boolean; language: string }) {
  const { t } = useTranslation();
  const found = link.inspection;
  if (!found) return null;
  if (found.problems.length > 0) return <Cannot problems={found.problems} language={language} />;
  const { last } = link;
  const running = last?.state === "downloading" ? last : null;
  const total = running?.total_bytes ?? found.file.size_bytes;
  return (
    <>
      <p className="field__hint">
        {t("models.ownLinkConsent", {
          size: format_bytes(found.file.size_bytes, language),
          repo: `${found.file.owner}/${found.file.repo}`,
        })}
      </p>
      {link.downloadId !== null ? (
        <div className="own-model__progress">
          <span data-testid="own-downloading">
            {running
              ? t("models.ownDownloading", {
                  received: format_bytes(running.received_bytes, language),
                  total: format_bytes(total, language),
                })
              : t("models.downloading")}
          </span>
          {running && <progress data-testid="own-download-bar" value={running.received_bytes} max={total || 1} />}
          <Button small icon="stop" data-testid="own-stop-download" onClick={link.stop}>
            {t("models.ownCancel")}
          </Button>
        </div>
      ) : (
        <Button variant="primary" disabled={disabled || link.busy} data-testid="own-download" onClick={() => void link.download()}>
          {t("models.ownDownload")}
        </Button>
      )}
    </>
  );
}

function LinkPart({ link, disabled, language }: { link: ReturnType<typeof useOwnLink>; disabled: boolean; language: string }) {
  const { t } = useTranslation();
  const input = useId();
  const locked = disabled || link.busy || link.downloadId !== null;
  const can_check = !locked && link.link.trim() !== "";
  return (
    <div className="own-model__part">
      <h3 className="own-model__heading">{t("models.ownFromLink")}</h3>
      <p className="field__hint">{t("models.ownLinkHint")}</p>
      <form
        className="own-model__link"
        onSubmit={(event) => {
          event.preventDefault();
          if (can_check) void link.check();
        }}
      >
        <label htmlFor={input}>{t("models.ownLinkLabel")}</label>
        <input
          id={input}
          className="input"
          type="url"
          value={link.link}
          placeholder={LINK_PLACEHOLDER}
          disabled={locked}
          data-testid="own-link"
          onChange={(event) => link.setLink(event.target.value)}
        />
        <Button type="submit" disabled={!can_check} data-testid="own-check">
          {t("models.ownCheckLink")}
        </Button>
      </form>
      {link.inspection && <LinkFacts found={link.inspection} language={language} />}
      <LinkDownload link={link} disabled={disabled} language={language} />
      <Lines info={link.info} error={link.error} language={language} testid="own-link" />
      {link.failure && <DownloadFailureNotice failure={link.failure} button={t("models.ownDownload")} />}
    </div>
  );
}

/** "Add your own model": a GGUF file from this computer or a file link on the model hub. */
export function OwnModelPanel({ language, disabled, onAdded }: OwnModelPanelProps) {
  const { t } = useTranslation();
  const file = useOwnFile(onAdded);
  const link = useOwnLink(onAdded);
  return (
    <section className="card card--muted own-model" data-testid="own-model">
      <h2 className="card__title">{t("models.ownTitle")}</h2>
      <p>{t("models.ownBody")}</p>
      <p className="field__hint">
        <strong>{t("models.ownTrust")}</strong> {t("models.importedNotice")}
      </p>
      <FilePart file={file} disabled={disabled} language={language} />
      <LinkPart link={link} disabled={disabled} language={language} />
    </section>
  );
}
