#include "bridge_script.h"

namespace quelvarn::platform {

// Replies arrive as {"ok":…,"value"|"error":…} text. Listener handlers live here; the native side
// only counts subscriptions so it can skip events nobody listens to.
std::string_view const kBridgeScript = R"js((() => {
  "use strict";
  if (window.__QUELVARN_BRIDGE__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.quelvarn;
  if (!channel) return;
  let nextId = 1;
  const listeners = new Map();
  const invoke = (command, args) =>
    new Promise((resolve) => {
      const message = { id: nextId++, command: String(command), args: args === undefined ? {} : args };
      resolve(channel.postMessage(message));
    }).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  const listen = async (event, handler) => {
    if (typeof handler !== "function") throw "listen needs a handler function";
    const id = await invoke("shell:event.listen", { event: String(event) });
    listeners.set(id, { event: String(event), handler });
    return () => {
      const entry = listeners.get(id);
      if (!entry) return;
      listeners.delete(id);
      invoke("shell:event.unlisten", { event: entry.event, id }).catch(() => undefined);
    };
  };
  const emit = (event, payload) => {
    for (const entry of Array.from(listeners.values())) {
      if (entry.event !== event) continue;
      try {
        entry.handler({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  };
  const bridge = Object.freeze({ invoke, listen, __emit: emit });
  Object.defineProperty(window, "__QUELVARN_BRIDGE__", { value: bridge, writable: false, configurable: false });
})();
)js";

} // namespace quelvarn::platform
