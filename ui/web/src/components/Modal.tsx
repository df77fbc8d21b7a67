import { useEffectEvent, useLayoutEffect, useRef, type ReactNode } from "react";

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
  // or Enter on what had the focus) reaches the dialog, not the view behind it.
  useLayoutEffect(() => {
    // Capture phase on the document, so Escape closes the dialog wherever the focus is and nothing else sees it.
    const on_key = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopPropagation();
      close();
    };
    document.addEventListener("keydown", on_key, true);
    return () => document.removeEventListener("keydown", on_key, true);
  }, []);

  useLayoutEffect(() => {
    const root = dialog.current;
    if (!root) return;
    for (const selector of FOCUS_ORDER) {
      const target = root.querySelector<HTMLElement>(selector);
      if (target) {
        target.focus();
        return;
      }
    }
  }, []);

  return (
    <div className="modal-backdrop">
      <div className="modal" role="dialog" aria-modal="true" aria-labelledby={titleId} ref={dialog}>
        <h2 className="modal__title" id={titleId}>
          {title}
        </h2>
        <div className="modal__body">{body}</div>
        {footer && <div className="modal__footer">{footer}</div>}
      </div>
    </div>
  );
}
