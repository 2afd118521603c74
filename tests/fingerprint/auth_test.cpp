// The fingerprint check against the fprintd mock on a private system bus: availability,
// every prompt outcome, the device calls on every path, and the lockout.
#include "biometric/fingerprint/auth_context.h"
#include "biometric/fingerprint/auth_error.h"
#include "biometric/fingerprint/fprint.h"
#include "fprint_mock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tarsel {
namespace {

using test::FakePrompt;
using test::MockFprintd;
using Strings = std::vector<std::string>;

// The exact sentences describeAuthError must give. The tests compare whole strings, so any change
// of wording has to be made here too.
constexpr std::string_view kMatchFailed = "The fingerprint did not match.";
constexpr std::string_view kCancelled = "The fingerprint check was cancelled.";
constexpr std::string_view kNotAvailable = "Fingerprint unlock is not available on this computer.";
constexpr std::string_view kNoReader = "This computer has no fingerprint reader.";
constexpr std::string_view kNotSetUp =
    "No fingerprint is enrolled for you on this computer. Add one in your desktop's user settings or with "
    "fprintd-enroll.";
constexpr std::string_view kLocked =
    "Fingerprint unlock is locked after too many tries. Use the password; fingerprint unlock comes back once the "
    "wallet is opened with it.";
// A std::string rather than a view, so appending a reason builds the expected message directly.
const std::string kFailedBecause = "The fingerprint check did not succeed: ";
constexpr std::string_view kNotInActiveSession =
    "Fingerprint unlock works only in the active session at this computer. Use the password.";
constexpr std::string_view kCoolingDown =
    "Fingerprint unlock is paused because the reader was left untouched several times in a row. Try again in a "
    "minute or use the password.";

// ------------------------------------------------------------------ wording

// Every outcome's code (a wire name the page knows) and the sentence the user reads.
TEST(AuthWording, EveryRowOfTheTable) {
  struct Row {
    std::optional<AuthError> error;
    std::string kind;
    std::string message;
  };
  // With no error at all, the kind is failed with a generic sentence. A code without a row, and an
  // error from another domain even if its number matches a row, give kFailedBecause plus the
  // error's own text. A service refusal drops its own text for a sentence of its own.
  const std::vector<Row> rows = {
      {std::nullopt, "failed", "The fingerprint check did not succeed."},
      {AuthError::of(AuthCode::authenticationFailed), "failed", std::string(kMatchFailed)},
      {AuthError::of(AuthCode::userCancel), "cancelled", std::string(kCancelled)},
      {AuthError::of(AuthCode::userFallback), "fallback", "Enter your password."},
      {AuthError::of(AuthCode::systemCancel), "cancelled", std::string(kCancelled)},
      {AuthError::of(AuthCode::passcodeNotSet), "unavailable", std::string(kNotAvailable)},
      {AuthError::of(AuthCode::biometryNotAvailable, "no daemon"), "unavailable", std::string(kNotAvailable)},
      {AuthError::of(AuthCode::biometryNotEnrolled), "not_set_up", std::string(kNotSetUp)},
      {AuthError::of(AuthCode::biometryLockout), "locked", std::string(kLocked)},
      {AuthError::of(AuthCode::appCancel), "cancelled", std::string(kCancelled)},
      {AuthError{true, -10, "a code without a row"}, "failed", kFailedBecause + "a code without a row"},
      {AuthError::other("the TPM is not there"), "failed", kFailedBecause + "the TPM is not there"},
      // Another domain's code that happens to equal a row's is still another domain.
      {AuthError{false, -2, "Permission denied"}, "failed", kFailedBecause + "Permission denied"},
      {AuthError::refused(ServiceRefusal::notAuthorized, "polkit said no"), "failed",
       std::string(kNotInActiveSession)},
      {AuthError::refused(ServiceRefusal::rateLimited, "try again in 12 s"), "failed", std::string(kCoolingDown)},
  };
  for (const auto& row : rows) {
    const AuthWording w = describeAuthError(row.error);
    EXPECT_EQ(w.kind, row.kind) << row.message;
    EXPECT_EQ(w.message, row.message);
  }
}

// shapeReason lowers only the first character and keeps at most 80 characters as the user sees
// them. For example, 100 ASCII characters become 80. Ninety e-plus-accent clusters, 180 code
// points, become 80 clusters, and 81 flags become 80 flags, or 640 bytes.
TEST(AuthWording, ReasonShapedByUserPerceivedCharacters) {
  const std::string hundred = "Abcdefghij" + std::string(90, 'x');
  std::string accented;  // e + combining acute: one character the user sees, two code points
  for (int i = 0; i < 90; ++i) accented += "e\xCC\x81";
  std::string accented80;
  for (int i = 0; i < 80; ++i) accented80 += "e\xCC\x81";
  std::string flags;  // regional-indicator pairs: one flag each, eight bytes each
  for (int i = 0; i < 81; ++i) flags += "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";

  // "send 5 TSL" keeps TSL in capitals, so only the first character is lowered. Empty text stays
  // empty.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Unlock your wallet", "unlock your wallet"},
      {"send 5 TSL to the shop", "send 5 TSL to the shop"},
      {hundred, "abcdefghij" + std::string(70, 'x')},
      {accented, accented80},
      {"\xC3\x89tienne's payment", "\xC3\xA9tienne's payment"},  // É → é
      {"E\xCC\x81tienne", "e\xCC\x81tienne"},                     // decomposed É → é
      {flags, flags.substr(0, 80 * 8)},
      {"", ""},
  };
  for (const auto& [reason, shown] : rows) EXPECT_EQ(shapeReason(reason), shown) << reason;
}

