// A private system bus with the fprintd mock and the unlock service (tests/lib/fprint_bus.py
// run as a child),
// and a prompt view that the test presses instead of a person.
#pragma once

#include "biometric/fingerprint/auth_context.h"
#include "biometric/fingerprint/prompt.h"
#include "common/glib_ptr.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarsel::test {

class MockFprintd {
 public:
  MockFprintd() {
    ErrorSlot error;
    GObjectPtr<GSubprocessLauncher> launcher = adopt(g_subprocess_launcher_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE)));
    // The bus starts the unlock service by activation, as on a user's machine.
    g_subprocess_launcher_setenv(launcher.get(), "TARSEL_UNLOCKD", TARSEL_UNLOCKD_PATH, TRUE);
    process_ = adopt(g_subprocess_launcher_spawn(launcher.get(), error.out(), "/usr/bin/python3",
                                                 TARSEL_FPRINT_BUS_PY, nullptr));
    if (!process_) throw std::runtime_error("cannot start the bus helper: " + error.message());
    lines_ = adopt(g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_.get())));
    address_ = readLine();
    unlockState_ = readLine();
    tpmTcti_ = readLine();
    if (address_.empty()) throw std::runtime_error("the bus helper printed no address");
    connection_ = adopt(g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out()));
    if (!connection_) throw std::runtime_error("cannot reach the test bus: " + error.message());
    g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);
  }
  ~MockFprintd() {
    connection_.reset();
    g_output_stream_close(g_subprocess_get_stdin_pipe(process_.get()), nullptr, nullptr);
    g_subprocess_wait(process_.get(), nullptr, nullptr);
  }
  MockFprintd(const MockFprintd&) = delete;
  MockFprintd& operator=(const MockFprintd&) = delete;

  const std::string& address() const { return address_; }
  // The unlock service's state folder (it holds uid-<uid>, the user's unlock secret).
  const std::string& unlockState() const { return unlockState_; }
  // The unlock service's TPM (swtpm); empty when swtpm is not installed.
  const std::string& tpmTcti() const { return tpmTcti_; }
  // The service's TPM starts again with new seeds, as after a clear.
  void clearTpm() { command("clear-tpm"); }
  // The session polkit sees for this process's user: "active", "inactive" or "none".
  void setSession(const std::string& kind) { command("session " + kind); }

  std::string addDevice() {
    GVariantPtr r = mock("AddDevice", g_variant_new("(ss)", "Test reader", "press"));
    const gchar* path = nullptr;
    g_variant_get(r.get(), "(&o)", &path);
    return path;
  }
  void setFingers(const std::string& device, const std::vector<std::string>& fingers, const std::string& user = "") {
    mock("SetEnrolledFingers", g_variant_new("(os^as)", device.c_str(), user.c_str(), strv(fingers).data()));
  }
  void script(const std::string& device, const std::vector<std::string>& results) {
    mock("ScriptVerify", g_variant_new("(o^as)", device.c_str(), strv(results).data()));
  }
  void failNext(const std::string& device, const std::string& method, const std::string& error) {
    mock("FailNext", g_variant_new("(osss)", device.c_str(), method.c_str(), error.c_str(), ("mock " + error).c_str()));
  }
  void removeDevice(const std::string& device) { mock("RemoveDevice", g_variant_new("(o)", device.c_str())); }
  bool claimed(const std::string& device) { return flag(device, "claimed"); }
  bool verifying(const std::string& device) { return flag(device, "verifying"); }
  // The device methods called so far, in order; only those named in `only` when given.
  std::vector<std::string> calls(const std::string& device, const std::vector<std::string>& only = {}) {
    GVariantPtr r = mock("GetDeviceCalls", g_variant_new("(o)", device.c_str()));
    std::vector<std::string> names;
    GVariantIter* iter = nullptr;
    g_variant_get(r.get(), "(as)", &iter);
    const gchar* name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) {
      if (only.empty() || std::find(only.begin(), only.end(), name) != only.end()) names.emplace_back(name);
    }
    g_variant_iter_free(iter);
    return names;
  }
  std::vector<std::string> sessionCalls(const std::string& device) {
    return calls(device, {"Claim", "VerifyStart", "VerifyStop", "Release"});
  }
  void clearCalls(const std::string& device) { mock("ClearDeviceCalls", g_variant_new("(o)", device.c_str())); }

  void stopDaemon() { command("stop-daemon"); }
  void uninstallUnlockService() { command("uninstall-unlockd"); }
  void startDaemon() { command("start-daemon"); }

 private:
  bool flag(const std::string& device, const char* name) {
    GVariantPtr r = mock("GetDeviceState", g_variant_new("(o)", device.c_str()));
    GVariantPtr dict(g_variant_get_child_value(r.get(), 0));
    gboolean value = FALSE;
    g_variant_lookup(dict.get(), name, "b", &value);
    return value != FALSE;
  }
  static std::vector<const char*> strv(const std::vector<std::string>& items) {
    std::vector<const char*> out;
    for (const auto& s : items) out.push_back(s.c_str());
    out.push_back(nullptr);
    return out;
  }
  GVariantPtr mock(const char* method, GVariant* params) {
    ErrorSlot error;
    GVariant* r = g_dbus_connection_call_sync(connection_.get(), "net.reactivated.Fprint", "/net/reactivated/Fprint/Manager",
                                              "org.freedesktop.DBus.Mock", method, params, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, error.out());
    if (r == nullptr) throw std::runtime_error(std::string("mock ") + method + ": " + error.message());
    return GVariantPtr(r);
  }
  std::string readLine() {
    gsize length = 0;
    return takeString(g_data_input_stream_read_line(lines_.get(), &length, nullptr, nullptr));
  }
  void command(const std::string& text) {
    const std::string line = text + "\n";
    GOutputStream* in = g_subprocess_get_stdin_pipe(process_.get());
    g_output_stream_write_all(in, line.data(), line.size(), nullptr, nullptr, nullptr);
    g_output_stream_flush(in, nullptr, nullptr);
    if (readLine() != "ok") throw std::runtime_error("the bus helper did not obey " + text);
  }

  GObjectPtr<GSubprocess> process_;
  GObjectPtr<GDataInputStream> lines_;
  GObjectPtr<GDBusConnection> connection_;
  std::string address_;
  std::string unlockState_;
  std::string tpmTcti_;
};

