import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useEffect, useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { read_at_each_change } from "../test/page_changes";
import { ConfirmDialog } from "./ConfirmDialog";
import { PromptDialog } from "./PromptDialog";

/** A button, and a dialog that opens once `when` resolves, as one does when a command answers. */
function Later({ when, onCancel }: { when: Promise<void>; onCancel: () => void }) {
  const [open, setOpen] = useState(false);
  useEffect(() => {
    void when.then(() => setOpen(true));
  }, [when]);
  return (
    <>
      <button type="button">Load</button>
      {open && (
        <ConfirmDialog title="Switch?" body="The model stops." confirmLabel="Switch" cancelLabel="Cancel" onConfirm={vi.fn()} onCancel={onCancel} />
      )}
    </>
  );
}

type Kind = "confirm" | "prompt";

/**
 * A list whose rows each open a dialog; confirming removes the row once `removal` resolves, as a
 * view does when its command answers after the dialog closed.
 */
function Rows({ kind, start = "x", removal = Promise.resolve() }: { kind: Kind; start?: string; removal?: Promise<void> }) {
  const [rows, setRows] = useState(["a", "b", "c"]);
  const [open, setOpen] = useState<string | null>(null);
  const confirm = () => {
    const row = open;
    setOpen(null);
    void removal.then(() => setRows((list) => list.filter((r) => r !== row)));
  };
  return (
    <>
      <button type="button">Behind</button>
      <div data-testid="box">
        <ul>
          {rows.map((row) => (
            <li key={row}>
              <button type="button" onClick={() => setOpen(row)}>
                {`Open ${row}`}
              </button>
            </li>
          ))}
        </ul>
        <button type="button">New</button>
      </div>
      {open && kind === "confirm" && (
        <ConfirmDialog title={open} body="Sure?" confirmLabel="Delete" cancelLabel="Cancel" onConfirm={confirm} onCancel={() => setOpen(null)} />
      )}
      {open && kind === "prompt" && (
        <PromptDialog
          title={open}
          label="Name"
          initialValue={start}
          submitLabel="Save"
          cancelLabel="Cancel"
          maxLength={20}
          onSubmit={confirm}
          onCancel={() => setOpen(null)}
        />
      )}
    </>
  );
}

const focused = () => {
  const active = document.activeElement;
  return active instanceof HTMLInputElement ? `input ${active.value}` : (active?.textContent ?? null);
};

function press(key: string, options: { shiftKey?: boolean; ctrlKey?: boolean } = {}) {
  fireEvent.keyDown(document.activeElement ?? document.body, { key, ...options });
}

// Shift+Tab as the window sends it: its key unnamed, its code Tab.
const shift_tab = () => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Unidentified", code: "Tab", shiftKey: true });

/** Opens row `row`'s dialog with a click that focuses its button, as the window does. */
function open_row(row: string) {
  const opener = screen.getByRole("button", { name: `Open ${row}` });
  opener.focus();
  fireEvent.click(opener);
  return opener;
}

