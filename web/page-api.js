(() => {
  if (window.top !== window || location.protocol !== "quillmore:") return;
  // Taken before any page script runs: nothing a page (or a frame of our own origin) defines later
  // stands in for them, or sees the token on its way.
  const send = window.fetch.bind(window);
  const readText = Response.prototype.text;
  const apply = Reflect.apply;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const token = __QUILLMORE_TOKEN__;
  // Commands are POSTs to our own scheme, answered with the result's JSON or the error's text.
  const INVOKE = "quillmore://localhost/__invoke";
  const listeners = new Map();
  const api = {
    async invoke(command, args) {
      let response;
      let text;
      try {
        const body = stringify({ command: String(command), args: args === undefined ? {} : args });
        response = await send(INVOKE, {
          method: "POST",
          headers: { "content-type": "application/json", "x-quillmore-token": token },
          body,
          cache: "no-store",
        });
        text = await apply(readText, response, []);
      } catch (error) {
        throw error && typeof error.message === "string" ? error.message : String(error);
      }
      if (response.status !== 200) throw text;
      return parse(text);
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