// ------------------------------------------------------------------ with the daemon

class FingerprintTest : public ::testing::Test {
 public:
  // Each test starts with one mock device holding two enrolled fingers for the default user.
  void SetUp() override {
    device = bus.addDevice();
    bus.setFingers(device, {"right-index-finger", "left-thumb"});
  }

  // Builds fresh options on each call, and reassigns prompt.ready each time. A test that sets its
  // own ready must do so after calling this. busAddress points the check at the mock's private
  // bus.
  FingerprintAuth::Options options() {
    FingerprintAuth::Options o;
    o.product = "Tarsel Wallet";
    o.presenter = prompt.presenter();
    prompt.ready = [this] { return bus.verifying(device); };
    o.busAddress = bus.address();
    return o;
  }

  // One prompt on a worker thread while this thread runs the main loop.
  std::optional<AuthError> prompt1(FingerprintAuth& auth, std::string_view reason = "Unlock your wallet",
                                   AuthContext* out = nullptr) {
    // The context is moved out only after evaluate returns, so the caller can see whether it was
    // marked evaluated.
    return test::onWorker([&] {
      AuthContext context = auth.makeAuthContext("Use password");
      auto result = auth.evaluate(context, reason);
      if (out != nullptr) *out = std::move(context);
      return result;
    });
  }

  MockFprintd bus;
  std::string device;
  FakePrompt prompt;
};

// arrange changes the mock before the FingerprintAuth is built.
struct AvailabilityCase {
  const char* name;
  std::function<void(FingerprintTest&)> arrange;
  bool available;
  std::string message;
};

// Lets gtest print a failing row by its name.
void PrintTo(const AvailabilityCase& c, std::ostream* os) { *os << c.name; }

class AvailabilityTable : public FingerprintTest, public ::testing::WithParamInterface<AvailabilityCase> {};


// (The lockout row is FiveFailedMatchesInARow... below: it needs prompts.)
TEST_P(AvailabilityTable, Row) {
  GetParam().arrange(*this);
  FingerprintAuth auth(options());
  const Availability a = auth.fingerprintAvailability();
  EXPECT_EQ(a.available, GetParam().available);
  EXPECT_EQ(a.message, GetParam().message);
  // Asking whether fingerprint unlock is available must never bring up the dialog.
  EXPECT_TRUE(prompt.shown.empty()) << "an availability check showed a prompt";
}