describe("Modal", () => {
  afterEach(cleanup);

  it("has the focus and hears Escape as soon as it shows", async () => {
    const cancelled = vi.fn();
    let answer: () => void = () => undefined;
    render(<Later when={new Promise<void>((resolve) => (answer = resolve))} onCancel={cancelled} />);
    screen.getByRole("button", { name: "Load" }).focus();
    // At the first sight of the dialog: where the focus is, and Escape pressed there.
    const seen = read_at_each_change(() => {
      if (!document.querySelector("[role=dialog]")) return null;
      const focus = document.activeElement?.textContent ?? null;
      document.activeElement?.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      return focus;
    });
    answer();
    // Rendered as in the window, outside act.
    await waitFor(() => expect(seen.readings.some((focus) => focus !== null)).toBe(true));
    seen.stop();
    expect(seen.readings.find((focus) => focus !== null)).toBe("Cancel");
    expect(cancelled).toHaveBeenCalled();
  });

  // Each press, from the control the dialog focuses first; a disabled control is passed over.
  it.each([
    { kind: "confirm" as const, start: "x", tab: ["Delete", "Cancel", "Delete", "Cancel"], back: ["Delete", "Cancel", "Delete"] },
    { kind: "prompt" as const, start: "x", tab: ["Cancel", "Save", "input x", "Cancel"], back: ["Save", "Cancel", "input x", "Save"] },
    { kind: "prompt" as const, start: " ", tab: ["Cancel", "input  ", "Cancel"], back: ["Cancel", "input  ", "Cancel"] },
  ])("keeps Tab and Shift+Tab inside the $kind dialog (start $start)", ({ kind, start, tab, back }) => {
    render(<Rows kind={kind} start={start} />);
    open_row("b");
    const first = focused();
    for (const [backwards, expected] of [
      [false, tab],
      [true, back],
    ] as const) {
      const seen = expected.map(() => {
        if (backwards) shift_tab();
        else press("Tab");
        return focused();
      });
      expect(seen).toEqual(expected);
      // Back to where this round started, for the other direction.
      press("Escape");
      open_row("b");
      expect(focused()).toBe(first);
    }
  });

  it("brings focus that reaches the page behind back inside, and a press on the backdrop keeps it", () => {
    render(<Rows kind="confirm" />);
    open_row("a");
    screen.getByRole("button", { name: "Behind" }).focus();
    expect(focused()).toBe("Cancel");
    const backdrop = document.querySelector(".modal-backdrop")!;
    expect(fireEvent.mouseDown(backdrop)).toBe(false);
    // The page's own shortcuts do not hear keys pressed in the dialog.
    const heard = vi.fn();
    document.addEventListener("keydown", heard);
    press("n", { ctrlKey: true });
    document.removeEventListener("keydown", heard);
    expect(heard).not.toHaveBeenCalled();
  });

  it.each([
    { how: "Escape", close: () => press("Escape") },
    { how: "Cancel", close: () => fireEvent.click(screen.getByRole("button", { name: "Cancel" })) },
  ])("gives the focus back to its opener when closed by $how", ({ close }) => {
    render(<Rows kind="prompt" />);
    const opener = open_row("b");
    close();
    expect(document.querySelector("[role=dialog]")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("gives the focus back to the button whose command's answer opened it, though the focus fell from it", async () => {
    function Asking() {
      const [busy, setBusy] = useState(false);
      const [open, setOpen] = useState(false);
      const ask = () => {
        setBusy(true);
        void Promise.resolve().then(() => {
          setOpen(true);
          setBusy(false);
        });
      };
      return (
        <>
          <button type="button">Other</button>
          <button type="button" disabled={busy} onClick={ask}>
            Load
          </button>
          {open && <ConfirmDialog title="Switch?" body="Sure?" confirmLabel="Switch" cancelLabel="Cancel" onConfirm={vi.fn()} onCancel={() => setOpen(false)} />}
        </>
      );
    }
    render(<Asking />);
    const load = screen.getByRole("button", { name: "Load" });
    load.focus();
    // The window drops the focus of a control that is disabled (which jsdom keeps): here it falls first.
    load.blur();
    fireEvent.click(load);
    await screen.findByRole("dialog");
    press("Escape");
    expect(document.activeElement).toBe(load);
  });

  // The row goes once its command answers, after the dialog closed and gave the focus back to it.
  it.each([
    { row: "b", kind: "confirm" as const, then: "Open c" },
    { row: "c", kind: "prompt" as const, then: "Open b" },
  ])("moves the focus on to $then when row $row that opened it goes away", async ({ row, kind, then }) => {
    let answer: () => void = () => undefined;
    render(<Rows kind={kind} removal={new Promise<void>((resolve) => (answer = resolve))} />);
    const opener = open_row(row);
    fireEvent.click(screen.getByRole("button", { name: kind === "confirm" ? "Delete" : "Save" }));
    expect(document.activeElement).toBe(opener);
    await act(async () => answer());
    expect(screen.queryByRole("button", { name: `Open ${row}` })).toBeNull();
    await waitFor(() => expect(focused()).toBe(then));
  });
});
