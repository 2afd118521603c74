// Web-process side of the page bridge. It gives every frame
// window.webkit.messageHandlers.biometric.postMessage(body), which hands the body as JSON
// text, together with the frame's real security origin, to the host's web view. The origin
// is read in an isolated script world that page scripts cannot reach, so a page cannot
// claim to be another; a function kept from a frame that has since navigated is refused.
// The other way, it runs the scripts the host sends in the page's main frame.
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace {

constexpr const char* kMessageName = "biometric";
constexpr const char* kOriginWorld = "tarsel-origin";
// From the host: a script to run in the main frame (parameters: the script as a string).
constexpr const char* kRunScriptName = "run-script";
constexpr const char* kMainFrameKey = "tarsel-main-frame";
// Far beyond any real request; larger bodies are dropped, not forwarded.
constexpr std::size_t kMaxBodyBytes = 1 << 20;

struct BridgeState {
  WebKitWebExtension* extension = nullptr;
  WebKitScriptWorld* originWorld = nullptr;  // owned
  // Each frame's current document: bumped whenever the frame's window is cleared.
  std::unordered_map<std::uint64_t, std::uint64_t> generations;
  ~BridgeState() {
    if (originWorld != nullptr) g_object_unref(originWorld);
  }
};

struct Binding {
  BridgeState* state;
  std::uint64_t pageId;
  std::uint64_t frameId;
  std::uint64_t generation;
  GWeakRef frame;
};

void freeBinding(gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  g_weak_ref_clear(&binding->frame);
  std::unique_ptr<Binding> owned(binding);
}

struct GObjectDeleter {
  void operator()(gpointer p) const noexcept {
    if (p != nullptr) g_object_unref(p);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, GObjectDeleter>;

std::string originOf(BridgeState& state, WebKitFrame* frame) {
  Ref<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, state.originWorld));
  if (!context) return {};
  Ref<JSCValue> origin(jsc_context_evaluate(context.get(), "self.origin", -1));
  if (!origin || !jsc_value_is_string(origin.get())) return {};
  gchar* text = jsc_value_to_string(origin.get());
  std::string result = text != nullptr ? text : "";
  g_free(text);
  return result;
}

// True while the frame still shows the document this function was given to.
bool stillCurrent(const Binding& binding) {
  const auto current = binding.state->generations.find(binding.frameId);
  return current != binding.state->generations.end() && current->second == binding.generation;
}

void postMessage(JSCValue* body, gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  BridgeState& state = *binding->state;
  if (!stillCurrent(*binding)) return;
  Ref<WebKitFrame> frame(static_cast<WebKitFrame*>(g_weak_ref_get(&binding->frame)));
  if (!frame) return;
  WebKitWebPage* page = webkit_web_extension_get_page(state.extension, binding->pageId);
  if (page == nullptr || body == nullptr) return;

  gchar* json = jsc_value_to_json(body, 0);
  if (json == nullptr) {
    // Not serialisable (a cycle, a function): clear the pending exception and drop it.
    if (JSCContext* context = jsc_value_get_context(body)) jsc_context_clear_exception(context);
    return;
  }
  const std::string text = json;
  g_free(json);
  if (text.size() > kMaxBodyBytes || !g_utf8_validate(text.c_str(), static_cast<gssize>(text.size()), nullptr)) return;

  // Serialising ran the page's own code (toJSON, getters), which may have replaced the
  // frame's document: the origin read now must still be that of the caller's document.
  if (!stillCurrent(*binding)) return;
  const std::string origin = originOf(state, frame.get());
  GVariant* params = g_variant_new("(ss)", text.c_str(), origin.c_str());
  WebKitUserMessage* message = webkit_user_message_new(kMessageName, params);
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
}

// Where the host's scripts run; weak, so a page never keeps a frame alive.
void rememberMainFrame(WebKitWebPage* page, WebKitFrame* frame) {
  auto* ref = static_cast<GWeakRef*>(g_object_get_data(G_OBJECT(page), kMainFrameKey));
  if (ref == nullptr) {
    ref = g_new0(GWeakRef, 1);
    g_weak_ref_init(ref, nullptr);
    g_object_set_data_full(G_OBJECT(page), kMainFrameKey, ref, [](gpointer p) {
      g_weak_ref_clear(static_cast<GWeakRef*>(p));
      g_free(p);
    });
  }
  g_weak_ref_set(ref, frame);
}

JSCValue* ensureObject(JSCContext* context, JSCValue* holder, const char* name) {
  JSCValue* existing = jsc_value_object_get_property(holder, name);
  if (existing != nullptr && jsc_value_is_object(existing)) return existing;
  if (existing != nullptr) g_object_unref(existing);
  JSCValue* created = jsc_value_new_object(context, nullptr, nullptr);
  jsc_value_object_define_property_data(holder, name, JSC_VALUE_PROPERTY_ENUMERABLE, created);
  return created;
}

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer data) {
  auto* state = static_cast<BridgeState*>(data);
  const std::uint64_t frameId = webkit_frame_get_id(frame);
  const std::uint64_t generation = ++state->generations[frameId];
  if (webkit_frame_is_main_frame(frame)) rememberMainFrame(page, frame);

  Ref<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, world));
  if (!context) return;
  Ref<JSCValue> global(jsc_context_get_global_object(context.get()));
  Ref<JSCValue> webkitObject(ensureObject(context.get(), global.get(), "webkit"));
  Ref<JSCValue> handlers(ensureObject(context.get(), webkitObject.get(), "messageHandlers"));

  auto binding = std::make_unique<Binding>(Binding{state, webkit_web_page_get_id(page), frameId, generation, {}});
  g_weak_ref_init(&binding->frame, frame);
  Ref<JSCValue> function(jsc_value_new_function(context.get(), "postMessage", G_CALLBACK(postMessage),
                                                binding.release(), freeBinding, G_TYPE_NONE, 1, JSC_TYPE_VALUE));
  Ref<JSCValue> handler(jsc_value_new_object(context.get(), nullptr, nullptr));
  // Fixed in place: the page can neither swap the function nor the handler object.
  jsc_value_object_define_property_data(handler.get(), "postMessage", JSC_VALUE_PROPERTY_ENUMERABLE,
                                        function.get());
  jsc_value_object_define_property_data(handlers.get(), kMessageName, JSC_VALUE_PROPERTY_ENUMERABLE,
                                        handler.get());
  if (JSCException* exception = jsc_context_get_exception(context.get())) {
    g_warning("page bridge: %s", jsc_exception_get_message(exception));
    jsc_context_clear_exception(context.get());
  }
}

