import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { fit_textarea_height, is_send_key } from "../components/AutoGrowTextarea";
import { init_catalogues } from "../i18n/catalogues";
import type {
  ChatEvent,
  ChatMessage,
  Conversation,
  ModelCard,
  RuntimeStatus,
  SendOutcome,
  Transcription,
} from "../ipc/types";
import { DamagedModels } from "../shell/damaged_models";
import { PLACEHOLDER_SETTINGS } from "../shell/sections";
import { fake_bridge_suite, FakeBridge, install_bridge, settle, text_of } from "../test/fake_bridge";
import { voice_replies } from "../test/fixtures";
import { read_at_each_change } from "../test/page_changes";
import { ChatView } from "./ChatView";
import { group_by_age } from "./chat/ConversationList";

const NOW = Math.floor(Date.now() / 1000);
const READY: RuntimeStatus = {
  state: "ready",
  model_id: "tiny-1b",
  backend: "llama-server",
  accelerator: "cpu",
  context_length: 4096,
  gpu_layers: 0,
  threads: 4,
  port: 1,
  pid: 2,
  loaded_at: NOW,
  load_ms: 10,
  thinking: "optional",
};

function conversation(id: string, title = `Chat ${id}`, updated_at = NOW): Conversation {
  return { id, title, model_id: null, created_at: updated_at, updated_at };
}

function message(id: string, role: ChatMessage["role"], content: string, conversation_id = "c1"): ChatMessage {
  return { id, conversation_id, role, content, created_at: NOW, error_code: null };
}

function event(kind: string, extra: Record<string, unknown> = {}, conversation_id = "c1"): ChatEvent {
  return { kind, conversation_id, request_id: "r1", ...extra } as ChatEvent;
}

const finished = (id: string, content: string, conversation_id = "c1") =>
  event(
    "finished",
    {
      message: message(id, "assistant", content, conversation_id),
      stop_reason: "end_of_turn",
      stats: { prompt_tokens: 5, completion_tokens: 50, first_token_ms: 500, total_ms: 2000 },
      tokens_per_second: 50 / 1.5,
    },
    conversation_id,
  );

function outcome(content: string, extra: Partial<SendOutcome> = {}): SendOutcome {
  return {
    message: message(`u-${content}`, "user", content),
    conversation: conversation("c1", content),
    request_id: "r1",
    pending_reason: null,
    dropped_from_context: 0,
    ...extra,
  };
}

function backend(stored: Record<string, ChatMessage[]> = { c1: [], c2: [] }) {
  const list = Object.keys(stored).map((id) => conversation(id));
  return new FakeBridge({
    list_conversations: () => list,
    list_messages: (args) => stored[String(args?.conversationId)] ?? [],
    get_settings: () => PLACEHOLDER_SETTINGS,
    list_models: () => [],
    send_message: (args) => outcome(String(args?.content)),
    cancel_generation: () => null,
    list_running_answers: () => [],
    report_interface_error: () => null,
  });
}

let bridge: FakeBridge;
const props = { onGoToModels: vi.fn(), onRuntimeChange: vi.fn(), damagedModels: new DamagedModels() };

async function open(b: FakeBridge, runtime: RuntimeStatus | null = READY, select = "Chat c1") {
  bridge = install_bridge(b);
  props.damagedModels = new DamagedModels();
  render(<ChatView language="en" runtime={runtime} {...props} />);
  if (select) {
    fireEvent.click(await screen.findByRole("button", { name: select }));
    await act(() => settle());
  }
}

async function type_and_send(text: string) {
  fireEvent.change(screen.getByTestId("composer"), { target: { value: text } });
  fireEvent.click(screen.getByTestId("send-button"));
  // The first send loads the event bridge before it calls the command.
  await waitFor(() => expect(bridge.commands()).toContain("send_message"));
  await act(() => settle());
}

function emit(...payloads: ChatEvent[]) {
  act(() => payloads.forEach((payload) => bridge.emit("ai://chat", payload)));
}

function thread_roles() {
  return screen.queryAllByTestId("message").map((node) => `${node.dataset.role}:${node.textContent?.split("Copy")[0]}`);
}

const is_busy = () => screen.queryByTestId("stop-button") !== null || screen.queryByTestId("waiting") !== null;

fake_bridge_suite();

