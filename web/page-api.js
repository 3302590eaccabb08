(() => {
  if (window.top !== window || location.protocol !== "quillmore:") return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillmore;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const token = __QUILLMORE_TOKEN__;
  const listeners = new Map();
  const api = {
    invoke(command, args) {
      return post({ token, command: String(command), args: args === undefined ? {} : args }).then(
        (text) => JSON.parse(text),
        (error) => Promise.reject(error && typeof error.message === "string" ? error.message : String(error)));
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      const entry = (payload) => handler(payload);
      listeners.get(event).add(entry);
      return () => listeners.get(event).delete(entry);
    },
  };
  Object.defineProperty(api, "__dispatch", {
    value: (event, payload) => {
      for (const entry of [...(listeners.get(event) || [])]) {
        try { entry(payload); } catch (error) { console.error(error); }
      }
    },
  });
  Object.freeze(api);
  Object.defineProperty(window, "__QUILLMORE__", { value: api, writable: false, configurable: false });
})();