// The host's script for the page (the bridge's answers, the quit's "stopping" pill) comes
// as a message and runs here, in the main frame's page world: evaluating it from the host
// would start a JavaScript engine in the UI process just to throw the result away.
gboolean onMessageFromHost(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kRunScriptName) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) return TRUE;
  auto* mainFrame = static_cast<GWeakRef*>(g_object_get_data(G_OBJECT(page), kMainFrameKey));
  Ref<WebKitFrame> frame(mainFrame != nullptr ? static_cast<WebKitFrame*>(g_weak_ref_get(mainFrame)) : nullptr);
  if (!frame) return TRUE;
  Ref<JSCContext> context(webkit_frame_get_js_context(frame.get()));
  if (!context) return TRUE;
  gsize length = 0;
  const gchar* script = g_variant_get_string(params, &length);
  Ref<JSCValue> ignored(jsc_context_evaluate(context.get(), script, static_cast<gssize>(length)));
  jsc_context_clear_exception(context.get());
  return TRUE;
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(onMessageFromHost), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant*) {
  auto state = std::make_unique<BridgeState>();
  state->extension = extension;
  state->originWorld = webkit_script_world_new_with_name(kOriginWorld);
  WebKitScriptWorld* pageWorld = webkit_script_world_get_default();
  g_signal_connect(pageWorld, "window-object-cleared", G_CALLBACK(onWindowObjectCleared), state.get());
  g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
  // The state lives as long as the extension, which lives as long as the web process.
  g_object_set_data_full(G_OBJECT(extension), "tarsel-bridge-state", state.release(),
                         [](gpointer p) { std::unique_ptr<BridgeState> owned(static_cast<BridgeState*>(p)); });
}