describe("ChatView answers", () => {
  it("streams an answer token by token and ends with one stored message", async () => {
    await open(backend());
    await type_and_send("Hello there");
    expect(screen.getByTestId("stop-button")).toBeTruthy();
    expect(screen.getByTestId("waiting").textContent).toContain("Quelvarn is writing…");
    emit(event("started"), event("token", { text: "Hi" }));
    expect(screen.getByTestId("streaming-answer").textContent).toContain("Hi");
    emit(event("token", { text: " you" }));
    expect(screen.getByTestId("streaming-answer").textContent).toContain("Hi you");
    emit(finished("a1", "Hi you"));
    expect(thread_roles()).toEqual(["user:Hello there", "assistant:QuelvarnHi you"]);
    expect(screen.queryByTestId("streaming-answer")).toBeNull();
    expect(is_busy()).toBe(false);
    expect(screen.getByTestId("thread-meta").textContent).toContain("33.3 tokens/s · first token 500 ms");
    // The same finished event again (a repeat delivery) adds nothing.
    emit(finished("a1", "Hi you"));
    expect(screen.getAllByTestId("message")).toHaveLength(2);
  });

  it("is not left busy when the answer ends before the reply arrives", async () => {
    const b = backend();
    b.replies.send_message = (args) => {
      // The back end is quicker than the reply: the whole answer is emitted first.
      b.emit("ai://chat", event("started"));
      b.emit("ai://chat", event("token", { text: "Quick" }));
      b.emit("ai://chat", event("token", { text: " answer" }));
      b.emit("ai://chat", finished("a1", "Quick answer"));
      return outcome(String(args?.content));
    };
    await open(b);
    await type_and_send("Question");
    expect(thread_roles()).toEqual(["user:Question", "assistant:QuelvarnQuick answer"]);
    expect(is_busy()).toBe(false);
    fireEvent.change(screen.getByTestId("composer"), { target: { value: "Next" } });
    expect((screen.getByTestId("send-button") as HTMLButtonElement).disabled).toBe(false);
  });

  it("keeps streaming the tokens that came before the reply, once each", async () => {
    const b = backend();
    b.replies.send_message = (args) => {
      b.emit("ai://chat", event("started"));
      b.emit("ai://chat", event("token", { text: "Early" }));
      return outcome(String(args?.content));
    };
    await open(b);
    await type_and_send("Question");
    emit(event("token", { text: " late" }));
    expect(screen.getByTestId("streaming-answer").textContent).toContain("Early late");
    expect(screen.getByTestId("stop-button")).toBeTruthy();
  });

  it("keeps a failure in sight above the scrolling thread, however long the thread is", async () => {
    const long = Array.from({ length: 80 }, (_, n) => message(`m${n}`, n % 2 ? "assistant" : "user", `Message ${n}`));
    await open(backend({ c1: long, c2: [] }));
    await type_and_send("Question");
    emit(event("started"), event("failed", { code: "runtime", message: "runtime error: the server answered 500" }));
    const scroll = screen.getByTestId("thread-scroll");
    const banners = screen.getByTestId("chat-banners");
    expect(within(banners).getByTestId("chat-error").textContent).toBe("The AI runtime could not complete the request.");
    expect(within(banners).getByTestId("chat-error-cause").textContent).toBe("The server answered 500.");
    // Not inside the scrolling part (jsdom has no layout; this placement is what keeps it on screen).
    expect(scroll.contains(banners)).toBe(false);
    expect(banners.parentElement).toBe(scroll.parentElement);
    expect(banners.compareDocumentPosition(scroll) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(within(scroll).getAllByTestId("message")).toHaveLength(81);
  });

  it.each([
    ["runtime", "", "The AI runtime could not complete the request.", null],
    ["runtime", "runtime error: the server stopped", "The AI runtime could not complete the request.", "The server stopped."],
    ["", "", "The AI runtime could not complete the request.", null],
    ["network", "io error: cannot reach 127.0.0.1", "Quelvarn could not reach the server. Check the internet connection and try again.", "Cannot reach 127.0.0.1."],
  ])("words a failed answer by its code %j, with its own text as the cause (%j)", async (code, text, shown, cause) => {
    await open(backend());
    await type_and_send("Question");
    emit(event("started"), event("token", { text: "partial" }), event("failed", { code, message: text }));
    expect(screen.getByTestId("chat-error").textContent).toBe(shown);
    expect(text_of("chat-error-cause")).toBe(cause);
    expect(screen.queryByTestId("chat-error-details")?.querySelector("code")?.textContent ?? "").toBe(text);
    expect(screen.queryByTestId("streaming-answer")).toBeNull();
    expect(is_busy()).toBe(false);
  });

  it("keeps events of another conversation out of the thread", async () => {
    await open(backend());
    await type_and_send("Question");
    emit(event("token", { text: "elsewhere" }, "c2"), finished("a9", "elsewhere", "c2"));
    expect(screen.queryByTestId("streaming-answer")).toBeNull();
    expect(thread_roles()).toEqual(["user:Question"]);
    expect(is_busy()).toBe(true);
  });

  it("shows another conversation selected mid-answer without that answer", async () => {
    await open(backend({ c1: [], c2: [message("m1", "user", "Old", "c2")] }));
    await type_and_send("Question");
    emit(event("token", { text: "streaming" }));
    fireEvent.click(screen.getByRole("button", { name: "Chat c2" }));
    await act(() => settle());
    expect(thread_roles()).toEqual(["user:Old"]);
    expect(is_busy()).toBe(false);
    expect(screen.getByTestId("send-button")).toBeTruthy();
  });

  it("shows a running answer, its Stop and no Send again when its conversation is shown again", async () => {
    await open(backend({ c1: [], c2: [message("m1", "user", "Old", "c2")] }));
    await type_and_send("Question");
    emit(event("started"), event("token", { text: "Half an" }));
    fireEvent.click(screen.getByRole("button", { name: "Chat c2" }));
    await act(() => settle());
    emit(event("token", { text: " answer" }));
    expect(screen.queryByTestId("streaming-answer")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Question" }));
    await act(() => settle());
    expect(screen.getByTestId("streaming-answer").textContent).toContain("Half an answer");
    expect(screen.getByTestId("stop-button")).toBeTruthy();
    expect(screen.queryByTestId("send-button")).toBeNull();
    // The composer starts no second answer in this conversation.
    fireEvent.change(screen.getByTestId("composer"), { target: { value: "Another" } });
    fireEvent.keyDown(screen.getByTestId("composer"), { key: "Enter" });
    fireEvent.keyDown(document.body, { key: "Escape" });
    await act(() => settle());
    expect(bridge.commands().filter((c) => c === "send_message")).toHaveLength(1);
    expect(bridge.args_of("cancel_generation")).toEqual([{ requestId: "r1" }]);
    emit(finished("a1", "Half an answer"));
    expect(thread_roles()).toEqual(["assistant:QuelvarnHalf an answer"]);
    expect(is_busy()).toBe(false);
  });

  it("says that an answer waits while another conversation's answer holds the model", async () => {
    const b = backend();
    b.replies.send_message = (args) => {
      const id = String(args?.conversationId);
      return outcome(String(args?.content), {
        message: message(`u-${id}`, "user", String(args?.content), id),
        conversation: conversation(id),
        request_id: `r-${id}`,
      });
    };
    await open(b);
    await type_and_send("First");
    emit({ ...event("started"), request_id: "r-c1" }, { ...event("token", { text: "Busy" }), request_id: "r-c1" });
    fireEvent.click(screen.getByRole("button", { name: "Chat c2" }));
    await act(() => settle());
    await type_and_send("Second");
    expect(screen.getByTestId("waiting").textContent).toBe("Waiting for the answer in “Chat c1” to finish…");
    expect(screen.getByTestId("stop-button")).toBeTruthy();
    emit({ ...finished("a1", "Busy"), request_id: "r-c1" });
    expect(screen.getByTestId("waiting").textContent).toBe("Quelvarn is writing…");
    emit({ ...event("started", {}, "c2"), request_id: "r-c2" }, { ...event("token", { text: "Now" }, "c2"), request_id: "r-c2" });
    expect(screen.getByTestId("streaming-answer").textContent).toContain("Now");
  });

  it("follows the answers that were running before it was shown, without their unknown start", async () => {
    const b = backend();
    b.replies.list_running_answers = () => {
      // One of them ends before the list reaches the page.
      b.emit("ai://chat", { ...finished("a2", "Done", "c2"), request_id: "r2" });
      return [
        { conversation_id: "c1", request_id: "r1", started: true },
        { conversation_id: "c2", request_id: "r2", started: true },
      ];
    };
    await open(b);
    expect(screen.getByTestId("waiting").textContent).toBe("Quelvarn is writing…");
    emit(event("token", { text: "middle" }));
    expect(screen.queryByTestId("streaming-answer")).toBeNull();
    fireEvent.click(screen.getByTestId("stop-button"));
    await act(() => settle());
    expect(bridge.args_of("cancel_generation")).toEqual([{ requestId: "r1" }]);
    emit(finished("a1", "The whole middle"));
    expect(thread_roles()).toEqual(["assistant:QuelvarnThe whole middle"]);
    fireEvent.click(screen.getByRole("button", { name: "Chat c2" }));
    await act(() => settle());
    expect(is_busy()).toBe(false);
  });

  it("tells the failure of an answer that ended while its conversation was not shown, once it is", async () => {
    await open(backend());
    await type_and_send("Question");
    fireEvent.click(screen.getByRole("button", { name: "Chat c2" }));
    await act(() => settle());
    emit(event("failed", { code: "runtime", message: "runtime error: the server stopped" }));
    expect(screen.queryByTestId("chat-error")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Question" }));
    await act(() => settle());
    expect(screen.getByTestId("chat-error").textContent).toBe("The AI runtime could not complete the request.");
    expect(text_of("chat-error-cause")).toBe("The server stopped.");
    expect(is_busy()).toBe(false);
  });

  it("stops through the Stop button and through Escape", async () => {
    await open(backend());
    await type_and_send("Question");
    fireEvent.click(screen.getByTestId("stop-button"));
    fireEvent.keyDown(document.body, { key: "Escape" });
    await act(() => settle());
    const stops = bridge.calls.filter((call) => call.command === "cancel_generation");
    expect(stops.map((call) => call.args?.requestId)).toEqual(["r1", "r1"]);
    // Busy ends only with the answer's end event.
    expect(is_busy()).toBe(true);
  });

  it("hears Escape as soon as Stop shows", async () => {
    const b = backend();
    let reply: (sent: SendOutcome) => void = () => undefined;
    b.replies.send_message = () => new Promise<SendOutcome>((resolve) => (reply = resolve));
    await open(b);
    await type_and_send("Question");
    let pressed = false;
    const seen = read_at_each_change(() => {
      if (pressed || !screen.queryByTestId("stop-button")) return;
      pressed = true;
      document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    reply(outcome("Question"));
    // Rendered as in the window, outside act.
    await waitFor(() => expect(pressed).toBe(true));
    seen.stop();
    await act(() => settle());
    expect(bridge.args_of("cancel_generation")).toEqual([{ requestId: "r1" }]);
  });
});

describe("ChatView sending", () => {
  it("keeps the message, ends busy and shows the reason when no answer can start", async () => {
    const b = backend();
    b.replies.send_message = (args) =>
      outcome(String(args?.content), { request_id: null, pending_reason: "runtime.no_model_loaded" });
    bridge = install_bridge(b);
    const { rerender } = render(<ChatView language="en" runtime={READY} {...props} />);
    fireEvent.click(await screen.findByRole("button", { name: "Chat c1" }));
    await act(() => settle());
    await type_and_send("Question");
    expect(thread_roles()).toEqual(["user:Question"]);
    expect(is_busy()).toBe(false);
    const warning = screen.getByTestId("chat-warning");
    expect(warning.textContent).toBe("No model is loaded. Load one under Models to get an answer.");
    expect(within(warning.parentElement!).queryByRole("button", { name: "Models" })).toBeNull();
    // The runtime poll then reports it idle: the notice offers the way to the models view.
    rerender(<ChatView language="en" runtime={{ state: "idle" }} {...props} />);
    await act(() => settle());
    props.onGoToModels.mockClear();
    fireEvent.click(within(screen.getByTestId("chat-warning").parentElement!).getByRole("button", { name: "Models" }));
    expect(props.onGoToModels).toHaveBeenCalledTimes(1);
  });

  it.each([
    [1, "The oldest message no longer fits the model's memory, so it was left out of this answer."],
    [3, "The 3 oldest messages no longer fit the model's memory, so they were left out of this answer."],
  ])("words %i dropped messages and keeps the notice through that answer's own events", async (dropped, text) => {
    const b = backend();
    b.replies.send_message = (args) => outcome(String(args?.content), { dropped_from_context: dropped });
    await open(b);
    await type_and_send("Question");
    expect(screen.getByTestId("chat-warning").textContent).toBe(text);
    // The answer's start often reaches the page only after the reply.
    emit(event("started"), event("token", { text: "Hi" }), finished("a1", "Hi"));
    expect(screen.getByTestId("chat-warning").textContent).toBe(text);
  });

  it("shows the warning of each turn that drops messages, whichever comes first, the reply or the start", async () => {
    const b = backend();
    let turn = 0;
    b.replies.send_message = (args) => {
      turn += 1;
      const request_id = `r${turn}`;
      // Odd turns: the answer starts before the reply; even turns: after it.
      if (turn % 2 === 1) b.emit("ai://chat", { ...event("started"), request_id });
      return outcome(String(args?.content), { request_id, dropped_from_context: turn });
    };
    await open(b);
    for (const n of [1, 2, 3, 4]) {
      await type_and_send(`Question ${n}`);
      if (n % 2 === 0) emit({ ...event("started"), request_id: `r${n}` });
      expect(screen.getByTestId("chat-warning").textContent).toContain(n === 1 ? "The oldest message" : `The ${n} oldest`);
      emit({ ...finished(`a${n}`, "Answer"), request_id: `r${n}` });
    }
    // The next answer that starts without a trimmed context takes the old warning away.
    b.replies.send_message = (args) => outcome(String(args?.content), { request_id: "r9" });
    await type_and_send("Short");
    emit({ ...event("started"), request_id: "r9" });
    expect(screen.queryByTestId("chat-warning")).toBeNull();
  });

  it("does nothing for a blank message or while busy", async () => {
    await open(backend());
    fireEvent.change(screen.getByTestId("composer"), { target: { value: "  \n " } });
    fireEvent.keyDown(screen.getByTestId("composer"), { key: "Enter" });
    await act(() => settle());
    expect(bridge.commands()).not.toContain("send_message");
    await type_and_send("First");
    fireEvent.change(screen.getByTestId("composer"), { target: { value: "Second" } });
    fireEvent.keyDown(screen.getByTestId("composer"), { key: "Enter" });
    await act(() => settle());
    expect(bridge.commands().filter((c) => c === "send_message")).toHaveLength(1);
  });

  it("takes the sent text out of the composer when its reply comes after another conversation is shown", async () => {
    const composer_text = () => (screen.getByTestId("composer") as HTMLTextAreaElement).value;
    // Nothing typed meanwhile, or a new text typed over the sent one before the reply.
    for (const typed_meanwhile of [null, "Again"]) {
      const b = backend();
      const replies: (() => void)[] = [];
      b.replies.send_message = (args) =>
        new Promise((resolve) => replies.push(() => resolve(outcome(String(args?.content)))));
      await open(b);
      await type_and_send("Second question");
      fireEvent.click(screen.getByRole("button", { name: "Chat c2" }));
      await act(() => settle());
      expect(replies).toHaveLength(1);
      if (typed_meanwhile) fireEvent.change(screen.getByTestId("composer"), { target: { value: typed_meanwhile } });
      act(() => replies.forEach((reply) => reply()));
      await act(() => settle());
      expect(composer_text()).toBe(typed_meanwhile ?? "");
      cleanup();
    }
  });

  it("keeps the draft and says so when the send fails", async () => {
    const b = backend();
    b.replies.send_message = () => {
      throw { code: "invalid_input", message: "invalid input: an answer is still being written in this conversation" };
    };
    await open(b);
    await type_and_send("Keep me");
    expect(screen.getByTestId("chat-error").textContent).toBe(
      "That input is not valid. Your message is still in the box, so nothing was lost.",
    );
    expect((screen.getByTestId("composer") as HTMLTextAreaElement).value).toBe("Keep me");
    expect(is_busy()).toBe(false);
  });

  it("replaces the edited question and what followed it", async () => {
    const b = backend({
      c1: [message("u1", "user", "One"), message("a1", "assistant", "Answer one"), message("u2", "user", "Two"), message("a2", "assistant", "Answer two")],
    });
    b.replies.edit_message = (args) => outcome(String(args?.content), { message: message("u9", "user", String(args?.content)) });
    await open(b);
    fireEvent.click(screen.getAllByRole("button", { name: "Edit" })[1]);
    fireEvent.change(screen.getByTestId("edit-input"), { target: { value: "  Two, better  " } });
    fireEvent.keyDown(screen.getByTestId("edit-input"), { key: "Enter" });
    await waitFor(() => expect(bridge.commands()).toContain("edit_message"));
    await act(() => settle());
    expect(bridge.calls.find((c) => c.command === "edit_message")?.args).toEqual({ messageId: "u2", content: "Two, better" });
    expect(thread_roles()).toEqual(["user:One", "assistant:QuelvarnAnswer one", "user:Two, better"]);
    expect(screen.queryByTestId("edit-input")).toBeNull();
  });

  it("asks again keeping the thread up to the last question", async () => {
    const b = backend({ c1: [message("u1", "user", "One"), message("a1", "assistant", "Answer one")] });
    b.replies.regenerate_answer = () => ({ removed: 1, request_id: "r1", pending_reason: null, dropped_from_context: 0 });
    await open(b);
    fireEvent.click(screen.getByRole("button", { name: "Answer again" }));
    await waitFor(() => expect(bridge.commands()).toContain("regenerate_answer"));
    await act(() => settle());
    expect(thread_roles()).toEqual(["user:One"]);
    expect(screen.getByTestId("stop-button")).toBeTruthy();
  });
});

describe("ChatView dictation", () => {
  function dictating(stop: () => unknown) {
    const b = backend();
    Object.assign(b.replies, voice_replies(stop));
    return b;
  }

  async function dictate() {
    fireEvent.click(screen.getByTestId("dictation-start"));
    await act(() => settle());
    fireEvent.click(screen.getByTestId("dictation-stop"));
    await act(() => settle());
  }

  it("adds the text after what was typed and gives the box the focus as the text shows", async () => {
    let answer: (transcription: Transcription) => void = () => undefined;
    await open(dictating(() => new Promise<Transcription>((resolve) => (answer = resolve))));
    const box = screen.getByTestId("composer") as HTMLTextAreaElement;
    fireEvent.change(box, { target: { value: "Draft  " } });
    await dictate();
    const seen = read_at_each_change(() => ({ text: box.value, focused: document.activeElement === box }));
    answer({ text: "Hello there.", language: "en", milliseconds: 5 });
    // Rendered as in the window, outside act: a key pressed as soon as the text shows lands in the box.
    await waitFor(() => expect(box.value).toBe("Draft Hello there."));
    seen.stop();
    expect(seen.readings.find((reading) => reading.text === "Draft Hello there.")).toEqual({
      text: "Draft Hello there.",
      focused: true,
    });
    await act(() => settle());
    expect(document.activeElement).toBe(box);
    // Each change of the voice state is read again.
    expect(bridge.commands().filter((c) => c === "voice_status").length).toBeGreaterThanOrEqual(3);
  });

  it("shows a failure above the box, never in the error banner, until it is closed", async () => {
    await open(dictating(() => Promise.reject({ code: "voice.nothing_heard", message: "no speech was recognised" })));
    fireEvent.change(screen.getByTestId("composer"), { target: { value: "Draft" } });
    await dictate();
    expect(screen.getByTestId("dictation-notice").textContent).toBe(
      "Nothing was recognised. Check the microphone is not muted. What you had already typed was kept.",
    );
    expect(screen.queryByTestId("chat-error")).toBeNull();
    expect((screen.getByTestId("composer") as HTMLTextAreaElement).value).toBe("Draft");
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.queryByTestId("dictation-notice")).toBeNull();
  });

  it("is disabled while an answer runs, and hidden alone when the voice status cannot be read", async () => {
    const b = dictating(() => null);
    await open(b);
    await type_and_send("Question");
    expect((screen.getByTestId("dictation-start") as HTMLButtonElement).disabled).toBe(true);

    b.replies.voice_status = () => {
      throw { code: "storage", message: "storage error: x" };
    };
    cleanup();
    await open(b);
    expect(screen.queryByTestId("dictation-start")).toBeNull();
    expect(screen.getByTestId("composer")).toBeTruthy();
    expect(screen.queryByTestId("chat-error")).toBeNull();
  });
});

describe("ChatView conversations", () => {
  it("names a new conversation in the interface language and focuses the composer on Ctrl+N", async () => {
    init_catalogues("de");
    const b = backend();
    b.replies.create_conversation = (args) => conversation("c3", String(args?.title));
    await open(b);
    screen.getByTestId("composer").focus();
    fireEvent.keyDown(screen.getByTestId("composer"), { key: "n", ctrlKey: true });
    await act(() => settle());
    expect(bridge.calls.find((c) => c.command === "create_conversation")?.args).toEqual({ title: "Neuer Chat" });
    expect(screen.getByTestId("thread-title").textContent).toBe("Neuer Chat");
    expect(document.activeElement).toBe(screen.getByTestId("composer"));
  });

  it("returns to the no-selection state when the selected conversation is deleted, and drops its hit", async () => {
    const b = backend();
    b.replies.search_conversations = () => [{ conversation: conversation("c1"), excerpt: null, matched_title: true }];
    b.replies.delete_conversation = () => null;
    await open(b);
    // Typing settles for 150 ms before one search goes out.
    fireEvent.change(screen.getByTestId("chat-search"), { target: { value: " c" } });
    fireEvent.change(screen.getByTestId("chat-search"), { target: { value: " chat " } });
    await waitFor(() => expect(bridge.commands()).toContain("search_conversations"));
    await act(() => settle());
    expect(bridge.calls.filter((c) => c.command === "search_conversations").map((c) => c.args)).toEqual([
      { query: "chat", limit: 50 },
    ]);
    expect(screen.getByText("1 conversation matched")).toBeTruthy();
    expect(screen.getByText("Title matches")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete" }));
    await act(() => settle());
    expect(screen.getByText("Select a conversation")).toBeTruthy();
    expect(screen.getByText("Nothing matched “ chat ”.")).toBeTruthy();
  });

  it("moves the focus from the Delete of a conversation that is gone to what the thread offers in its place", async () => {
    const b = backend();
    b.replies.delete_conversation = () => null;
    await open(b);
    const remove = screen.getByRole("button", { name: "Delete" });
    remove.focus();
    fireEvent.click(remove);
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete" }));
    // Back on the button until the conversation is gone, then near it rather than nowhere.
    expect(document.activeElement).toBe(remove);
    await act(() => settle());
    expect(screen.getByText("Select a conversation")).toBeTruthy();
    const thread = document.querySelector<HTMLElement>(".thread")!;
    expect(document.activeElement).toBe(within(thread).getByRole("button", { name: "New chat" }));
  });

  it("shows the whole list again as soon as the search is emptied, and drops a late answer for it", async () => {
    const b = backend();
    b.replies.search_conversations = () => [{ conversation: conversation("c1"), excerpt: null, matched_title: true }];
    await open(b);
    fireEvent.change(screen.getByTestId("chat-search"), { target: { value: "chat" } });
    await waitFor(() => expect(screen.getByText("1 conversation matched")).toBeTruthy());
    const answers: ((found: unknown) => void)[] = [];
    b.replies.search_conversations = () => new Promise((resolve) => answers.push(resolve));
    fireEvent.change(screen.getByTestId("chat-search"), { target: { value: "chats" } });
    await waitFor(() => expect(answers).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "Clear search" }));
    expect(screen.queryByText("1 conversation matched")).toBeNull();
    expect(screen.getByText("Chat c2")).toBeTruthy();
    await act(async () => {
      answers[0]([]);
      await settle();
    });
    expect(screen.queryByText("Nothing matched “chats”.")).toBeNull();
    expect(screen.getByText("Chat c2")).toBeTruthy();
  });

  it("deletes a single message without asking", async () => {
    const b = backend({ c1: [message("u1", "user", "One"), message("a1", "assistant", "Answer")] });
    b.replies.delete_message = () => null;
    await open(b);
    fireEvent.click(screen.getAllByRole("button", { name: "Delete message" })[1]);
    await act(() => settle());
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.calls.find((c) => c.command === "delete_message")?.args).toEqual({ id: "a1" });
    expect(thread_roles()).toEqual(["user:One"]);
  });

  it.each([
    ["cancelled", null, null],
    ["saved", "/home/me/chat.md", "Saved to /home/me/chat.md"],
  ])("export %s in the save dialog", async (_case, chosen, notice) => {
    const b = backend();
    b.replies.export_conversation = () => ({ suggested_name: "chat.md", contents: "# Chat" });
    b.replies["shell:dialog.save"] = () => chosen;
    b.replies.save_text_file = (args) => args?.path;
    await open(b);
    fireEvent.click(screen.getByRole("button", { name: "Export" }));
    await waitFor(() => expect(bridge.commands()).toContain("shell:dialog.save"));
    await act(() => settle());
    expect(bridge.calls.find((c) => c.command === "export_conversation")?.args).toEqual({ id: "c1", format: "markdown" });
    const saves = bridge.calls.filter((c) => c.command === "save_text_file").map((c) => c.args);
    expect(saves).toEqual(chosen ? [{ path: chosen, contents: "# Chat" }] : []);
    if (notice) expect(within(screen.getByTestId("chat-banners")).getByTestId("chat-info").textContent).toBe(notice);
    expect(screen.queryByTestId("chat-error")).toBeNull();
  });
  it("imports a conversation as a new one, first in the list and selected", async () => {
    const b = backend();
    b.replies["shell:dialog.open"] = () => ["/home/me/export.json"];
    b.replies.import_conversation = () => conversation("c9", "Imported chat");
    await open(b, READY, "");
    fireEvent.click(screen.getByRole("button", { name: "Import a conversation" }));
    await waitFor(() => expect(bridge.commands()).toContain("import_conversation"));
    await act(() => settle());
    expect(bridge.calls.find((c) => c.command === "import_conversation")?.args).toEqual({ path: "/home/me/export.json" });
    expect(screen.getAllByTestId("conversation").map((node) => node.textContent)).toEqual(["Imported chat", "Chat c1", "Chat c2"]);
    expect(screen.getByTestId("thread-title").textContent).toBe("Imported chat");
    expect(screen.getByText("Imported as a new conversation. Nothing existing was changed.")).toBeTruthy();
  });
});

describe("ChatView runtime states", () => {
  const card = (extra: Partial<ModelCard>) =>
    ({ id: "tiny-1b", name: "Tiny 1B", installed: true, loadable: true, needs_risk_confirmation: false, needs_load_warning: false, ...extra }) as ModelCard;

  it.each([
    ["loads the chosen model", {}, true],
    ["sends a model that needs a warning to the models view", { needs_load_warning: true }, false],
  ])("%s", async (_case, extra, loads) => {
    const b = backend();
    b.replies.get_settings = () => ({ ...PLACEHOLDER_SETTINGS, selected_model_id: "tiny-1b" });
    b.replies.list_models = () => [card(extra)];
    b.replies.start_runtime = () => ({});
    b.replies.get_runtime_status = () => READY;
    props.onGoToModels.mockClear();
    props.onRuntimeChange.mockClear();
    await open(b, { state: "idle" });
    expect(screen.getByTestId("blocked-panel").textContent).toContain("No model is loaded yet");
    expect((screen.getByTestId("composer") as HTMLTextAreaElement).disabled).toBe(true);
    // The candidate is read when offered, and read again when the button is pressed.
    b.replies.list_models = () => [card(extra)];
    fireEvent.click(screen.getByRole("button", { name: "Load Tiny 1B" }));
    await act(() => settle());
    expect(bridge.commands().includes("start_runtime")).toBe(loads);
    expect(props.onRuntimeChange).toHaveBeenCalledTimes(loads ? 1 : 0);
    expect(props.onGoToModels).toHaveBeenCalledTimes(loads ? 0 : 1);
  });

  it("shows a load it asked for that failed: the sentence, the cause by name, the output folded away", async () => {
    const crashed = "runtime error: the backend exited with status 1 while loading tiny-1b. Last output:\nline 1\nline 2";
    const b = backend();
    b.replies.get_settings = () => ({ ...PLACEHOLDER_SETTINGS, selected_model_id: "tiny-1b" });
    b.replies.list_models = () => [card({})];
    b.replies.start_runtime = () => {
      throw { code: "runtime", message: crashed };
    };
    const failed = { state: "failed", code: "runtime", message: crashed } as RuntimeStatus;
    b.replies.get_runtime_status = () => failed;
    props.onRuntimeChange.mockClear();
    await open(b, { state: "idle" });
    fireEvent.click(screen.getByRole("button", { name: "Load Tiny 1B" }));
    await act(() => settle());
    expect(screen.getByTestId("chat-error").textContent).toBe("The model could not be loaded.");
    expect(text_of("chat-error-cause")).toBe("The backend exited with status 1 while loading Tiny 1B.");
    expect(screen.getByTestId("chat-error-details").querySelector("code")?.textContent).toBe(crashed);
    expect(props.onRuntimeChange).toHaveBeenCalledWith(failed);
  });

  it.each([
    ["the chosen model", "tiny-1b", "A model is installed but not loaded. Load it here or choose another one under Models.", true],
    ["no chosen model", null, "A model is installed but not loaded. Choose one under Models and load it there.", false],
  ])("offers to load here only with a Load button: %s", async (_case, selected, body, button) => {
    const b = backend();
    b.replies.get_settings = () => ({ ...PLACEHOLDER_SETTINGS, selected_model_id: selected });
    b.replies.list_models = () => [card({})];
    await open(b, { state: "idle" });
    expect(screen.getByTestId("blocked-panel").textContent).toContain(body);
    expect(screen.queryByRole("button", { name: "Load Tiny 1B" }) !== null).toBe(button);
  });

  it("in German shows a failed load without the back end's English outside the details", async () => {
    init_catalogues("de");
    const crashed = "runtime error: the backend exited with status 1 while loading tiny-1b";
    const b = backend();
    b.replies.get_settings = () => ({ ...PLACEHOLDER_SETTINGS, selected_model_id: "tiny-1b" });
    b.replies.list_models = () => [card({})];
    b.replies.start_runtime = () => {
      throw { code: "runtime", message: crashed };
    };
    b.replies.get_runtime_status = () => ({ state: "failed", code: "runtime", message: crashed }) as RuntimeStatus;
    await open(b, { state: "idle" });
    fireEvent.click(screen.getByRole("button", { name: "Tiny 1B laden" }));
    await act(() => settle());
    expect(screen.getByTestId("chat-error").textContent).toBe("Das Modell konnte nicht geladen werden.");
    expect(screen.queryByTestId("chat-error-cause")).toBeNull();
    expect(screen.getByTestId("chat-error-details").querySelector("code")?.textContent).toBe(crashed);
  });

  it("heads a damaged model's load with the damaged-file sentence and offers it no more until it changes", async () => {
    const b = backend();
    b.replies.get_settings = () => ({ ...PLACEHOLDER_SETTINGS, selected_model_id: "tiny-1b" });
    b.replies.list_models = () => [card({})];
    b.replies.start_runtime = () => {
      throw {
        code: "model_damaged",
        message: "invalid input: the file of tiny-1b has 10 bytes, but it had 20 when it was installed: it is incomplete or damaged",
      };
    };
    b.replies.get_runtime_status = () => ({ state: "idle" });
    await open(b, { state: "idle" });
    fireEvent.click(screen.getByRole("button", { name: "Load Tiny 1B" }));
    await act(() => settle());
    expect(screen.getByTestId("chat-error").textContent).toBe(
      "The model file is damaged or cannot be read. Re-check it in Models, or delete it and download it again.",
    );
    expect(screen.queryByRole("button", { name: "Load Tiny 1B" })).toBeNull();
    expect(screen.getByTestId("blocked-panel").textContent).toContain("Choose one under Models");

    // Shown again (after a visit to Models), the chat still knows; once the model changes, it offers it.
    cleanup();
    render(<ChatView language="en" runtime={{ state: "idle" }} {...props} />);
    fireEvent.click(await screen.findByRole("button", { name: "Chat c1" }));
    await act(() => settle());
    expect(screen.getByTestId("blocked-panel").textContent).toContain("Choose one under Models");
    expect(screen.queryByRole("button", { name: "Load Tiny 1B" })).toBeNull();
    act(() => props.damagedModels.forget("tiny-1b"));
    await act(() => settle());
    expect(screen.getByRole("button", { name: "Load Tiny 1B" })).toBeTruthy();
  });

  // The start-up load of the chosen model was refused as damaged: however the page learns of the file, the
  // chat names the failure and sends the user to Models instead of offering Load; forgotten, it offers it.
  it.each([
    ["the listing", { damaged: true }, (): void => undefined],
    ["the page (the shell, Models)", {}, (): void => props.damagedModels.found_damaged("tiny-1b")],
  ])("offers no Load for a chosen model found damaged by %s", async (_source, listed, learn) => {
    const cut = "invalid input: the file of tiny-1b has 10 bytes, but it had 20 when it was installed: it is incomplete or damaged";
    const b = backend();
    b.replies.get_settings = () => ({ ...PLACEHOLDER_SETTINGS, selected_model_id: "tiny-1b" });
    b.replies.list_models = () => [card(listed)];
    await open(b, { state: "failed", code: "model_damaged", message: cut, fields: { model_id: "tiny-1b" } });
    act(learn);
    await act(() => settle());
    expect(text_of("chat-runtime-failure")).toBe("The runtime reported a failure.");
    expect(text_of("chat-runtime-failure-cause")).toContain("this one is incomplete, was changed, or cannot be read");
    expect(screen.getByTestId("blocked-panel").textContent).toContain("Choose a model under Models and load it there.");
    expect(screen.queryByRole("button", { name: "Load Tiny 1B" })).toBeNull();
    if ("damaged" in listed) return;
    act(() => props.damagedModels.forget("tiny-1b"));
    expect(screen.getByRole("button", { name: "Load Tiny 1B" })).toBeTruthy();
  });

  // The shell's poll found the loaded model's server gone: the chat names that, and offers the model again.
  const died = "the backend for tiny-1b exited unexpectedly with status -1";
  it.each([
    [
      "en",
      "Load Tiny 1B",
      "The runtime reported a failure.",
      "The inference server stopped unexpectedly while the model was loaded. Load the model again to go on.",
      "Load the model again to send messages.",
      "The model is not running",
    ],
    [
      "de",
      "Tiny 1B laden",
      "Die Laufzeit hat einen Fehler gemeldet.",
      "Der Inferenzserver hat sich unerwartet beendet, während das Modell geladen war. Lade das Modell erneut, um weiterzumachen.",
      "Lade das Modell erneut, um Nachrichten zu senden.",
      "Das Modell läuft nicht",
    ],
  ] as const)("in %s names a server that stopped after its model loaded and loads that model again", async (language, load, sentence, cause, hint, title) => {
    init_catalogues(language);
    const b = backend({ c1: [message("m1", "user", "Hello"), message("m2", "assistant", "Hi")], c2: [] });
    b.replies.get_settings = () => ({ ...PLACEHOLDER_SETTINGS, selected_model_id: "tiny-1b" });
    b.replies.list_models = () => [card({})];
    let finish_load: (status: unknown) => void = () => undefined;
    b.replies.start_runtime = () => new Promise((resolve) => (finish_load = resolve));
    b.replies.get_runtime_status = () => READY;
    await open(b, { state: "failed", code: "runtime", message: died, fields: { reason: "exited" } });

    expect(text_of("chat-runtime-failure")).toBe(sentence);
    expect(text_of("chat-runtime-failure-cause")).toBe(cause);
    expect(screen.getByTestId("chat-runtime-failure-details").querySelector("code")?.textContent).toBe(died);
    expect(document.querySelector(".composer__hints")?.textContent).toContain(hint);
    fireEvent.click(screen.getByRole("button", { name: "Chat c2" }));
    await act(() => settle());
    expect(within(screen.getByTestId("blocked-panel")).getByRole("heading").textContent).toBe(title);

    fireEvent.click(screen.getByRole("button", { name: load }));
    await act(() => settle());
    expect(bridge.args_of("start_runtime")).toEqual([{ modelId: "tiny-1b", acceptRisk: false }]);
    // While the model loads again the old failure gives way.
    expect(screen.queryByTestId("chat-runtime-failure")).toBeNull();
    finish_load(null);
    await act(() => settle());
    expect(props.onRuntimeChange).toHaveBeenCalledWith(READY);
  });

  it("tells a load it asked for that failed once, not again as the failed runtime's", async () => {
    const b = backend();
    b.replies.get_settings = () => ({ ...PLACEHOLDER_SETTINGS, selected_model_id: "tiny-1b" });
    b.replies.list_models = () => [card({})];
    b.replies.start_runtime = () => {
      throw { code: "runtime", message: "runtime error: the backend exited with status 1 while loading tiny-1b" };
    };
    const failed = { state: "failed", code: "runtime", message: "the backend exited with status 1 while loading tiny-1b" };
    b.replies.get_runtime_status = () => failed;
    bridge = install_bridge(b);
    const { rerender } = render(<ChatView language="en" runtime={{ state: "idle" }} {...props} />);
    fireEvent.click(await screen.findByRole("button", { name: "Chat c1" }));
    await act(() => settle());
    fireEvent.click(screen.getByRole("button", { name: "Load Tiny 1B" }));
    await act(() => settle());
    rerender(<ChatView language="en" runtime={failed as RuntimeStatus} {...props} />);
    await act(() => settle());
    expect(text_of("chat-error")).toBe("The model could not be loaded.");
    expect(screen.queryByTestId("chat-runtime-failure")).toBeNull();
    // The model that failed is offered again.
    expect(screen.getByRole("button", { name: "Load Tiny 1B" })).toBeTruthy();
  });

  it("offers the chosen model before any conversation is chosen, and only once beside the blocked panel", async () => {
    const b = backend();
    b.replies.get_settings = () => ({ ...PLACEHOLDER_SETTINGS, selected_model_id: "tiny-1b" });
    b.replies.list_models = () => [card({})];
    await open(b, { state: "idle" }, "");
    await act(() => settle());
    expect(screen.getAllByRole("button", { name: "Load Tiny 1B" })).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "Chat c1" }));
    await act(() => settle());
    // The panel's button is the load, not "Go to Models", and the composer does not repeat it.
    expect(within(screen.getByTestId("blocked-panel")).getByRole("button", { name: "Load Tiny 1B" })).toBeTruthy();
    expect(within(screen.getByTestId("blocked-panel")).queryByRole("button", { name: "Go to Models" })).toBeNull();
    expect(screen.getAllByRole("button", { name: "Load Tiny 1B" })).toHaveLength(1);
  });

  it("says when no model is installed at all", async () => {
    await open(backend(), { state: "idle" });
    expect(screen.getByTestId("blocked-panel").textContent).toContain("No model installed yet");
    expect(screen.queryByRole("button", { name: /^Load / })).toBeNull();
  });

  it("flips the thinking switch back when saving it fails", async () => {
    const b = backend();
    b.replies.set_chat_thinking = () => {
      throw { code: "storage", message: "storage error: disk I/O error" };
    };
    await open(b);
    const toggle = screen.getByRole("switch", { name: "Think first" });
    fireEvent.click(toggle);
    await act(() => settle());
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    expect(screen.getByTestId("chat-error").textContent).toBe("The local database could not complete the request.");
  });

  it.each([
    ["always", "This model always thinks a little first."],
    ["no", null],
  ] as const)("shows no switch when thinking is %s", async (thinking, note) => {
    await open(backend(), { ...READY, thinking } as RuntimeStatus);
    expect(screen.queryByRole("switch")).toBeNull();
    if (note) expect(screen.getByText(note)).toBeTruthy();
  });
});

