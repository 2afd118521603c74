// Asking a Wayland compositor to show a window that no click of ours started: a token of
// our own, without the serial of an input event, which the compositor treats as a request
// for attention (most mark the window urgent) rather than as leave to take the focus.
#pragma once

#include <gdk/gdk.h>

#include <string>

namespace tarsel {

// A token from the compositor's xdg-activation, or empty when `display` is no Wayland
// display or the compositor has no such protocol.
std::string attentionToken(GdkDisplay* display);

}  // namespace tarsel