// The name lambda makes each row's name the suffix of its test.
INSTANTIATE_TEST_SUITE_P(
    Fprintd, AvailabilityTable,
    ::testing::Values(
        AvailabilityCase{"available", [](FingerprintTest&) {}, true, ""},
        AvailabilityCase{"no_prints", [](FingerprintTest& t) { t.bus.setFingers(t.device, {}); }, false,
                         std::string(kNotSetUp)},
        AvailabilityCase{"prints_of_another_user_only",
                         [](FingerprintTest& t) {
                           // The reader still has a print, but only for another user, so the
                           // current user is not set up.
                           t.bus.setFingers(t.device, {});
                           t.bus.setFingers(t.device, {"right-index-finger"}, "somebody-else");
                         },
                         false, std::string(kNotSetUp)},
        AvailabilityCase{"no_unlock_service", [](FingerprintTest& t) { t.bus.uninstallUnlockService(); }, false,
                         kFailedBecause + std::string(fprint::kUnlockServiceMissing)},
        AvailabilityCase{"no_device", [](FingerprintTest& t) { t.bus.removeDevice(t.device); }, false,
                         std::string(kNoReader)},
        AvailabilityCase{"no_fprintd", [](FingerprintTest& t) { t.bus.stopDaemon(); }, false,
                         std::string(kNotAvailable)}),
    [](const auto& info) { return std::string(info.param.name); });

// A bus address that cannot be reached gives the same answer as a missing daemon.
TEST_F(FingerprintTest, NoSystemBusAtAllIsNotAvailable) {
  auto o = options();
  o.busAddress = "unix:path=/nonexistent/tarsel-test-bus";
  FingerprintAuth auth(std::move(o));
  const Availability a = auth.fingerprintAvailability();
  EXPECT_FALSE(a.available);
  EXPECT_EQ(a.message, kNotAvailable);
}

// script is the sequence of verify results the mock device reports. press is the button the fake
// prompt presses. failMethod makes the next call of that method fail with that error.
struct OutcomeCase {
  const char* name;
  Strings script;
  FakePrompt::Press press;
  std::optional<std::pair<std::string, std::string>> failMethod;  // method, fprintd error
  std::optional<std::string> kind;                                // none: passed
  std::string message;
  Strings calls;          // Claim/VerifyStart/VerifyStop/Release, in order
  Strings statuses;       // the status line's changes
};

class PromptOutcome : public FingerprintTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(PromptOutcome, MapsToItsCodeAndLetsTheDeviceGo) {
  const OutcomeCase& c = GetParam();
  // Both are arranged on the mock before the check is built, so the first session already sees
  // them.
  if (c.failMethod) bus.failNext(device, c.failMethod->first, c.failMethod->second);
  bus.script(device, c.script);
  prompt.press = c.press;
  FingerprintAuth auth(options());
  // A placeholder that prompt1 overwrites with the context used by the evaluation.
  AuthContext context("", "");
  const auto error = prompt1(auth, "Unlock your wallet", &context);

  // A pass must mark the context evaluated, and every failure must leave it unmarked.
  if (!c.kind) {
    EXPECT_FALSE(error.has_value()) << describeAuthError(error).message;
    EXPECT_TRUE(context.evaluated());
  } else {
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(context.evaluated());
    const AuthWording w = describeAuthError(error);
    EXPECT_EQ(w.kind, *c.kind);
    EXPECT_EQ(w.message, c.message);
  }
  EXPECT_EQ(bus.sessionCalls(device), c.calls);
  ASSERT_EQ(prompt.shown.size(), 1u);
  EXPECT_EQ(prompt.shown[0].statuses, c.statuses);
  EXPECT_EQ(prompt.open, 0) << "the dialog stayed up";
  // The device must be released whenever the call list ends in Release or is empty. The
  // disconnected and refused-claim rows end elsewhere, so the claimed state is not checked for
  // them.
  if (c.calls.empty() || c.calls.back() == "Release") {
    EXPECT_FALSE(bus.claimed(device));
  }
}

