import { memo, type ComponentPropsWithoutRef, type MouseEvent, type ReactNode } from "react";
import Markdown, { defaultUrlTransform, type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { translate } from "../i18n/catalogues";
import { open_link_confirmed } from "../ipc/client";
import { CodeBlock } from "./CodeBlock";
import { is_allowed_link } from "./links";
import { remark_drop_inline_raw_elements } from "./raw_html";
import "./markdown.css";

const FENCE_LANGUAGE = /(?:^|\s)language-([A-Za-z0-9_+-]+)/;

function text_of(children: ReactNode): string {
  if (typeof children === "string") return children;
  if (Array.isArray(children)) return children.map(text_of).join("");
  return children == null || typeof children === "boolean" ? "" : String(children);
}

function open_with_confirmation(event: MouseEvent<HTMLAnchorElement>, address: string) {
  // The page itself never navigates: the address goes to the browser only after the user agrees.
  event.preventDefault();
  void open_link_confirmed(address, {
    title: translate("links.confirmTitle"),
    body: translate("links.confirmBody"),
    open: translate("links.open"),
    cancel: translate("common.cancel"),
  }).catch(() => undefined);
}

function AnswerLink({ href, children }: ComponentPropsWithoutRef<"a">) {
  if (!href || !is_allowed_link(href)) {
    return (
      <span className="markdown__blocked-link" title={href || undefined}>
        {children}
      </span>
    );
  }
  return (
    <a href={href} target="_blank" rel="noreferrer noopener" onClick={(event) => open_with_confirmation(event, href)}>
      {children}
    </a>
  );
}

function AnswerCode({ className, children }: ComponentPropsWithoutRef<"code">) {
  const text = text_of(children);
  const language = className?.match(FENCE_LANGUAGE)?.[1] ?? null;
  if (language === null && !text.includes("\n")) return <code className="markdown__inline-code">{children}</code>;
  return <CodeBlock text={text.replace(/\r?\n$/, "")} language={language} />;
}

const COMPONENTS: Components = {
  a: AnswerLink,
  img: ({ alt }) => <span className="markdown__blocked-image">{alt || "image"}</span>,
  table: ({ children }) => (
    <div className="markdown__table-wrap">
      <table>{children}</table>
    </div>
  ),
  // Each code element decides for itself whether it is a block; the wrapper would only get in the way.
  pre: ({ children }) => <>{children}</>,
  code: AnswerCode,
};

const REMARK_PLUGINS = [remarkGfm, remark_drop_inline_raw_elements];

/** Model-written text as GitHub-flavoured Markdown, under a fixed policy for HTML, links and images. */
export const MarkdownAnswer = memo(function MarkdownAnswer({ text }: { text: string }) {
  return (
    <div className="markdown">
      <Markdown remarkPlugins={REMARK_PLUGINS} skipHtml urlTransform={defaultUrlTransform} components={COMPONENTS}>
        {text}
      </Markdown>
    </div>
  );
});
