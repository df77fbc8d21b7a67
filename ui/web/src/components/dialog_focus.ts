/**
 * The keyboard focus around a dialog: the controls Tab reaches inside it and, once it closes, the way
 * back to what opened it, or to the control nearest to where that stood when it is gone.
 */

const CONTROLS = 'a[href], button, input, select, textarea, summary, [tabindex], [contenteditable="true"]';

/** Whether `element` is drawn: neither it nor a box above it is hidden. */
function shown(element: HTMLElement): boolean {
  if (getComputedStyle(element).visibility === "hidden") return false;
  for (let box: HTMLElement | null = element; box; box = box.parentElement)
    if (box.hidden || getComputedStyle(box).display === "none") return false;
  return true;
}

/** Whether Tab may stop at `element`: in the page, enabled, shown and not taken out of the order. */
export function takes_focus(element: Element | null): element is HTMLElement {
  return (
    element instanceof HTMLElement &&
    element.isConnected &&
    element.matches(CONTROLS) &&
    element.tabIndex >= 0 &&
    !element.matches(":disabled") &&
    !element.closest("[inert]") &&
    shown(element)
  );
}

/** The controls inside `root` that Tab stops at, in the page's order. */
export function tabbable(root: Element): HTMLElement[] {
  return [...root.querySelectorAll(CONTROLS)].filter(takes_focus);
}

/** Moves the focus to the next control inside `root` (the previous one when `backwards`), wrapping at both ends. */
export function cycle_focus(root: HTMLElement, backwards: boolean) {
  const controls = tabbable(root);
  if (controls.length === 0) {
    root.focus();
    return;
  }
  const at = controls.indexOf(document.activeElement as HTMLElement);
  const step = backwards ? -1 : 1;
  // From outside the controls (the dialog itself), Tab starts at the first and Shift+Tab at the last.
  const next = at === -1 ? (backwards ? controls.length - 1 : 0) : (at + step + controls.length) % controls.length;
  controls[next].focus();
}

/** Where the focus was when a dialog opened, kept to give it back. */
export interface FocusOrigin {
  opener: HTMLElement | null;
  /** The boxes that held the opener, nearest first: they may outlive it. */
  boxes: Element[];
  /** The page's controls after and before the opener (nearest first), outside the dialog. */
  after: HTMLElement[];
  before: HTMLElement[];
}

// What had the focus last. A dialog that a command's answer opens may find the focus fallen to the body,
// as the button that asked was disabled while the command ran: that button is still its opener.
let last_focused: HTMLElement | null = null;
document.addEventListener("focusin", (event) => {
  if (event.target instanceof HTMLElement) last_focused = event.target;
});

/** Notes what has the focus before `dialog` takes it. */
export function focus_origin(dialog: Element): FocusOrigin {
  const active = document.activeElement;
  const had = active instanceof HTMLElement && active !== document.body ? active : last_focused;
  const opener = had && had.isConnected && !dialog.contains(had) ? had : null;
  if (!opener) return { opener, boxes: [], after: [], before: [] };
  const boxes: Element[] = [];
  for (let box = opener.parentElement; box; box = box.parentElement) boxes.push(box);
  const controls = [...document.querySelectorAll<HTMLElement>(CONTROLS)].filter(
    (control) => control !== opener && !dialog.contains(control),
  );
  const split = controls.findIndex((control) => opener.compareDocumentPosition(control) & Node.DOCUMENT_POSITION_FOLLOWING);
  const cut = split === -1 ? controls.length : split;
  return { opener, boxes, after: controls.slice(cut), before: controls.slice(0, cut).reverse() };
}

/**
 * The opener, or, once it is gone or cannot take the focus, the nearest control in the nearest box that
 * held it and is still there: one that stood after it, else before it, else the box's first.
 */
function return_point({ opener, boxes, after, before }: FocusOrigin): HTMLElement | null {
  if (takes_focus(opener)) return opener;
  for (const box of boxes) {
    if (!box.isConnected) continue;
    const near = (control: HTMLElement) => box.contains(control) && takes_focus(control);
    const found = after.find(near) ?? before.find(near) ?? tabbable(box)[0];
    if (found) return found;
  }
  return null;
}

let stop_watching: (() => void) | null = null;

/**
 * Gives the focus back once a dialog closes, and keeps it from being lost while what the dialog started
 * changes the page: a confirm often removes or disables its opener only when its command answers. Each
 * time the focus falls to the page's body, it goes to the return point; this ends when the user acts
 * (a key or a press) or the focus is elsewhere.
 */
export function give_focus_back(origin: FocusOrigin) {
  stop_watching?.();
  if (!origin.opener) return;
  let placed: HTMLElement | null = null;
  // False once there is nothing more to do: the focus is elsewhere, or nothing near the opener is left.
  const place = () => {
    const active = document.activeElement;
    const lost = !active || active === document.body;
    if (!lost) return active === placed;
    placed = return_point(origin);
    placed?.focus();
    return placed !== null;
  };
  // At once, so that the focus does not fall to the body with the dialog.
  placed = return_point(origin);
  placed?.focus();
  const watch = new MutationObserver(() => {
    if (!place()) stop();
  });
  const stop = () => {
    watch.disconnect();
    document.removeEventListener("keydown", stop, true);
    document.removeEventListener("pointerdown", stop, true);
    if (stop_watching === stop) stop_watching = null;
  };
  watch.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["disabled", "hidden"] });
  document.addEventListener("keydown", stop, true);
  document.addEventListener("pointerdown", stop, true);
  stop_watching = stop;
}

/** Ends the watch of the last dialog that closed: a new one takes the focus. */
export function stop_giving_focus_back() {
  stop_watching?.();
}
