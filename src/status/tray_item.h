// The status item on Linux desktops: a StatusNotifierItem of our own over GDBus with its
// menu exported by libdbusmenu. Our own because panels that draw no label need the state
// in a ToolTip they are told about, and panels on Wayland hand the activation token over
// ProvideXdgActivationToken: the indicator library offered neither.
#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <memory>

#include "status/status_item.h"

namespace tarsel {

// Puts the item on `connection` (none: no item, said once) with the menu's lines running
// actions of `actions`, whose enabled states they show. The icon comes from the bundle's
// theme folder when it has one.
std::unique_ptr<StatusItem> makeTrayItem(GDBusConnection* connection, GActionGroup* actions, StatusItemEvents events,
                                         const std::filesystem::path& bundleRoot);

}  // namespace tarsel