describe("chat helpers", () => {
  it("groups conversations by rolling age", () => {
    const now = Date.UTC(2026, 0, 10, 12) / 1000;
    const hours = (h: number) => conversation(`h${h}`, `${h}h`, now - h * 3600);
    const groups = group_by_age([hours(-1), hours(23), hours(25), hours(24 * 8), hours(2)], now * 1000);
    expect(groups.map((g) => [g.bucket, g.items.map((c) => c.title)])).toEqual([
      ["today", ["-1h", "23h", "2h"]],
      ["week", ["25h"]],
      ["earlier", ["192h"]],
    ]);
  });

  it.each([
    [{ key: "Enter", shiftKey: false }, true],
    [{ key: "Enter", shiftKey: true }, false],
    [{ key: "Enter", shiftKey: false, nativeEvent: { isComposing: true } }, false],
    [{ key: "Enter", shiftKey: false, keyCode: 229 }, false],
    [{ key: "a", shiftKey: false }, false],
  ])("is_send_key(%o) is %s", (press, sends) => {
    expect(is_send_key(press)).toBe(sends);
  });

  it.each([
    [0, 56, "hidden"],
    [Number.NaN, 56, "hidden"],
    [30, 56, "hidden"],
    [120, 120, "hidden"],
    [500, 200, "auto"],
  ])("fit_textarea_height with content %d gives %d px", (content, height, overflow) => {
    const area = document.createElement("textarea");
    Object.defineProperty(area, "scrollHeight", { value: content });
    fit_textarea_height(area);
    expect(area.style.height).toBe(`${height}px`);
    expect(area.style.overflowY).toBe(overflow);
  });
});
