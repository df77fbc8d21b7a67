import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { AgentAnswer, AgentGrant, AgentHit } from "../ipc/types";
import { click, fake_bridge_suite, FakeBridge, install_bridge, settle, text_of } from "../test/fake_bridge";
import { voice_replies } from "../test/fixtures";
import { folder_name } from "./agent/use_agent";
import { AgentView } from "./AgentView";

function grant(id: string, extra: Partial<AgentGrant> = {}): AgentGrant {
  return { id, path: `/home/me/${id}`, label: id, enabled: true, createdAt: 1_765_000_000, available: true, ...extra };
}

function hit(relativePath: string, lines: number[] = []): AgentHit {
  return {
    grantId: "g1",
    relativePath,
    name: relativePath.split("/").at(-1)!,
    extension: "txt",
    sizeBytes: 10,
    modifiedAt: null,
    lines: lines.map((line) => ({ line, text: `text ${line}`, redacted: false })),
  };
}

function answer(extra: Partial<AgentAnswer> = {}): AgentAnswer {
  return {
    text: "The invoice is in march.txt.\nSee line 2.",
    sources: [{ grantId: "g1", path: "/home/me/g1/march.txt", citation: "march.txt:2-4", fromLine: 2, toLine: 4, page: null }],
    hits: [hit("docs/march.txt", [2, 3, 4, 9])],
    filesExamined: 1,
    bytesRead: 100,
    millis: 42,
    stoppedBecause: "finished",
    guessed: false,
    explanation: "",
    injectionSeen: false,
    redacted: false,
    searchOnly: false,
    ...extra,
  };
}

let bridge: FakeBridge;

function backend(grants: AgentGrant[], extra: FakeBridge["replies"] = {}) {
  let stored = grants;
  const update = (next: AgentGrant[]) => (stored = next);
  return new FakeBridge({
    agent_grants: () => stored,
    agent_add_folder: (args) => update([...stored, grant("proj", { path: String(args?.path) })]),
    agent_remove_folder: (args) => update(stored.filter((g) => g.id !== args?.grantId)),
    agent_set_folder_enabled: (args) =>
      update(stored.map((g) => (g.id === args?.grantId ? { ...g, enabled: Boolean(args?.enabled) } : g))),
    agent_ask: () => answer(),
    agent_stop: () => null,
    agent_preview: (args) => ({ tool: "read_text_file", text: `lines of ${String(args?.path)}`, sources: [], redacted: false }),
    report_interface_error: () => null,
    ...extra,
  });
}

async function open(b: FakeBridge) {
  bridge = install_bridge(b);
  render(<AgentView />);
  await act(() => settle());
}

const by_id = (id: string) => screen.getByTestId(id);
const args_of = (command: string) => bridge.args_of(command);

async function ask(question: string) {
  fireEvent.change(by_id("agent-question-input"), { target: { value: question } });
  await click(by_id("agent-search"));
}

fake_bridge_suite();

describe("folder_name", () => {
  it.each([
    ["/home/me/proj", "proj"],
    ["/home/me/proj/", "proj"],
    ["C:\\Users\\me\\proj\\", "proj"],
    ["/", "/"],
  ])("%s is named %s", (path, name) => {
    expect(folder_name(path)).toBe(name);
  });
});