// One verification session: claim, one verify start and stop, release.
const Strings kFull = {"Claim", "VerifyStart", "VerifyStop", "Release"};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }


// Each no-match restarts verification and shows "Try again". The third no-match ends the prompt as
// failed, without a status and before the scripted match. A disconnect ends after VerifyStart
// without stop or release. A refused claim ends after Claim alone, as cancelled when the device is
// in use and failed otherwise. A refused VerifyStart still releases. Either button ends a full
// session.
INSTANTIATE_TEST_SUITE_P(
    Fprintd, PromptOutcome,
    ::testing::Values(
        OutcomeCase{"match", {"verify-match"}, FakePrompt::Press::none, {}, {}, "", kFull, {}},
        OutcomeCase{"retry_then_match",
                    {"verify-retry-scan", "verify-finger-not-centered", "verify-match"},
                    FakePrompt::Press::none, {}, {}, "", kFull,
                    {"Scan your finger again", "Centre your finger on the reader"}},
        OutcomeCase{"no_match_then_match",
                    {"verify-no-match", "verify-match"},
                    FakePrompt::Press::none, {}, {}, "",
                    {"Claim", "VerifyStart", "VerifyStop", "VerifyStart", "VerifyStop", "Release"},
                    {"Try again"}},
        OutcomeCase{"three_no_matches",
                    {"verify-no-match", "verify-no-match", "verify-no-match", "verify-match"},
                    FakePrompt::Press::none, {}, "failed", std::string(kMatchFailed),
                    {"Claim", "VerifyStart", "VerifyStop", "VerifyStart", "VerifyStop", "VerifyStart", "VerifyStop",
                     "Release"},
                    {"Try again", "Try again"}},
        OutcomeCase{"disconnected", {"verify-disconnected"}, FakePrompt::Press::none, {}, "cancelled",
                    std::string(kCancelled), {"Claim", "VerifyStart"}, {}},
        OutcomeCase{"unknown_error", {"verify-unknown-error"}, FakePrompt::Press::none, {}, "failed",
                    kFailedBecause + "the fingerprint reader reported verify-unknown-error", kFull, {}},
        OutcomeCase{"already_in_use", {}, FakePrompt::Press::none, std::pair<std::string, std::string>{"Claim", "AlreadyInUse"},
                    "cancelled", std::string(kCancelled), {"Claim"}, {}},
        OutcomeCase{"verify_start_refused", {}, FakePrompt::Press::none,
                    std::pair<std::string, std::string>{"VerifyStart", "Internal"}, "failed",
                    kFailedBecause + "mock Internal", {"Claim", "VerifyStart", "Release"}, {}},
        OutcomeCase{"permission_denied", {}, FakePrompt::Press::none,
                    std::pair<std::string, std::string>{"Claim", "PermissionDenied"}, "failed",
                    kFailedBecause + "mock PermissionDenied", {"Claim"}, {}},
        OutcomeCase{"fallback_button", {}, FakePrompt::Press::fallback, {}, "fallback", "Enter your password.", kFull, {}},
        OutcomeCase{"cancel_button", {}, FakePrompt::Press::cancel, {}, "cancelled", std::string(kCancelled), kFull, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The 85-character reason is shaped to 80: a lowered "s" plus the reason's characters 1 to 79.
// That is appended to the product name from options() and " is trying to ".
TEST_F(FingerprintTest, PromptShowsTheProductTheShapedReasonAndTheTitles) {
  bus.script(device, {"verify-match"});
  FingerprintAuth auth(options());
  const std::string reason = "Send 12 TSL to an address you have not used before, from the savings account today";
  ASSERT_FALSE(prompt1(auth, reason));
  ASSERT_EQ(prompt.shown.size(), 1u);
  const PromptText& t = prompt.shown[0].text;
  EXPECT_EQ(t.product, "Tarsel Wallet");
  EXPECT_EQ(t.sentence, "Tarsel Wallet is trying to " + ("s" + reason.substr(1, 79)));
  // The fallback title is the text given to makeAuthContext; the cancel title is fixed.
  EXPECT_EQ(t.fallbackTitle, "Use password");
  EXPECT_EQ(t.cancelTitle, "Cancel");
}

// Another program of the same user cannot play the unlock service: signals it sends to the
// host's connection for the running verification change nothing.
TEST_F(FingerprintTest, ResultsFromAnyoneButTheServiceAreIgnored) {
  bus.script(device, {"verify-match@700"});
  // Runs while the dialog is up. A second connection to the mock bus sends three no-match statuses
  // and an end for verification 1 straight to every connection of this process.
  prompt.whileUp = [this] {
    ErrorSlot error;
    GObjectPtr<GDBusConnection> forger = adopt(g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out()));
    ASSERT_TRUE(forger) << error.message();
    g_dbus_connection_set_exit_on_close(forger.get(), FALSE);
    GVariantPtr names(g_dbus_connection_call_sync(forger.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListNames", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                  nullptr));
    ASSERT_TRUE(names);
    GVariantIter* iter = nullptr;
    g_variant_get(names.get(), "(as)", &iter);
    const gchar* name = nullptr;
    int sent = 0;
    while (g_variant_iter_next(iter, "&s", &name)) {
      // Well-known names and the forger's own connection are skipped. Only unique names, which
      // start with ':', are targets.
      if (name[0] != ':' || std::string_view(name) == g_dbus_connection_get_unique_name(forger.get())) continue;
      GVariantPtr pid(g_dbus_connection_call_sync(forger.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
      guint32 owner = 0;
      if (pid) g_variant_get(pid.get(), "(u)", &owner);
      // A name whose process id cannot be read keeps owner at 0 and is skipped, as is any
      // connection of another process.
      if (owner != static_cast<guint32>(::getpid())) continue;
      // The first verification of a fresh service has id 1.
      for (int i = 0; i < 3; ++i) {
        g_dbus_connection_emit_signal(forger.get(), name, "/org/tarsel/WalletUnlock1", "org.tarsel.WalletUnlock1",
                                      "VerifyStatus", g_variant_new("(tsb)", guint64{1}, "verify-no-match", TRUE),
                                      nullptr);
      }
      g_dbus_connection_emit_signal(forger.get(), name, "/org/tarsel/WalletUnlock1", "org.tarsel.WalletUnlock1",
                                    "VerifyEnded", g_variant_new("(tss)", guint64{1}, "", ""), nullptr);
      ++sent;
    }
    g_variant_iter_free(iter);
    // Flushed, so the forged signals are on the bus before the real verification goes on.
    g_dbus_connection_flush_sync(forger.get(), nullptr, nullptr);
    EXPECT_GE(sent, 1) << "no connection of this process to forge to";
  };
  FingerprintAuth auth(options());
  AuthContext context("", "");
  EXPECT_FALSE(prompt1(auth, "Unlock your wallet", &context));
  ASSERT_EQ(prompt.shown.size(), 1u);
  // The prompt passes with no status change and a full session, so the forged no-matches and end
  // were dropped.
  EXPECT_EQ(prompt.shown[0].statuses, Strings{}) << "a forged no-match reached the status line";
  EXPECT_TRUE(context.evaluated());
  EXPECT_EQ(bus.sessionCalls(device), kFull);
}

// The daemon leaving mid-prompt must end the check as a system cancel and close the dialog.
TEST_F(FingerprintTest, DaemonLeavingWhilePromptIsUpIsASystemCancel) {
  prompt.whileUp = [this] { bus.stopDaemon(); };
  FingerprintAuth auth(options());
  const auto error = prompt1(auth);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(AuthCode::systemCancel));
  EXPECT_EQ(prompt.open, 0);
}

// Removing the reader mid-prompt gives the same system cancel as the daemon leaving.
TEST_F(FingerprintTest, ReaderUnpluggedWhilePromptIsUpIsASystemCancel) {
  prompt.whileUp = [this] { bus.removeDevice(device); };
  FingerprintAuth auth(options());
  const auto error = prompt1(auth);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(AuthCode::systemCancel));
  EXPECT_EQ(prompt.open, 0);
}

// cancelAll during a prompt ends it as an app cancel. Every later prompt on the same check ends
// the same way without showing a dialog.
TEST_F(FingerprintTest, QuitWhilePromptIsUpIsAnAppCancelAndLaterPromptsEndAtOnce) {
  FingerprintAuth auth(options());
  prompt.whileUp = [&] { auth.cancelAll(); };
  auto error = prompt1(auth);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(AuthCode::appCancel));
  EXPECT_EQ(describeAuthError(error).kind, "cancelled");

  prompt.whileUp = nullptr;
  error = prompt1(auth);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(AuthCode::appCancel));
  EXPECT_EQ(prompt.shown.size(), 1u) << "a prompt came up after the quit";
  // The device is let go even though the worker heard the outcome first.
  for (int i = 0; i < 100 && bus.claimed(device); ++i) g_main_context_iteration(nullptr, FALSE), g_usleep(20000);
  // The device is released by the time the loop above ends, which allows up to 100 rounds of 20ms
  // while the main context is iterated.
  EXPECT_FALSE(bus.claimed(device));
  EXPECT_EQ(bus.sessionCalls(device), kFull);
}

// The failure count is kept by the check across prompts. Here the first prompt's two no-matches
// are wiped by its match. The second prompt fails at its third no-match, making three failures,
// and the check stays available.
TEST_F(FingerprintTest, FiveFailedMatchesInARowAcrossPromptsLockUntilTheWalletIsUnlocked) {
  FingerprintAuth auth(options());
  // A match ends a run of failures.
  bus.script(device, {"verify-no-match", "verify-no-match", "verify-match"});
  EXPECT_FALSE(prompt1(auth));
  bus.script(device, {"verify-no-match", "verify-no-match", "verify-no-match"});
  auto error = prompt1(auth);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(AuthCode::authenticationFailed));
  EXPECT_TRUE(auth.fingerprintAvailability().available);

  // Failures four and five: the fifth ends the prompt as a lockout at once.
  bus.clearCalls(device);
  bus.script(device, {"verify-no-match", "verify-no-match", "verify-match"});
  error = prompt1(auth);
  ASSERT_TRUE(error);
  EXPECT_EQ(describeAuthError(error).kind, "locked");
  EXPECT_EQ(describeAuthError(error).message, kLocked);
  // Two sessions, not three: the fifth failure ends the prompt, so the scripted match is never
  // reached.
  EXPECT_EQ(bus.sessionCalls(device),
            (Strings{"Claim", "VerifyStart", "VerifyStop", "VerifyStart", "VerifyStop", "Release"}));

  const Availability locked = auth.fingerprintAvailability();
  EXPECT_FALSE(locked.available);
  EXPECT_EQ(locked.message, kLocked);
  const std::size_t prompts = prompt.shown.size();
  error = prompt1(auth);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(AuthCode::biometryLockout));
  // When locked, the check refuses at once with biometryLockout and shows no dialog.
  EXPECT_EQ(prompt.shown.size(), prompts) << "a locked check showed a prompt";

  // Another check of its own (a restarted host) starts unlocked, and so does this one once
  // the wallet has been seen unlocked.
  EXPECT_TRUE(FingerprintAuth(options()).fingerprintAvailability().available);
  // Seeing the wallet unlocked clears the lock and the count, and the next prompt passes.
  auth.noteWalletUnlocked();
  EXPECT_TRUE(auth.fingerprintAvailability().available);
  EXPECT_FALSE(prompt1(auth));
}

