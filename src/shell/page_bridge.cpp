/*
 * Builds the JavaScript that gives a page its bridge object and the short scripts that bring it
 * events. A command leaves the page as JSON text through the message handler, and the envelope
 * that comes back resolves or rejects the promise. Callbacks are kept by event name, and each name
 * is announced to the shell once, not before the document is parsed; an empty list then still
 * reports the page as ready. Emitting walks a copy of the callbacks, so one may unlisten during
 * the call, and catches each error so the remaining callbacks still run.
 */
#include "shell/page_bridge.h"

#include <nlohmann/json.hpp>

namespace shell {

namespace {

// Every answer is an envelope { ok, value } so a rejection carries the bare error text.
constexpr const char* kBridgeSource = R"JS(
(() => {
  if (window.tolvaneShell) return;
  const handler = window.webkit.messageHandlers.tolvane;
  const call = (cmd, args) =>
    handler.postMessage(JSON.stringify({ cmd, args: args === undefined || args === null ? {} : args })).then(
      (text) => {
        const answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw answer.value;
      },
      (error) => { throw String(error && error.message !== undefined ? error.message : error); });

  // The shell holds a page's events until its scripts have run, and the program shows a window
  // only once its page listens: the events listened to go out when the document is parsed (every
  // script of the page has run then), and each one first listened to later goes out then.
  const listeners = new Map();
  const announced = new Set();
  let parsed = document.readyState !== 'loading';
  const announce = (events) => {
    const fresh = events.filter((event) => !announced.has(event));
    fresh.forEach((event) => announced.add(event));
    if (fresh.length > 0 || events.length === 0) call('shell:listening', { events: fresh }).catch(() => {});
  };
  if (!parsed) {
    document.addEventListener('DOMContentLoaded', () => {
      parsed = true;
      announce([...listeners.keys()]);
    }, { once: true });
  }
  const listen = (event, cb) => {
    event = String(event);
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = (e) => cb(e);
    set.add(entry);
    if (parsed) announce([event]);
    return () => { set.delete(entry); };
  };
  const emit = (event, payload) => {
    for (const cb of [...(listeners.get(event) || [])]) {
      try { cb({ event, payload }); } catch (e) { console.error(e); }
    }
  };

  const win = Object.freeze({
    label: LABEL,
    innerSize: () => call('shell:inner_size'),
    outerPosition: () => call('shell:outer_position'),
    scaleFactor: () => call('shell:scale_factor'),
    setSize: (size) => call('shell:set_size', { width: size.width, height: size.height }),
    setPosition: (pos) => call('shell:set_position', { x: pos.x, y: pos.y }),
    onResized: (cb) => listen('shell:resized', (e) => cb(e.payload)),
    onResizeStarted: (cb) => listen('shell:resize-started', () => cb()),
    close: () => call('shell:close'),
    startDragging: () => call('shell:start_dragging'),
    setBackground: (color) => call('shell:set_background', { color }),
    currentMonitor: () => call('shell:current_monitor'),
  });
  Object.defineProperty(window, 'tolvaneShell', {
    value: Object.freeze({
      invoke: (cmd, args) => call(String(cmd), args),
      listen,
      monitorFromPoint: (x, y) => call('shell:monitor_from_point', { x, y }),
      window: win,
      __emit: emit,
    }),
  });
})();
)JS";

std::string json_text(const nlohmann::json& value) {
  // Invalid UTF-8 becomes the replacement character, where the default error handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string page_bridge_script(const std::string& label) {
  std::string script = kBridgeSource;
  // Replaces the first upper-case LABEL in the source, so that word must not appear earlier in it,
  // even in a script comment. The JSON text brings its own quotes and escapes: main becomes
  // "main".
  script.replace(script.find("LABEL"), 5, json_text(label));
  return script;
}

std::string event_script(const std::string& event, const std::string& payload_json) {
  // The guard makes the script do nothing in a page without the bridge. The payload is inserted as
  // it stands, so it must already be serialized JSON.
  return "window.tolvaneShell && window.tolvaneShell.__emit(" + json_text(event) + "," + payload_json + ");";
}

}  // namespace shell
