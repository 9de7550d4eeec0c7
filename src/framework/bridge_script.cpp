/*
 * Builds the page-side bridge by wrapping kBody in a function whose parameters NAME, GLOBAL and
 * TOKEN are bound to JSON string literals of the handler name, global name and token. Because the
 * body runs inside that function, its early returns leave the page untouched: outside the top
 * frame, without the message handler, or when the global already exists. invoke posts a JSON
 * message carrying the token and settles on the reply's ok or err. callback keeps functions under
 * increasing ids, which native code reaches through the hidden __deliver and __deliverBatch.
 */
#include "framework/bridge_script.hpp"

#include "framework/ipc_wire.hpp"

namespace sorvel::fw {
namespace {

// Built-ins such as JSON.parse and postMessage are captured when the script runs at document
// start, so later reassignment of them by page scripts does not change the bridge. Every rejection
// is a string: null or undefined args become {}, and a message that cannot be stringified, such as
// a cyclic one, rejects before posting. A reply that has an ok key resolves with its value, even
// when that value is null.
constexpr std::string_view kBody = R"JS(
  'use strict';
  if (window.top !== window) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers[NAME];
  if (!handler || Object.prototype.hasOwnProperty.call(window, GLOBAL)) return;
  var post = handler.postMessage.bind(handler);
  var stringify = JSON.stringify, parse = JSON.parse;
  var hasOwn = Object.prototype.hasOwnProperty, isArray = Array.isArray;
  var freeze = Object.freeze, define = Object.defineProperty;
  var callbacks = new Map();
  var nextCallback = 1;

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e === 'object' && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function invoke(cmd, args) {
    var text;
    try {
      var m = Object.create(null);
      m.token = TOKEN;
      m.cmd = String(cmd);
      m.args = (args === undefined || args === null) ? {} : args;
      text = stringify(m);
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return post(text).then(function (reply) {
      var msg;
      try { msg = parse(reply); } catch (e) { throw 'invalid reply to ' + cmd + ': ' + errorText(e); }
      if (msg && hasOwn.call(msg, 'ok')) return msg.ok;
      throw (msg && typeof msg.err === 'string') ? msg.err : 'invalid reply to ' + cmd;
    }, function (e) {
      throw errorText(e);
    });
  }

  function callback(fn) {
    if (typeof fn !== 'function') throw new TypeError('callback expects a function');
    var id = nextCallback++;
    callbacks.set(id, fn);
    return id;
  }

  function uncallback(id) {
    callbacks.delete(id);
  }

  function deliver(id, msg) {
    var fn = callbacks.get(id);
    if (!fn) return;
    var value;
    try { value = typeof msg === 'string' ? parse(msg) : msg; } catch (e) { return; }
    try { fn(value); } catch (e) { console.error(e); }
  }

  // Many events in one call: [handler, record, handler, record, ...], each
  // record handed to its callback in order, as if delivered one by one.
  function deliverBatch(text) {
    var list;
    try { list = parse(text); } catch (e) { return; }
    if (!isArray(list)) return;
    for (var i = 0; i + 1 < list.length; i += 2) {
      var fn = callbacks.get(list[i]);
      if (!fn) continue;
      try { fn(list[i + 1]); } catch (e) { console.error(e); }
    }
  }

  var api = {};
  define(api, 'invoke', { value: invoke, enumerable: true });
  define(api, 'callback', { value: callback, enumerable: true });
  define(api, 'uncallback', { value: uncallback, enumerable: true });
  define(api, '__deliver', { value: deliver, enumerable: false });
  define(api, '__deliverBatch', { value: deliverBatch, enumerable: false });
  define(window, GLOBAL, { value: freeze(api), writable: false, configurable: false, enumerable: false });
)JS";

}  // namespace

std::string bridge_script(std::string_view token) {
    std::string s = "(function (NAME, GLOBAL, TOKEN) {";
    s += kBody;
    // Each value is inserted as the literal from json_string, so the token and the names are never
    // spliced into the script as raw text.
    s += "})(" + json_string(kMessageHandler) + ", " + json_string(kBridgeGlobal) + ", " + json_string(token) + ");\n";
    return s;
}

}  // namespace sorvel::fw