// The failures count in a row across prompts: a prompt the user ends with a button between
// two failures does not start the count again (only a match or the wallet seen unlocked do).
TEST_F(FingerprintTest, AButtonPressedBetweenFailuresKeepsTheCount) {
  // Both buttons are tried, each with a FingerprintAuth of its own, so the counts do not mix.
  for (const auto press : {FakePrompt::Press::cancel, FakePrompt::Press::fallback}) {
    SCOPED_TRACE(press == FakePrompt::Press::cancel ? "cancel" : "fallback");
    FingerprintAuth auth(options());
    // Two no-matches, then the button.
    prompt.press = press;
    // Set after options() has run, because options() would replace it. The button is pressed only
    // once two no-match statuses are on the dialog.
    prompt.ready = [this] { return !prompt.shown.empty() && prompt.shown.back().statuses.size() >= 2; };
    bus.script(device, {"verify-no-match", "verify-no-match"});
    auto error = prompt1(auth);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(press == FakePrompt::Press::cancel ? AuthCode::userCancel : AuthCode::userFallback));

    // Failures three to five: the fifth in a row locks.
    prompt.press = FakePrompt::Press::none;
    // Cleared, so the next prompt is not held back by a condition meant for the button.
    prompt.ready = nullptr;
    // Failures three, four and five: the fifth in a row locks, although a button ended the prompt
    // before them.
    bus.script(device, {"verify-no-match", "verify-no-match", "verify-no-match"});
    error = prompt1(auth);
    ASSERT_TRUE(error);
    EXPECT_EQ(describeAuthError(error).kind, "locked");
    EXPECT_FALSE(auth.fingerprintAvailability().available);
  }
}