// Stands in for the dialog: records what it was shown and presses a button when told.
struct FakePrompt {
  enum class Press { none, fallback, cancel };
  struct Shown {
    PromptText text;
    std::vector<std::string> statuses;
  };

  Press press = Press::none;
  unsigned pressAfterMs = 150;  // time for Claim and VerifyStart to go through
  std::function<void()> whileUp;  // runs on the main thread once the view is shown
  std::vector<Shown> shown;
  int open = 0;
  std::function<void(std::string)> log;  // told "prompt" and "prompt closed"
  // Presses and whileUp wait for this too (e.g. the device verifying), however slow the machine.
  std::function<bool()> ready;

  class View final : public PromptView {
   public:
    View(FakePrompt& owner, std::size_t index) : owner_(owner), index_(index) {
      ++owner_.open;
      if (owner_.log) owner_.log("prompt");
    }
    ~View() override {
      --owner_.open;
      if (owner_.log) owner_.log("prompt closed");
    }
    void setStatus(std::string_view text) override { owner_.shown[index_].statuses.emplace_back(text); }
    void settle() override {}

   private:
    FakePrompt& owner_;
    std::size_t index_;
  };

  // Runs the steps on the main loop after pressAfterMs, once ready() holds.
  void later(std::vector<std::function<void()>> todo) {
    struct Pending {
      FakePrompt* self;
      std::vector<std::function<void()>> todo;
      int waited = 0;
    };
    g_timeout_add_full(G_PRIORITY_DEFAULT, pressAfterMs, [](gpointer p) -> gboolean {
      auto* pending = static_cast<Pending*>(p);
      if (pending->self->ready && !pending->self->ready() && ++pending->waited < 200) {
        return G_SOURCE_CONTINUE;  // polled again after another interval
      }
      for (auto& step : pending->todo) step();
      return G_SOURCE_REMOVE;
    }, new Pending{this, std::move(todo)}, [](gpointer p) { delete static_cast<Pending*>(p); });
  }

  PromptPresenter presenter() {
    return [this](const PromptText& text, PromptActions actions) {
      shown.push_back(Shown{text, {}});
      auto act = press == Press::fallback ? actions.fallback : press == Press::cancel ? actions.cancel : nullptr;
      std::vector<std::function<void()>> todo;
      if (act) todo.push_back(std::move(act));
      if (whileUp) todo.push_back(whileUp);
      if (!todo.empty()) later(std::move(todo));
      return std::unique_ptr<PromptView>(std::make_unique<View>(*this, shown.size() - 1));
    };
  }
};

// Runs `work` on a thread of its own while this (main) thread runs the main loop, as the
// host's biometric worker does; returns once work has returned.
template <class F>
auto onWorker(F&& work) -> decltype(work()) {
  using R = decltype(work());
  std::optional<R> result;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread worker([&] {
    result.emplace(work());
    g_idle_add([](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop);
  });
  const guint guard = g_timeout_add_seconds(60, [](gpointer l) -> gboolean {
    ADD_FAILURE() << "the worker did not finish within 60 s";
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  worker.join();
  g_source_remove(guard);
  // Let the last idle callbacks of the prompt run.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_main_loop_unref(loop);
  return std::move(*result);
}

}  // namespace tarsel::test