describe("AgentView grants", () => {
  it("grants a chosen folder only after the allow dialog", async () => {
    let chosen: string | null = null;
    await open(backend([], { "shell:dialog.open": () => chosen }));
    expect(screen.getByText("No folders yet.")).toBeTruthy();
    await click(by_id("agent-add-folder"));
    expect(screen.queryByRole("dialog")).toBeNull();
    chosen = "/home/me/proj/";
    await click(by_id("agent-add-folder"));
    expect(args_of("shell:dialog.open").at(-1)).toEqual({ title: "Choose a folder Quelvarn may read", multiple: false, directory: true, filters: [] });
    const dialog = within(screen.getByRole("dialog"));
    expect(dialog.getByRole("heading").textContent).toBe("Allow read-only access to “proj”?");
    expect(args_of("agent_add_folder")).toEqual([]);
    await click(dialog.getByRole("button", { name: "Allow read-only access" }));
    expect(args_of("agent_add_folder")).toEqual([{ path: "/home/me/proj/" }]);
    expect(screen.getAllByTestId("agent-grant")).toHaveLength(1);
  });

  it("disables the question and Search without a usable grant, while the switches still work", async () => {
    await open(backend([grant("off", { enabled: false }), grant("gone", { available: false })]));
    expect((by_id("agent-question-input") as HTMLTextAreaElement).disabled).toBe(true);
    expect((by_id("agent-search") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Not found")).toBeTruthy();
    const first = within(screen.getAllByTestId("agent-grant")[0]);
    await click(first.getByRole("switch", { name: "Off" }));
    expect(args_of("agent_set_folder_enabled")).toEqual([{ grantId: "off", enabled: true }]);
    expect((by_id("agent-question-input") as HTMLTextAreaElement).disabled).toBe(false);
  });

  it("removes a grant after its dialog", async () => {
    await open(backend([grant("g1", { label: "Invoices" })]));
    await click(by_id("agent-remove"));
    const dialog = within(screen.getByRole("dialog"));
    expect(dialog.getByText(/Remove Quelvarn's access to “Invoices”\?/)).toBeTruthy();
    await click(dialog.getByRole("button", { name: "Remove access" }));
    expect(args_of("agent_remove_folder")).toEqual([{ grantId: "g1" }]);
    expect(screen.queryByTestId("agent-grant")).toBeNull();
  });
});

describe("AgentView questions", () => {
  it("shows the steps in order while it runs, then the answer with its line", async () => {
    let reply!: (value: AgentAnswer) => void;
    await open(backend([grant("g1")], { agent_ask: () => new Promise<AgentAnswer>((resolve) => (reply = resolve)) }));
    await ask("  where is the invoice?  ");
    expect(args_of("agent_ask")).toEqual([{ question: "where is the invoice?", includeNoisy: false }]);
    act(() => {
      bridge.emit("agent-progress", { step: 1, action: "plan", detail: "Looking for invoice" });
      bridge.emit("agent-progress", { step: 2, action: "search", detail: "Searching 1 folder(s)" });
      bridge.emit("agent-progress", { step: 3, action: "found", detail: "1 file(s) matched" });
    });
    expect(screen.getAllByTestId("agent-step").map((step) => step.textContent)).toEqual([
      "plan Looking for invoice",
      "search Searching 1 folder(s)",
      "found 1 file(s) matched",
    ]);
    expect(within(by_id("agent-activity")).getByText("Searching…")).toBeTruthy();
    await click(by_id("agent-stop"));
    expect(args_of("agent_stop")).toEqual([undefined]);
    await act(async () => {
      reply(answer());
      await settle();
    });
    expect(text_of("agent-answer-text")).toBe("The invoice is in march.txt.\nSee line 2.");
    expect(text_of("agent-summary")).toBe("1 file examined · 42 ms · Search complete");
    // The first three lines of the hit, each after its number.
    const hit_lines = within(by_id("agent-hit")).getAllByText(/^text \d$/);
    expect(hit_lines.map((line) => line.textContent)).toEqual(["2text 2", "3text 3", "4text 4"]);
  });

  it.each([
    ["a written answer", false, ["A file contained text ", "Passwords, keys and si", "This answer is a guess"]],
    // Nothing was written, so nothing is called a guess.
    ["a search without a model", true, ["A file contained text ", "Passwords, keys and si", "No model is loaded, so"]],
  ])("puts the notices of %s in order and shows an unknown stop reason as it came", async (_name, searchOnly, shown) => {
    await open(
      backend([grant("g1")], {
        agent_ask: () =>
          answer({ injectionSeen: true, redacted: true, searchOnly, guessed: true, stoppedBecause: "hit_moon_limit", filesExamined: 3 }),
      }),
    );
    await ask("x");
    const notices = within(by_id("agent-notices")).getAllByText(/./, { selector: ".notice__content" });
    expect(notices.map((notice) => notice.textContent?.slice(0, 22))).toEqual(shown);
    expect(text_of("agent-summary")).toBe("3 files examined · 42 ms · hit_moon_limit");
  });

  it("clears the steps and the previous answer before a second question is sent", async () => {
    let reply!: (value: AgentAnswer) => void;
    const b = backend([grant("g1")], { agent_ask: () => new Promise<AgentAnswer>((resolve) => (reply = resolve)) });
    await open(b);
    await ask("first");
    act(() => bridge.emit("agent-progress", { step: 1, action: "plan", detail: "first plan" }));
    await act(async () => {
      reply(answer());
      await settle();
    });
    expect(screen.getAllByTestId("agent-step")).toHaveLength(1);
    expect(screen.queryByTestId("agent-answer")).not.toBeNull();
    await ask("second");
    expect(screen.queryByTestId("agent-answer")).toBeNull();
    expect(screen.queryAllByTestId("agent-step")).toHaveLength(0);
    expect(args_of("agent_ask")).toHaveLength(2);
  });

  it.each([
    ["a source", () => screen.getByTestId("agent-source"), { path: "/home/me/g1/march.txt", fromLine: 2, toLine: 4 }, "Preview of march.txt:2-4"],
    ["a hit", () => within(screen.getByTestId("agent-hit")).getByRole("button"), { path: "docs/march.txt", fromLine: 2, toLine: 9 }, "Preview of docs/march.txt"],
  ])("previews %s", async (_name, target, sent, title) => {
    await open(backend([grant("g1")]));
    await ask("x");
    await click(target());
    expect(args_of("agent_preview")).toEqual([sent]);
    expect(within(by_id("agent-preview")).getByRole("heading").textContent).toBe(title);
    expect(text_of("agent-preview-text")).toBe(`lines of ${sent.path}`);
  });

  it("previews a hit without lines with open bounds", async () => {
    await open(backend([grant("g1")], { agent_ask: () => answer({ hits: [hit("notes.md")] }) }));
    await ask("x");
    await click(within(by_id("agent-hit")).getByRole("button"));
    expect(args_of("agent_preview")).toEqual([{ path: "notes.md", fromLine: null, toLine: null }]);
  });

  it("lists every matched file when the model could not be asked about them", async () => {
    const text = "2 file(s) matched, but the model could not be asked about them: the backend answered with status 500";
    await open(backend([grant("g1")], { agent_ask: () => answer({ text, sources: [], hits: [hit("a.txt", [1]), hit("b.txt")] }) }));
    await ask("x");
    expect(text_of("agent-answer-text")).toBe(text);
    expect(screen.queryByTestId("agent-error")).toBeNull();
    expect(screen.getAllByTestId("agent-hit").map((row) => within(row).getByRole("button").textContent)).toEqual(["a.txt", "b.txt"]);
  });

  it("shows the agent's own failures as an internal error", async () => {
    await open(backend([grant("g1")], {
      agent_ask: () => {
        throw { code: "agent.busy", message: "invalid input: the agent is already working" };
      },
    }));
    await ask("x");
    expect(text_of("agent-error")).toContain("Quelvarn could not carry out this action because of an internal error.");
  });
});

describe("AgentView dictation", () => {
  const dictating = (grants: AgentGrant[], stop: () => unknown) => backend(grants, voice_replies(stop));

  async function dictate() {
    await click(by_id("dictation-start"));
    await click(by_id("dictation-stop"));
  }

  it("adds the text to the question by the composer's rule", async () => {
    await open(dictating([grant("g1")], () => ({ text: "in March", language: "en", milliseconds: 5 })));
    fireEvent.change(by_id("agent-question-input"), { target: { value: "invoice " } });
    await dictate();
    expect((by_id("agent-question-input") as HTMLTextAreaElement).value).toBe("invoice in March");
  });

  it("shows a dictation failure in the error banner", async () => {
    await open(dictating([grant("g1")], () => Promise.reject({ code: "voice.silence", message: "silence: …" })));
    await dictate();
    expect(text_of("agent-error")).toMatch(/^The microphone delivered no sound\./);
  });

  it("is disabled without a usable grant", async () => {
    await open(dictating([grant("g1", { enabled: false })], () => null));
    expect((by_id("dictation-start") as HTMLButtonElement).disabled).toBe(true);
  });
});
