import { render, screen, waitFor } from "@testing-library/react";
import { useEffect, useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { read_at_each_change } from "../test/page_changes";
import { ConfirmDialog } from "./ConfirmDialog";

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

describe("Modal", () => {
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
});