// The unlock service's own refusals, before it touches the reader: each in a sentence of its
// own rather than the service's English description.
struct RefusalCase {
  // arrange also gets the check itself, so it can run earlier prompts on it.
  const char* name;
  std::function<void(FingerprintTest&, FingerprintAuth&)> arrange;
  std::string_view message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ServiceRefusalTable : public FingerprintTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ServiceRefusalTable, SaysWhyInItsOwnWords) {
  FingerprintAuth auth(options());
  GetParam().arrange(*this, auth);
  const auto error = prompt1(auth);
  ASSERT_TRUE(error);
  const AuthWording w = describeAuthError(error);
  EXPECT_EQ(w.kind, "failed");
  EXPECT_EQ(w.message, GetParam().message);
  // The refusal comes before any device call, so no session is recorded.
  EXPECT_EQ(bus.sessionCalls(device), Strings{}) << "the reader was touched";
  EXPECT_EQ(prompt.open, 0) << "the dialog stayed up";
}

INSTANTIATE_TEST_SUITE_P(
    UnlockService, ServiceRefusalTable,
    ::testing::Values(
        // polkit says no: this user has no session at this computer.
        RefusalCase{"not_in_active_session", [](FingerprintTest& t, FingerprintAuth&) { t.bus.setSession("none"); },
                    kNotInActiveSession},
        // Three verifications in a row ended without a finger: cancelled while the reader waited.
        RefusalCase{"cooling_down",
                    [](FingerprintTest& t, FingerprintAuth& auth) {
                      t.prompt.press = FakePrompt::Press::cancel;
                      // ASSERT inside the lambda returns from the lambda only. A failure still
                      // marks the test as failed.
                      for (int i = 0; i < 3; ++i) ASSERT_EQ(describeAuthError(t.prompt1(auth)).kind, "cancelled");
                      t.prompt.press = FakePrompt::Press::none;
                      // The three cancelled prompts touched the reader, so their calls are cleared
                      // before the refused prompt is checked.
                      t.bus.clearCalls(t.device);
                    },
                    kCoolingDown}),
    [](const auto& info) { return std::string(info.param.name); });

// Both refusals come before any dialog is shown.
TEST_F(FingerprintTest, NotEnrolledAndUnavailableAreRefusedBeforeAnyPrompt) {
  FingerprintAuth auth(options());
  bus.setFingers(device, {});
  auto error = prompt1(auth);
  ASSERT_TRUE(error);
  EXPECT_EQ(describeAuthError(error).kind, "not_set_up");
  // A removed reader ends a prompt as unavailable, whose wording is the one used when the daemon
  // is missing.
  bus.removeDevice(device);
  error = prompt1(auth);
  ASSERT_TRUE(error);
  EXPECT_EQ(describeAuthError(error).kind, "unavailable");
  EXPECT_TRUE(prompt.shown.empty());
}

}  // namespace
}  // namespace tarsel
