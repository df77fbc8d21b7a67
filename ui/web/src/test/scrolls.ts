import { afterEach, beforeEach } from "vitest";

/**
 * What each test of the enclosing block brought into view, in order: jsdom has no scrolling, so
 * `scrollIntoView` records the element instead.
 */
export function record_scrolls(): Element[] {
  const scrolled: Element[] = [];
  beforeEach(() => {
    scrolled.length = 0;
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this);
    };
  });
  afterEach(() => {
    delete (Element.prototype as Partial<Element>).scrollIntoView;
  });
  return scrolled;
}
