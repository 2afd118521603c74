/*
 * Fetches an xdg-activation token from the Wayland compositor synchronously, on an event queue of
 * its own. A registry round trip binds xdg_activation_v1 when the compositor announces it. A token
 * object is then committed with no surface or serial, and the queue is dispatched until the done
 * event stores the string. Every proxy and the queue made here are destroyed before the token is
 * returned.
 */
#include "status/attention.h"

#include <gdk/gdkwayland.h>
#include <wayland-client.h>

#include <cstring>

#include "xdg-activation-v1-client.h"

namespace tarsel {

namespace {

// Shared with the listeners through their data pointer; it lives on the caller's stack for as long
// as the queue is dispatched.
struct Wayland {
  xdg_activation_v1* activation = nullptr;
  std::string token;
  bool done = false;
};

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  if (std::strcmp(interface, xdg_activation_v1_interface.name) == 0) {
    static_cast<Wayland*>(data)->activation =
        static_cast<xdg_activation_v1*>(wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
  }
}

void onGlobalRemove(void*, wl_registry*, uint32_t) {}

void onDone(void* data, xdg_activation_token_v1*, const char* token) {
  auto* wayland = static_cast<Wayland*>(data);
  wayland->token = token != nullptr ? token : "";
  wayland->done = true;
}

const wl_registry_listener kRegistry{onGlobal, onGlobalRemove};
const xdg_activation_token_v1_listener kToken{onDone};

}  // namespace

std::string attentionToken(GdkDisplay* display) {
  if (display == nullptr || !GDK_IS_WAYLAND_DISPLAY(display)) return {};
  wl_display* wl = gdk_wayland_display_get_wl_display(display);
  // A queue of our own: GTK's events stay where they are while we wait for the answer,
  // which comes within one round trip.
  wl_event_queue* queue = wl_display_create_queue(wl);
  Wayland state;
  // The wrapper puts the registry on our queue without moving the display proxy itself off GTK's
  // queue.
  wl_display* wrapped = static_cast<wl_display*>(wl_proxy_create_wrapper(wl));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapped), queue);
  wl_registry* registry = wl_display_get_registry(wrapped);
  wl_registry_add_listener(registry, &kRegistry, &state);
  wl_display_roundtrip_queue(wl, queue);
  if (state.activation != nullptr) {
    xdg_activation_token_v1* token = xdg_activation_v1_get_activation_token(state.activation);
    xdg_activation_token_v1_add_listener(token, &kToken, &state);
    xdg_activation_token_v1_commit(token);
    // A negative return means a protocol or connection error: the loop stops and the token stays
    // empty.
    while (!state.done && wl_display_dispatch_queue(wl, queue) >= 0) {
    }
    xdg_activation_token_v1_destroy(token);
    xdg_activation_v1_destroy(state.activation);
  }
  wl_registry_destroy(registry);
  wl_proxy_wrapper_destroy(wrapped);
  wl_event_queue_destroy(queue);
  return state.token;
}

}  // namespace tarsel
