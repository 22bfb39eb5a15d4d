// Web-process extension: where the frame of a page script is known, and so where the page
// bridge's trust rule is enforced on WebKitGTK.
//
// The UI process of WebKitGTK sees script messages without the frame that posted them, so no
// script message handler is registered there. Instead, for the main frame only, this extension
// defines window.webkit.messageHandlers.pv.postMessage(body) in the page's world; a call sends the
// user message "pv" to the UI process with the parameters (b is_main_frame, s origin,
// s body_json), which the UI process checks again against the app origin. Subframes get no bridge
// at all, and lose getUserMedia, alert and confirm (an alert there completes at once, a confirm
// answers false), so the microphone and dialogs answer the main frame only.
//
// The origin is the security origin of the document the frame shows, read in a script world of
// this extension's own (the page cannot redefine what that world sees). The frame's URI is not
// used: it changes as soon as a navigation starts, and keeps a refused navigation's address
// while the app's page stays on screen.
#include <webkit2/webkit-web-extension.h>

#include <initializer_list>
#include <string>

namespace {

// Neither writable, enumerable nor configurable: the page cannot swap the bridge out.
constexpr auto kFixed = static_cast<JSCValuePropertyFlags>(0);

WebKitScriptWorld* trustWorld() {
  static WebKitScriptWorld* world = webkit_script_world_new_with_name("postvine-trust");
  return world;
}

// The serialised security origin of the frame's document ("null" for an opaque one).
std::string documentOrigin(WebKitFrame* frame) {
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, trustWorld());
  std::string origin;
  if (JSCValue* v = jsc_context_evaluate(ctx, "self.origin", -1)) {
    if (jsc_value_is_string(v)) {
      char* s = jsc_value_to_string(v);
      origin = s ? s : "";
      g_free(s);
    }
    g_object_unref(v);
  }
  g_object_unref(ctx);
  return origin;
}

void postFromMainFrame(JSCValue* body, gpointer data) {
  auto* frame = WEBKIT_FRAME(data);
  auto* page = WEBKIT_WEB_PAGE(g_object_get_data(G_OBJECT(frame), "pv-page"));
  if (!page || !webkit_frame_is_main_frame(frame)) return;
  char* json = jsc_value_to_json(body, 0);
  if (!json) return;  // undefined, functions, cycles: nothing the bridge could read
  GVariant* params = g_variant_new("(bss)", TRUE, documentOrigin(frame).c_str(), json);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("pv", params), nullptr, nullptr, nullptr);
  g_free(json);
}

const char* kSubframeScript = R"JS((function () {
  try { if (window.MediaDevices) delete MediaDevices.prototype.getUserMedia; } catch (e) {}
  try { Object.defineProperty(Navigator.prototype, 'mediaDevices', { get: function () { return undefined; }, configurable: false }); } catch (e) {}
  try { delete Navigator.prototype.webkitGetUserMedia; } catch (e) {}
  window.alert = function () {};
  window.confirm = function () { return false; };
})();)JS";

void windowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  if (webkit_frame_is_main_frame(frame)) {
    g_object_set_data(G_OBJECT(frame), "pv-page", page);
    JSCValue* post = jsc_value_new_function(ctx, "postMessage", G_CALLBACK(postFromMainFrame), frame, nullptr,
                                            G_TYPE_NONE, 1, JSC_TYPE_VALUE);
    JSCValue* pv = jsc_value_new_object(ctx, nullptr, nullptr);
    jsc_value_object_define_property_data(pv, "postMessage", kFixed, post);
    JSCValue* handlers = jsc_value_new_object(ctx, nullptr, nullptr);
    jsc_value_object_define_property_data(handlers, "pv", kFixed, pv);
    JSCValue* webkit = jsc_value_new_object(ctx, nullptr, nullptr);
    jsc_value_object_define_property_data(webkit, "messageHandlers", kFixed, handlers);
    JSCValue* global = jsc_context_get_global_object(ctx);
    jsc_value_object_define_property_data(global, "webkit", kFixed, webkit);
    for (JSCValue* v : {post, pv, handlers, webkit, global}) g_object_unref(v);
  } else {
    JSCValue* r = jsc_context_evaluate(ctx, kSubframeScript, -1);
    if (r) g_object_unref(r);
  }
  g_object_unref(ctx);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(windowObjectCleared),
                   nullptr);
}
