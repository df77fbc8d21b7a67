import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { init_catalogues } from "../i18n/catalogues";
import { fake_bridge_suite, FakeBridge, install_bridge, settle } from "../test/fake_bridge";
import { resolve_code_language } from "./languages";
import { is_allowed_link } from "./links";
import { MarkdownAnswer } from "./MarkdownAnswer";

fake_bridge_suite();

function show(text: string) {
  return render(<MarkdownAnswer text={text} />).container;
}

describe("is_allowed_link", () => {
  it.each([
    ["https://example.org/a?b#c", true],
    ["http://example.org", true],
    ["  HTTPS://example.org  ", true],
    ["mailto:someone@example.org", true],
    ["javascript:alert(1)", false],
    ["JaVaScRiPt:alert(1)", false],
    ["data:text/html,<b>x</b>", false],
    ["file:///etc/passwd", false],
    ["/relative/path", false],
    ["relative.html", false],
    ["//example.org/protocol-relative", false],
    ["https://exa\tmple.org", false],
    ["https://example.org/\nmore", false],
    ["https://example.org/\u007f", false],
    ["", false],
    [null, false],
  ])("%j → %s", (address, allowed) => {
    expect(is_allowed_link(address)).toBe(allowed);
  });
});

describe("resolve_code_language", () => {
  it.each([
    ["js", "javascript"],
    ["JSX", "javascript"],
    [" ts ", "typescript"],
    ["tsx", "typescript"],
    ["console", "bash"],
    ["zsh", "bash"],
    ["py", "python"],
    ["rs", "rust"],
    ["html", "xml"],
    ["svg", "xml"],
    ["yml", "yaml"],
    ["md", "markdown"],
    ["patch", "diff"],
    ["sql", "sql"],
    ["go", "go"],
    // Known to the highlighter under other names, but not part of the page's list.
    ["mjs", null],
    ["kotlin", null],
    ["c", null],
    ["", null],
    [null, null],
  ])("%j → %s", (name, language) => {
    expect(resolve_code_language(name)).toBe(language);
  });
});

describe("MarkdownAnswer policy", () => {
  it("drops raw HTML entirely, script content included", () => {
    const container = show(
      [
        "Before",
        "",
        "<script>alert('block')</script>",
        "",
        "<div onclick=\"x()\">html block</div>",
        "",
        "Inline <script>alert('inline')</script> and <b>bold</b> and <style>p{}</style>end.",
      ].join("\n"),
    );
    const text = container.textContent ?? "";
    expect(text).toContain("Before");
    expect(text).toContain("Inline");
    expect(text).toContain("end.");
    for (const gone of ["alert", "<", "html block", "p{}"]) expect(text).not.toContain(gone);
    expect(container.querySelector("script, div[onclick], b, style")).toBeNull();
  });

  it.each([
    ["[run](javascript:alert(1))", "run"],
    ["[here](/local/file)", "here"],
    ["[there](//example.org/x)", "there"],
    ["[data](data:text/html,hi)", "data"],
  ])("shows %s as blocked text", (source, label) => {
    const container = show(source);
    expect(container.querySelector("a")).toBeNull();
    const blocked = container.querySelector(".markdown__blocked-link");
    expect(blocked?.textContent).toBe(label);
  });

  it("shows an image's alternative text and never loads it", () => {
    const container = show("![a cat](https://example.org/cat.png) ![](https://example.org/x.png)");
    expect(container.querySelector("img")).toBeNull();
    const shown = [...container.querySelectorAll(".markdown__blocked-image")].map((node) => node.textContent);
    expect(shown).toEqual(["a cat", "image"]);
  });

  it("wraps tables so they can scroll sideways", () => {
    const container = show("| a | b |\n|---|---|\n| 1 | 2 |");
    expect(container.querySelector(".markdown__table-wrap > table td")?.textContent).toBe("1");
  });
});

