import hljs from "highlight.js/lib/core";
import bash from "highlight.js/lib/languages/bash";
import css from "highlight.js/lib/languages/css";
import diff from "highlight.js/lib/languages/diff";
import go from "highlight.js/lib/languages/go";
import java from "highlight.js/lib/languages/java";
import javascript from "highlight.js/lib/languages/javascript";
import json from "highlight.js/lib/languages/json";
import markdown from "highlight.js/lib/languages/markdown";
import python from "highlight.js/lib/languages/python";
import rust from "highlight.js/lib/languages/rust";
import sql from "highlight.js/lib/languages/sql";
import typescript from "highlight.js/lib/languages/typescript";
import xml from "highlight.js/lib/languages/xml";
import yaml from "highlight.js/lib/languages/yaml";

const DEFINITIONS = { bash, css, diff, go, java, javascript, json, markdown, python, rust, sql, typescript, xml, yaml };

export type HighlightLanguage = keyof typeof DEFINITIONS;
export const HIGHLIGHT_LANGUAGES = Object.keys(DEFINITIONS) as HighlightLanguage[];

export const LANGUAGE_ALIASES: Readonly<Record<string, HighlightLanguage>> = {
  js: "javascript",
  jsx: "javascript",
  ts: "typescript",
  tsx: "typescript",
  sh: "bash",
  shell: "bash",
  zsh: "bash",
  console: "bash",
  rs: "rust",
  py: "python",
  html: "xml",
  svg: "xml",
  yml: "yaml",
  md: "markdown",
  patch: "diff",
};

/** Blocks longer than this are shown plain: highlighting them would stall the page. */
export const HIGHLIGHT_LIMIT = 100_000;

// The core build knows no language until one is registered, so nothing outside the list is
// ever highlighted, and its own alias table is never consulted (resolution happens here).
for (const [name, definition] of Object.entries(DEFINITIONS)) hljs.registerLanguage(name, definition);

function is_registered(name: string): name is HighlightLanguage {
  return Object.prototype.hasOwnProperty.call(DEFINITIONS, name);
}

export function resolve_code_language(name: string | null | undefined): HighlightLanguage | null {
  if (!name) return null;
  const wanted = name.trim().toLowerCase();
  const mapped = Object.prototype.hasOwnProperty.call(LANGUAGE_ALIASES, wanted) ? LANGUAGE_ALIASES[wanted] : wanted;
  return is_registered(mapped) ? mapped : null;
}

/** The highlighter's markup for `text`, or null when it should be shown plain. */
export function highlight_code(text: string, language: HighlightLanguage | null): string | null {
  if (!language || text.length > HIGHLIGHT_LIMIT) return null;
  try {
    return hljs.highlight(text, { language, ignoreIllegals: true }).value;
  } catch {
    return null;
  }
}
