/*
 * Supplies the two scripts injected into pages and builds the JSON text of each event batch. The
 * first script defines invoke, which posts a JSON message to the message handler and unwraps the
 * host's {ok, value or error} answer, and listen, which registers a handler under a numbered id
 * with the host. The host's batches come back through __deliver, which looks handlers up by those
 * ids. The second script wraps invoke under named host commands and installs nothing unless the
 * first has already run.
 */
#include "client/desktop/src/platform/webview/internal/scripts.h"

#include "client/common/jsonstring/jsonstring.h"

namespace desktop::platform::webview::internal {

// The early return on an existing __KIVO__ keeps a second injection from replacing the handler
// map. Bytes are turned into a string in 0x8000-byte slices, which bounds each
// String.fromCharCode.apply argument list. listen stores the handler before asking the host and
// deletes it again if the host rejects; on success it resolves to an unlisten function.
std::string_view host_api_script() {
  return R"JS((() => {
  'use strict';
  if (window.__KIVO__) return;
  const post = (text) => window.webkit.messageHandlers.kivo.postMessage(text);
  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  const base64 = (v) => {
    const b = v instanceof ArrayBuffer ? new Uint8Array(v) : new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
    let s = '';
    for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode.apply(null, b.subarray(i, i + 0x8000));
    return btoa(s);
  };
  const invoke = (cmd, args = {}) => {
    let text;
    try {
      text = JSON.stringify(isBytes(args) ? { cmd, bytes: base64(args) } : { cmd, args });
    } catch (err) {
      return Promise.reject(String(err));
    }
    return post(text).then((answer) => {
      const a = JSON.parse(answer);
      if (a.ok) return a.value;
      throw a.error;
    });
  };
  const handlers = new Map();
  let nextId = 1;
  const listen = (event, handler) => {
    const id = nextId++;
    handlers.set(id, handler);
    return invoke('host:event|listen', { event, id }).then(
      () => () => {
        handlers.delete(id);
        return invoke('host:event|unlisten', { event, id });
      },
      (err) => {
        handlers.delete(id);
        throw err;
      });
  };
  const __deliver = (batch) => {
    let deliveries;
    try {
      deliveries = JSON.parse(batch);
    } catch (err) {
      console.error(err);
      return;
    }
    for (const [id, event, text] of deliveries) {
      const handler = handlers.get(id);
      if (!handler) continue;
      try {
        handler({ event, id, payload: JSON.parse(text) });
      } catch (err) {
        console.error(err);
      }
    }
  };
  Object.defineProperty(window, '__KIVO__', { value: Object.freeze({ invoke, listen, __deliver }) });
})();
)JS";
}

// Each method maps to a "host:" command name that find_host_operation knows; execute and
// executeSidecar differ only in the sidecar flag.
std::string_view global_scripts() {
  return R"JS((() => {
  'use strict';
  if (window.__KIVO_HOST__ || !window.__KIVO__) return;
  const invoke = window.__KIVO__.invoke;
  const app = Object.freeze({
    getName: () => invoke('host:app|name'),
    getVersion: () => invoke('host:app|version'),
    getIdentifier: () => invoke('host:app|identifier'),
  });
  const event = Object.freeze({
    listen: window.__KIVO__.listen,
    emit: (name, payload = null) => invoke('host:event|emit', { event: name, payload }),
    emitTo: (target, name, payload = null) => invoke('host:event|emit_to', { target, event: name, payload }),
  });
  const opener = Object.freeze({ openUrl: (url) => invoke('host:opener|open_url', { url }) });
  const shell = Object.freeze({
    execute: (program) => invoke('host:shell|execute', { program, sidecar: false }),
    executeSidecar: (program) => invoke('host:shell|execute', { program, sidecar: true }),
  });
  Object.defineProperty(window, '__KIVO_HOST__', { value: Object.freeze({ app, event, opener, shell }) });
})();
)JS";
}

std::string delivery_batch(std::span<const Delivery> deliveries) {
  // A reserve only, so a low guess costs a reallocation and nothing more. It is 2 for the outer
  // brackets, plus for each delivery the event, the payload with an eighth added for escapes, and
  // 32 for the id, quotes and commas: a 12-byte event with an 80-byte payload reserves 12 + 90 +
  // 32 = 134.
  std::size_t size = 2;
  for (const Delivery& d : deliveries) size += d.event.size() + d.payload_json.size() * 9 / 8 + 32;
  std::string batch;
  batch.reserve(size);
  batch.push_back('[');
  for (const Delivery& d : deliveries) {
    // Comparing addresses puts a comma before every element except the first.
    if (&d != deliveries.data()) batch.push_back(',');
    batch.push_back('[');
    batch.append(std::to_string(d.handler_id));
    batch.push_back(',');
    kivo::jsonstring::Append(&batch, d.event);
    batch.push_back(',');
    // The payload goes in as a quoted JSON string, not as raw JSON, so __deliver parses each
    // payload on its own and text that is not JSON fails only that one delivery.
    kivo::jsonstring::Append(&batch, d.payload_json);
    batch.push_back(']');
  }
  batch.push_back(']');
  return batch;
}

}  // namespace desktop::platform::webview::internal
