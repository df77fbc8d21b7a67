import { useEffectEvent, useLayoutEffect, useRef, type ReactNode } from "react";
import { cycle_focus, focus_origin, give_focus_back, stop_giving_focus_back, takes_focus, tabbable } from "./dialog_focus";

const FOCUS_ORDER = ["input", "textarea", "button", '[href], select, [tabindex]:not([tabindex="-1"])'];

export function Modal({
  title,
  body,
  footer,
  onClose,
  titleId,
}: {
  title: ReactNode;
  body: ReactNode;
  footer?: ReactNode;
  onClose: () => void;
  titleId: string;
}) {
  const dialog = useRef<HTMLDivElement>(null);
  const close = useEffectEvent(() => onClose());

  // Both in the commit that shows the dialog, not after it: a key pressed as soon as it shows (Escape,
  // Tab, or Enter on what had the focus) reaches the dialog, not the view behind it.
  useLayoutEffect(() => {
    // Capture phase on the document, so these keys act on the dialog wherever the focus is and nothing else sees them.
    const on_key = (event: KeyboardEvent) => {
      // The window names the key of Shift+Tab "Unidentified" (GTK's left tab); its code is still Tab.
      const tab = (event.key === "Tab" || event.code === "Tab") && !event.ctrlKey && !event.altKey && !event.metaKey;
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        close();
      } else if (tab && dialog.current) {
        // Moved here rather than by the browser, whose next stop after the last control is the page behind.
        event.preventDefault();
        cycle_focus(dialog.current, event.shiftKey);
      }
    };
    document.addEventListener("keydown", on_key, true);
    return () => document.removeEventListener("keydown", on_key, true);
  }, []);

  useLayoutEffect(() => {
    const root = dialog.current;
    if (!root) return;
    stop_giving_focus_back();
    const origin = focus_origin(root);
    const first = () => tabbable(root)[0] ?? root;
    // Focus that reaches the page behind (a script, a shortcut) comes back into the dialog.
    const on_focus_in = (event: FocusEvent) => {
      if (!root.contains(event.target as Node)) first().focus();
    };
    // Focus dropped to the body (its control went away or was disabled) comes back too, unless the
    // window itself lost it.
    let open = true;
    const on_focus_out = (event: FocusEvent) => {
      if (event.relatedTarget) return;
      setTimeout(() => {
        const active = document.activeElement;
        if (open && document.hasFocus() && (!active || active === document.body)) first().focus();
      });
    };
    document.addEventListener("focusin", on_focus_in);
    root.addEventListener("focusout", on_focus_out);
    focus_first: for (const selector of FOCUS_ORDER) {
      for (const target of root.querySelectorAll(selector)) {
        if (takes_focus(target)) {
          target.focus();
          break focus_first;
        }
      }
    }
    return () => {
      open = false;
      document.removeEventListener("focusin", on_focus_in);
      root.removeEventListener("focusout", on_focus_out);
      give_focus_back(origin);
    };
  }, []);

  return (
    // A press on the backdrop leaves the focus where it is, inside the dialog.
    <div className="modal-backdrop" onMouseDown={(event) => event.target === event.currentTarget && event.preventDefault()}>
      <div
        className="modal"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        ref={dialog}
        // The page's own shortcuts (a new chat, the search) must not act behind the dialog.
        onKeyDown={(event) => event.stopPropagation()}
      >
        <h2 className="modal__title" id={titleId}>
          {title}
        </h2>
        <div className="modal__body">{body}</div>
        {footer && <div className="modal__footer">{footer}</div>}
      </div>
    </div>
  );
}
