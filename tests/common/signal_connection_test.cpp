#include "common/signal_connection.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <utility>

#include "common/glib_ptr.h"

namespace tarsel {
namespace {

void count(GCancellable*, gpointer calls) { ++*static_cast<int*>(calls); }

TEST(SignalConnection, TheHandlerGoesWithItsLastHolder) {
  GObjectPtr<GCancellable> source = adopt(g_cancellable_new());
  int calls = 0;
  {
    SignalConnection first = connectSignal(source.get(), "cancelled", G_CALLBACK(count), &calls);
    SignalConnection moved = std::move(first);
    EXPECT_FALSE(first.connected());  // NOLINT(bugprone-use-after-move): moved from on purpose
    EXPECT_TRUE(moved.connected());
  }
  g_cancellable_cancel(source.get());
  EXPECT_EQ(calls, 0);
}

TEST(SignalConnection, AnInstanceThatWentFirstIsLeftAlone) {
  GObjectPtr<GCancellable> source = adopt(g_cancellable_new());
  int calls = 0;
  SignalConnection held = connectSignal(source.get(), "cancelled", G_CALLBACK(count), &calls);
  source.reset();
  held.disconnect();  // nothing to disconnect; the sanitizer build sees any touch of the freed object
  EXPECT_FALSE(held.connected());
}

}  // namespace
}  // namespace tarsel
