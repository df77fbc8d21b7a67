import { memo, useMemo } from "react";
import { useTranslation } from "react-i18next";
import { CopyButton } from "../components/CopyButton";
import { highlight_code, resolve_code_language } from "./languages";

/** A fenced block: language label, copy button, and highlighting for the known languages only. */
export const CodeBlock = memo(function CodeBlock({ text, language }: { text: string; language: string | null }) {
  const { t } = useTranslation();
  const resolved = resolve_code_language(language);
  const markup = useMemo(() => highlight_code(text, resolved), [text, resolved]);
  return (
    <div className="code-block" data-testid="code-block">
      <div className="code-block__bar">
        <span className="code-block__language">{resolved ?? t("chat.plainText")}</span>
        <CopyButton text={text} label={t("common.copy")} copiedLabel={t("common.copied")} showLabel />
      </div>
      <pre className="code-block__pre">
        {markup !== null ? (
          // The highlighter escapes the text itself; its markup holds only its own spans.
          <code className={`hljs language-${resolved}`} dangerouslySetInnerHTML={{ __html: markup }} />
        ) : (
          <code className="hljs">{text}</code>
        )}
      </pre>
    </div>
  );
});