describe("MarkdownAnswer links", () => {
  function link_bridge(pressed: string) {
    return install_bridge(
      new FakeBridge({
        "shell:dialog.message": () => pressed,
        "shell:opener.open_url": () => null,
        report_interface_error: () => null,
      }),
    );
  }

  // The dialog module loads on first use; wait for the question, then for what follows it.
  async function asked_once(bridge: FakeBridge) {
    await waitFor(() => expect(bridge.commands()).toContain("shell:dialog.message"));
    await act(() => settle());
  }

  it.each([
    ["https://example.org/page", "Open in browser", true],
    ["https://example.org/page", "Cancel", false],
    ["mailto:someone@example.org", "Open in browser", true],
  ])("asks before handing %s to the shell (pressed %s)", async (address, pressed, opened) => {
    const bridge = link_bridge(pressed);
    show(`[the link](${address})`);
    const anchor = screen.getByRole("link", { name: "the link" });
    expect(anchor.getAttribute("target")).toBe("_blank");
    expect(anchor.getAttribute("rel")).toBe("noreferrer noopener");
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    act(() => {
      anchor.dispatchEvent(click);
    });
    await asked_once(bridge);
    expect(click.defaultPrevented).toBe(true);
    const asked = bridge.calls.find((call) => call.command === "shell:dialog.message")?.args;
    expect(asked?.title).toBe("Open this link?");
    expect(String(asked?.message)).toMatch(new RegExp(`:\\n\\n${address.replace(/[.?]/g, "\\$&")}$`));
    const open_calls = bridge.calls.filter((call) => call.command === "shell:opener.open_url");
    expect(open_calls.map((call) => call.args?.url)).toEqual(opened ? [address] : []);
  });

  it("uses the current language for the confirmation", async () => {
    const bridge = link_bridge("Abbrechen");
    init_catalogues("de");
    show("[x](https://example.org)");
    fireEvent.click(screen.getByRole("link"));
    await asked_once(bridge);
    expect(bridge.calls[0].args?.title).toBe("Diesen Link öffnen?");
    expect(bridge.calls[0].args?.okLabel).toBe("Im Browser öffnen");
  });
});

describe("MarkdownAnswer code", () => {
  it.each([
    ["```js\nconst a = 1;\n```", "javascript", true],
    ["```TSX\nlet b: number = 2;\n```", "typescript", true],
    ["```kotlin\nval c = 3\n```", "Plain text", false],
    ["```\nplain one line\n```", "Plain text", false],
  ])("%j is a code block labelled %s", (source, label, highlighted) => {
    const container = show(source);
    const block = container.querySelector(".code-block");
    expect(block?.querySelector(".code-block__language")?.textContent).toBe(label);
    const code = block?.querySelector("pre > code");
    expect(code?.classList.contains("hljs")).toBe(true);
    expect(code?.querySelector("span[class^='hljs-']") !== null).toBe(highlighted);
    expect(container.querySelector("pre pre")).toBeNull();
  });

  it("keeps inline code inline", () => {
    const container = show("Run `ls -la` now.");
    expect(container.querySelector(".code-block")).toBeNull();
    expect(container.querySelector("p > code.markdown__inline-code")?.textContent).toBe("ls -la");
  });

  it("shows a block above the highlight limit complete and plain, and copies it exactly", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const body = "x".repeat(199_990) + "\n<y>";
    const container = show("```js\n" + body + "\n```");
    const code = container.querySelector(".code-block pre > code");
    expect(code?.textContent).toBe(body);
    expect(code?.children).toHaveLength(0);
    expect(code?.className).toBe("hljs");
    // "Copied" goes back to "Copy" after a while: on the test's clock, so that a slow machine cannot
    // take it away before it is seen.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Copy" }));
    });
    expect(writeText).toHaveBeenCalledWith(body);
    expect(screen.getByRole("button", { name: "Copied" })).toBeTruthy();
    act(() => vi.runAllTimers());
    expect(screen.getByRole("button", { name: "Copy" })).toBeTruthy();
  });
});
