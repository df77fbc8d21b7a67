/**
 * What `read` gives after each change of the page's elements, taken before any later task runs: a
 * reading shows the page as a person could first see it, before the effects that React runs after
 * the render, and so as a key pressed at that moment would find it.
 */
export function read_at_each_change<T>(read: () => T): { readings: T[]; stop: () => void } {
  const readings: T[] = [];
  const observer = new MutationObserver(() => readings.push(read()));
  observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  return { readings, stop: () => observer.disconnect() };
}
