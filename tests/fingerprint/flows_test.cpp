// Enrol, unlock and challenge confirmation end to end inside the process: the fprintd mock
// and the unlock service on a private system bus, the device key in the service's swtpm, a
// journaling engine on 127.0.0.1.
#include "biometric/bridge/bridge_ops.h"
#include "biometric/flows/biometric.h"
#include "biometric/flows/flows.h"
#include "biometric/seal/sealed_file.h"
#include "unlockd/tpm_key.h"
#include "flow_support.h"
#include "fprint_mock.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace tarsel {
namespace {

using test::FakePrompt;
using Strings = std::vector<std::string>;
using nlohmann::json;

// Expected message when the enrolled finger set no longer matches the set the key was bound to.
// Both unlock and confirm return it under the code "invalidated", for example after a finger was
// added or removed, or after the service's per-user secret file was deleted.
constexpr std::string_view kFingerprintChanged =
    "Fingerprint unlock no longer opens this: a fingerprint was added or removed since it was turned on. Use the "
    "password, then turn fingerprint unlock on again in Settings.";
// Expected message when the device reports no enrolled fingers. It appears in the status report as
// well as in the failures of enrol, unlock and confirm.
constexpr std::string_view kNotSetUp =
    "No fingerprint is enrolled for you on this computer. Add one in your desktop's user settings or with "
    "fprintd-enroll.";
constexpr std::string_view kUnreadable = "The sealed file is missing or unreadable. Turn fingerprint unlock on again in Settings.";
// Enrolment without a token seals and later posts this exact string in place of a password. The
// tests compare its size with the wiped buffer and its text with the unlock body.
constexpr std::string_view kMarker = "asypvfc-jvajjgaxp-umqb-y19";

// Builds the reply shape that every failed flow returns: ok false, a short machine code, and a
// human message. This lets each expectation be written as one JSON equality.
json failure(std::string_view code, std::string_view message) {
  return json{{"ok", false}, {"code", code}, {"message", message}};
}
const json kOk = json{{"ok", true}};

class Flows : public ::testing::Test {
 protected:
  // Each test gets a fresh mock bus, device, prompt, engine and temporary folder. A sealed file or
  // a TPM key never carries over from one test to the next.
  void SetUp() override {
    // An empty TCTI string means the mock could not start a software TPM. The whole fixture is
    // skipped rather than failed.
    if (bus.tpmTcti().empty()) GTEST_SKIP() << "swtpm is not installed (scripts/install-deps.sh installs it)";
    device = bus.addDevice();
    bus.setFingers(device, {"right-index-finger"});
    // Prompt events go into the same journal as the engine's requests. Tests can then assert one
    // total order, such as "prompt", "prompt closed", "POST /api/unlock".
    prompt.log = [this](std::string e) { journal.add(std::move(e)); };
    BiometricFlows::Options o;
    o.presenter = prompt.presenter();
    // The fake prompt treats itself as ready only once the mock reports the device in a verify.
    // The scripted finger events then land on a running verification.
    prompt.ready = [this] { return bus.verifying(device); };
    o.busAddress = bus.address();
    // Each released secret buffer is recorded as its byte count and whether every byte was zero.
    // expectWiped checks the count and the zero flag without the tests seeing the secret itself.
    o.secretReleased = [this](const SecretBytes& s) {
      released.push_back({s.size(), s.allZero()});
    };
    flows = std::make_unique<BiometricFlows>(bio, std::move(o));
    // The fixture's own configure posts one status report and then clears the journal. Tests that
    // count status reports must subtract this first one.
    configure(engine.base(), sealedPath);
  }

  // configure, then wait for its status report.
  void configure(const std::string& url, const std::string& file) {
    // "host-token" is passed as the second argument. The tests never check it.
    bio.configure(url, "host-token", file);
    // An empty job queued behind configure's work returns only after that work has run. Clearing
    // the journal afterwards removes the status POST that configure caused.
    bio.queue().call([] {});
    journal.clear();
  }

  // One page request as the bridge runs it: a job on the queue; this thread runs the main loop.
  json run(const std::function<json(BiometricFlows&)>& flow) {
    return test::onWorker([&] { return bio.queue().call([&] { return flow(*flows); }); });
  }
  // Passing std::nullopt or an empty string enrols without a token. In that case the fixed marker
  // is sealed instead of a password taken from the engine.
  json enrol(std::optional<std::string> token) {
    return run([&](BiometricFlows& f) { return f.enrol(token); });
  }
  json unlock() {
    return run([](BiometricFlows& f) { return f.unlock(); });
  }
  json confirm(const std::string& nonce) {
    return run([&](BiometricFlows& f) { return f.confirmChallenge(nonce); });
  }
  // Leaves a working sealed file that holds the given password, and creates the service's per-user
  // secret on first use. It then clears the journal and the release record so that callers see
  // only their own effects. The ASSERT aborts only this helper, so callers continue after a failed
  // enrolment.
  void enrolled(const std::string& password = "correct horse") {
    bus.script(device, {"verify-match"});
    // The engine hands over the password as the "secret" field of the take reply. Enrolment with
    // token "tok" reads it from there.
    engine.answer("/api/biometric/enrol/take", 200, json{{"secret", password}}.dump());
    ASSERT_EQ(enrol("tok"), kOk);
    journal.clear();
    released.clear();
  }
  // Every secret buffer released so far held the given number of bytes and only zeros.
  void expectWiped(std::size_t size) {
    // Exactly one release is required. A test that releases twice must clear `released` in
    // between, as EnrolWithoutATokenSealsTheMarker does.
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].first, size);
    EXPECT_TRUE(released[0].second) << "the secret buffer was released without being wiped";
  }

  test::MockFprintd bus;
  std::string device;
  FakePrompt prompt;
  test::Journal journal;
  // The engine holds a reference to `journal`. The journal is declared above it, so it is
  // constructed first and destroyed after the engine.
  test::Engine engine{journal};
  test::TempDir folder;
  // Uses `folder`, which is declared above, so the temporary directory exists before the path is
  // formed. The wallet/biometric subfolders are not created here.
  const std::string sealedPath = folder.file("wallet/biometric/fingerprint.json");
  // The arguments are the product name, the fallback button text and the enrol purpose. Prompt
  // sentences are built from the product name and the purpose with its first letter lowered, as
  // the enrol test shows.
  Biometric bio{"Tarsel Wallet", "Use password", "Turn on fingerprint unlock for your wallet"};
  std::vector<std::pair<std::size_t, bool>> released;
  std::unique_ptr<BiometricFlows> flows;  // last: it ends before the queue

  // Seals the way the host did before the service did the TPM work: a key in the same TPM
  // whose auth value is HKDF over the service's secret for this user and the finger set,
  // and the file against its public point.
  void sealAsBefore(std::string_view password, const std::vector<std::string>& fingers = {"right-index-finger"}) {
    // Reads the unlock service's stored 32-byte secret for the current uid from its state folder.
    // That file exists only after an enrolment, which is why callers run enrolled() first.
    const SecretBytes unlockSecret =
        SecretBytes::copyOf(test::readText(bus.unlockState() + "/uid-" + std::to_string(::getuid())));
    ASSERT_EQ(unlockSecret.size(), 32u);
    std::string info;
    // Each finger name gets a NUL in front. For {"right-index-finger"} the result is one NUL
    // followed by the 18-character name, 19 bytes in all.
    for (const auto& finger : fingers) info += std::string(1, '\0') + finger;
    // HKDF-SHA256 over the service secret, the fixed label and the finger string gives a 32-byte
    // auth value. A key created with it opens only with that same secret and finger set.
    auto auth = crypto::hkdfSha256(unlockSecret.span(), crypto::bytesOf("tarsel-wallet device-key auth v2"),
                                   crypto::bytesOf(info), 32);
    ASSERT_TRUE(auth.ok());
    TpmKeyStore store(bus.tpmTcti());
    // Creates a new key in the same software TPM the service uses. Sealing against its public
    // point replaces whatever file the earlier enrolment wrote.
    auto key = store.create(auth.value());
    ASSERT_TRUE(key.ok()) << key.error().description;
    // Seals the raw password bytes without any UTF-8 check. This is how the non-UTF-8 test gets
    // bytes into the file that enrolment from JSON could not produce.
    const auto sealed = sealSecret(DeviceKeyPublic{key.value().blob, key.value().publicPoint},
                                   crypto::bytesOf(password), sealedPath, bio.sealParams());
    ASSERT_TRUE(sealed.ok()) << sealed.error().description;
  }
};

// ------------------------------------------------------------------ status

TEST_F(Flows, EveryConfigureReportsTheAvailability) {
  // With no fingers the device is unavailable. `before` counts the report already posted by SetUp,
  // so only the two new reports are compared.
  bus.setFingers(device, {});
  const std::size_t before = engine.requests("/api/biometric/status").size();
  bio.configure(engine.base(), "t1", "");
  bio.configure(engine.base(), "t2", sealedPath);
  bio.queue().call([] {});
  auto reports = engine.requests("/api/biometric/status");
  // Drops the reports that existed before the two configure calls. The cast to ptrdiff_t is needed
  // because iterator arithmetic takes a signed offset.
  reports.erase(reports.begin(), reports.begin() + static_cast<std::ptrdiff_t>(before));
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(json::parse(r.body),
              (json{{"available", false},
                    {"kind", "touchid"},
                    {"message", std::string(kNotSetUp)}}));
  }
}

TEST_F(Flows, StatusAnswersAvailabilityAndWhetherAFileIsThere) {
  json s = run([](BiometricFlows& f) { return f.status(); });
  EXPECT_EQ(s, (json{{"ok", true}, {"available", true}, {"kind", "touchid"}, {"message", ""}, {"enrolled", false}}));
  // Only existence is checked: even a directory at the path makes "enrolled" true. Status never
  // shows a prompt and never contacts the engine.
  std::filesystem::create_directories(sealedPath);  // anything at the path counts
  s = run([](BiometricFlows& f) { return f.status(); });
  EXPECT_EQ(s["enrolled"], true);
  EXPECT_TRUE(prompt.shown.empty());
  EXPECT_TRUE(journal.events().empty()) << "status is not reported to the engine";
}

// ------------------------------------------------------------------ enrol

TEST_F(Flows, EnrolWithoutANamedFileAnswersBeforeAnything) {
  // Both the missing file name and the missing fingers apply here. The file-name check is expected
  // to answer first.
  bus.setFingers(device, {});  // unavailable too: the file comes first
  configure(engine.base(), "");
  EXPECT_EQ(enrol("tok"), failure("unavailable", "The engine has not named the sealed file yet."));
  EXPECT_TRUE(prompt.shown.empty());
  EXPECT_TRUE(journal.events().empty());
}

TEST_F(Flows, EnrolWhenUnavailableAnswersWithTheCheck) {
  bus.setFingers(device, {});
  EXPECT_EQ(enrol("tok"),
            failure("unavailable", kNotSetUp));
  EXPECT_TRUE(prompt.shown.empty());
  EXPECT_TRUE(journal.events().empty());
}

TEST_F(Flows, EnrolCancelledOrFallbackLeavesEngineAndFileAlone) {
  // The old password is sealed first. A cancelled or fallback enrolment must leave both the file
  // contents and a working unlock behind.
  enrolled("old password");
  const std::string before = test::readText(sealedPath);
  // Each press is paired with its expected failure. Both presses stop right after the prompt
  // closes, so no engine request appears in the journal.
  for (auto [press, reply] : {std::pair{FakePrompt::Press::cancel, failure("cancelled", "The fingerprint check was cancelled.")},
                              std::pair{FakePrompt::Press::fallback, failure("fallback", "Enter your password.")}}) {
    prompt.press = press;
    EXPECT_EQ(enrol("tok"), reply);
    EXPECT_EQ(journal.events(), (Strings{"prompt", "prompt closed"}));
    EXPECT_EQ(test::readText(sealedPath), before);
    journal.clear();
  }
  prompt.press = FakePrompt::Press::none;
  bus.script(device, {"verify-match"});
  EXPECT_EQ(unlock(), kOk);
  EXPECT_EQ(json::parse(engine.requests("/api/unlock").back().body), (json{{"password", "old password"}}));
}

TEST_F(Flows, EnrolWithATokenTakesThePasswordOnlyAfterThePromptPassed) {
  bus.script(device, {"verify-match"});
  engine.answer("/api/biometric/enrol/take", 200, R"({"ok":true,"secret":"p\u00e4ss/w\"rd"})");
  EXPECT_EQ(enrol("tok-1"), kOk);
  // The take request comes only after the prompt closed. The password is therefore never fetched
  // for a failed finger check.
  EXPECT_EQ(journal.events(),
            (Strings{"prompt", "prompt closed", "POST /api/biometric/enrol/take", "POST /api/biometric/enrolled"}));
  EXPECT_EQ(json::parse(engine.requests("/api/biometric/enrol/take")[0].body), (json{{"token", "tok-1"}}));
  EXPECT_EQ(json::parse(engine.requests("/api/biometric/enrolled")[0].body), (json{{"kind", "touchid"}}));
  expectWiped(std::string("p\xC3\xA4ss/w\"rd").size());
  // The purpose "Turn on fingerprint unlock for your wallet" is shown with its first letter
  // lowered after "is trying to".
  EXPECT_EQ(prompt.shown[0].text.sentence, "Tarsel Wallet is trying to turn on fingerprint unlock for your wallet");

  struct stat st {};
  ASSERT_EQ(::stat(sealedPath.c_str(), &st), 0);
  // The sealed file must be readable and writable by the owner only, with mode bits exactly 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const json file = json::parse(test::readText(sealedPath));
  EXPECT_EQ(file["kind"], "touchid");
  EXPECT_EQ(file["product"], "Tarsel Wallet");

  released.clear();
  bus.script(device, {"verify-match"});
  EXPECT_EQ(unlock(), kOk);
  EXPECT_EQ(json::parse(engine.requests("/api/unlock")[0].body), (json{{"password", "p\xC3\xA4ss/w\"rd"}}));
}

TEST_F(Flows, EnrolWithoutATokenSealsTheMarker) {
  // An empty token counts the same as no token. SCOPED_TRACE labels the pass, since an optional
  // holding "" converts to true.
  for (const std::optional<std::string>& token : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    SCOPED_TRACE(token ? "empty token" : "no token");
    bus.script(device, {"verify-match"});
    EXPECT_EQ(enrol(token), kOk);
    EXPECT_EQ(journal.events(), (Strings{"prompt", "prompt closed", "POST /api/biometric/enrolled"}));
    // The wiped buffer has the marker's length, which shows that the marker itself was the sealed
    // secret.
    expectWiped(kMarker.size());
    journal.clear();
    released.clear();

    bus.script(device, {"verify-match"});
    EXPECT_EQ(unlock(), kOk);
    EXPECT_EQ(json::parse(engine.requests("/api/unlock").back().body), (json{{"password", kMarker}}));
    journal.clear();
    released.clear();
  }
}

TEST_F(Flows, EnrolWhenTheEngineDoesNotHandOverThePassword) {
  struct Row {
    guint status;
    const char* body;
    json reply;
  };
  // Rows with a missing or non-string secret get the generic message. When the engine gives a
  // string "error", that error wins, even beside ok:false with a secret. A non-string error also
  // falls back to the generic message.
  const std::vector<Row> rows = {
      {200, R"({"ok":true})", failure("engine", "the engine did not hand over the password")},
      {200, R"({"ok":true,"secret":42})", failure("engine", "the engine did not hand over the password")},
      {200, R"({"ok":false,"secret":"pw","error":"token expired"})", failure("engine", "token expired")},
      {403, R"({"error":"bad token"})", failure("engine", "bad token")},
      {500, R"({"error":7})", failure("engine", "the engine did not hand over the password")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    bus.script(device, {"verify-match"});
    engine.answer("/api/biometric/enrol/take", row.status, row.body);
    EXPECT_EQ(enrol("tok"), row.reply);
    // On every refusal no file is written, no "enrolled" report is sent and no secret buffer is
    // made.
    EXPECT_FALSE(std::filesystem::exists(sealedPath));
    EXPECT_TRUE(engine.requests("/api/biometric/enrolled").empty());
    EXPECT_TRUE(released.empty()) << "no secret was made";
  }
}

TEST_F(Flows, EnrolledRefusedKeepsAWorkingFile) {
  bus.script(device, {"verify-match"});
  engine.answer("/api/biometric/enrol/take", 200, R"({"secret":"pw1"})");
  engine.answer("/api/biometric/enrolled", 500, R"({"error":"disk full"})");
  // The file is written before the engine is told, so this failure still leaves the "pw1" file on
  // disk. Its 3-byte buffer is wiped.
  EXPECT_EQ(enrol("tok"), failure("engine", "disk full"));
  expectWiped(3);
  released.clear();
  bus.script(device, {"verify-match"});
  engine.answer("/api/biometric/enrolled", 200, R"({"ok":false})");
  engine.answer("/api/biometric/enrol/take", 200, R"({"secret":"pw2"})");
  // An "enrolled" reply of ok:false is also a failure. The second enrolment has nevertheless
  // replaced the file with "pw2", which the unlock below reads back.
  EXPECT_EQ(enrol("tok"), failure("engine", "the engine did not record the enrolment"));
  released.clear();

  bus.script(device, {"verify-match"});
  EXPECT_EQ(unlock(), kOk);
  EXPECT_EQ(json::parse(engine.requests("/api/unlock")[0].body), (json{{"password", "pw2"}}));
}

TEST_F(Flows, EnrolWithoutEngineURL) {
  configure("", sealedPath);
  bus.script(device, {"verify-match"});
  // With a token the password must come from the engine, so a missing URL stops the flow before
  // any file is written.
  EXPECT_EQ(enrol("tok"), failure("engine", "no engine URL"));
  EXPECT_FALSE(std::filesystem::exists(sealedPath));
  bus.script(device, {"verify-match"});
  EXPECT_EQ(enrol(std::nullopt), failure("engine", "no engine URL"));
  EXPECT_TRUE(std::filesystem::exists(sealedPath)) << "without a token the file is written before the engine is asked";
  expectWiped(kMarker.size());
}

// ------------------------------------------------------------------ unlock

TEST_F(Flows, UnlockWithNothingAtThePathShowsNoPrompt) {
  // Both a missing file and an empty configured path answer not_enrolled before any prompt is
  // shown.
  EXPECT_EQ(unlock(), failure("not_enrolled", "Fingerprint unlock is not turned on for this wallet."));
  configure(engine.base(), "");
  EXPECT_EQ(unlock(), failure("not_enrolled", "Fingerprint unlock is not turned on for this wallet."));
  EXPECT_TRUE(prompt.shown.empty());
  EXPECT_TRUE(journal.events().empty());
}

TEST_F(Flows, UnlockWithADirectoryAtThePathPromptsThenFindsItUnreadable) {
  // A directory passes the existence check, so the prompt runs first. Only the read afterwards
  // fails, with kUnreadable under the not_enrolled code.
  std::filesystem::create_directories(sealedPath);
  bus.script(device, {"verify-match"});
  EXPECT_EQ(unlock(), failure("not_enrolled", kUnreadable));
  EXPECT_EQ(journal.events(), (Strings{"prompt", "prompt closed"}));
}

TEST_F(Flows, UnlockPostsTheSealedPasswordAndWipesIt) {
  enrolled("correct horse");
  // A retry-scan event does not end the check: the following match still unlocks.
  bus.script(device, {"verify-retry-scan", "verify-match"});
  EXPECT_EQ(unlock(), kOk);
  EXPECT_EQ(journal.events(), (Strings{"prompt", "prompt closed", "POST /api/unlock"}));
  EXPECT_EQ(json::parse(engine.requests("/api/unlock")[0].body), (json{{"password", "correct horse"}}));
  EXPECT_EQ(prompt.shown.back().text.sentence, "Tarsel Wallet is trying to unlock your wallet");
  // 13 is the byte length of "correct horse".
  expectWiped(13);
}

TEST_F(Flows, UnlockOfAPasswordThatIsNotUtf8SendsNothingAndWipesIt) {
  // Enrolment takes the password from JSON text, so only a file sealed by other means
  // (here by hand, under the service's secret and the same finger set) can hold bytes
  // that are not UTF-8. The first enrolment makes the user's secret.
  const std::string password = "pass\xff\xfe word";
  // Seals a throwaway password through the normal path only to create the service's per-user
  // secret. sealAsBefore needs that secret.
  enrolled();
  {
    sealAsBefore(password);
  }
  released.clear();
  bus.script(device, {"verify-match"});
  // Decoding fails after unsealing, so no /api/unlock request is made. The 11-byte buffer (4 + 2
  // non-UTF-8 bytes + 5) is still wiped.
  EXPECT_EQ(unlock(), failure("seal", "The sealed password did not decode."));
  EXPECT_TRUE(engine.requests("/api/unlock").empty());
  expectWiped(password.size());
}

TEST_F(Flows, UnlockAfterAFingerWasAddedIsInvalidatedAndLeavesTheFile) {
  enrolled();
  const std::string before = test::readText(sealedPath);
  // Both a superset and a disjoint set of fingers invalidate. The file is kept byte for byte, and
  // no secret buffer is released because nothing was unsealed.
  for (const Strings& fingers : {Strings{"right-index-finger", "left-index-finger"}, Strings{"left-index-finger"}}) {
    bus.setFingers(device, fingers);
    bus.script(device, {"verify-match"});
    EXPECT_EQ(unlock(), failure("invalidated", kFingerprintChanged));
    EXPECT_TRUE(engine.requests("/api/unlock").empty());
    EXPECT_EQ(test::readText(sealedPath), before);
    EXPECT_TRUE(released.empty());
  }
  // The same set again opens it.
  bus.setFingers(device, {"right-index-finger"});
  bus.script(device, {"verify-match"});
  EXPECT_EQ(unlock(), kOk);
}

TEST_F(Flows, UnlockRefusedByTheEngine) {
  enrolled("pw");
  // An ok:false reply passes its error through, while a 502 with an empty body gets the generic
  // message. In both cases the 2-byte "pw" buffer is wiped.
  for (auto [status, body, reply] : {std::tuple{200u, R"({"ok":false,"error":"wrong password"})",
                                                failure("engine", "wrong password")},
                                     std::tuple{502u, "", failure("engine", "the engine did not unlock")}}) {
    engine.answer("/api/unlock", status, body);
    bus.script(device, {"verify-match"});
    EXPECT_EQ(unlock(), reply);
    expectWiped(2);
    released.clear();
  }
}

TEST_F(Flows, UnlockWithoutEngineURLStillPromptsAndOpens) {
  enrolled("pw");
  configure("", sealedPath);
  bus.script(device, {"verify-match"});
  // The prompt and the unsealing both run before the missing URL is noticed, so the secret is
  // still made and wiped.
  EXPECT_EQ(unlock(), failure("engine", "no engine URL"));
  EXPECT_EQ(journal.events(), (Strings{"prompt", "prompt closed"}));
  expectWiped(2);
}

TEST_F(Flows, UnlockCancelledAsksNothingOfTheEngine) {
  enrolled();
  prompt.press = FakePrompt::Press::cancel;
  EXPECT_EQ(unlock(), failure("cancelled", "The fingerprint check was cancelled."));
  EXPECT_EQ(journal.events(), (Strings{"prompt", "prompt closed"}));
}

// ------------------------------------------------------------------ confirm

TEST_F(Flows, ConfirmWithoutNonceAsksNothing) {
  // An empty nonce is refused before any request or prompt.
  EXPECT_EQ(confirm(""), failure("bad_nonce", "No challenge."));
  EXPECT_TRUE(journal.events().empty());
}

TEST_F(Flows, ConfirmPassesTheNonceUnescaped) {
  engine.answer("/api/biometric/challenge", 200, R"({"ok":true,"reason":"Send 5 TSL"})");
  bus.script(device, {"verify-match"});
  // The nonce is used as given. The query becomes "nonce=a1&b=2", with no escaping of & or =, and
  // the same text is echoed in the confirm body.
  EXPECT_EQ(confirm("a1&b=2"), kOk);
  // For a challenge, the engine is asked for the reason first, and only then is the prompt shown.
  EXPECT_EQ(journal.events(), (Strings{"GET /api/biometric/challenge", "prompt", "prompt closed",
                                       "POST /api/biometric/confirm"}));
  EXPECT_EQ(engine.requests("/api/biometric/challenge")[0].query, "nonce=a1&b=2");
  EXPECT_EQ(json::parse(engine.requests("/api/biometric/confirm")[0].body), (json{{"nonce", "a1&b=2"}}));
  // The reason "Send 5 TSL" is shown with its first letter lowered.
  EXPECT_EQ(prompt.shown[0].text.sentence, "Tarsel Wallet is trying to send 5 TSL");
}

TEST_F(Flows, ConfirmWithASpaceInTheNonceHasNoAddress) {
  // A nonce containing a space yields no request address, so the flow answers "no engine URL"
  // without contacting the engine.
  EXPECT_EQ(confirm("a b"), failure("engine", "no engine URL"));
  EXPECT_TRUE(journal.events().empty());
}

TEST_F(Flows, ConfirmWhenTheEngineGivesNoReason) {
  // A missing or non-string reason is treated as an unknown challenge. A non-200 reply with a
  // string error uses that error, even when a reason is present.
  for (auto [status, body, message] :
       {std::tuple{200u, R"({"ok":true})", "the engine does not know this challenge"},
        std::tuple{200u, R"({"ok":true,"reason":5})", "the engine does not know this challenge"},
        std::tuple{404u, R"({"reason":"x","error":"unknown nonce"})", "unknown nonce"}}) {
    engine.answer("/api/biometric/challenge", status, body);
    EXPECT_EQ(confirm("n1"), failure("engine", message));
  }
  EXPECT_TRUE(prompt.shown.empty());
  EXPECT_TRUE(engine.requests("/api/biometric/confirm").empty());
}

TEST_F(Flows, ConfirmShowsALongReasonCut) {
  const std::string reason(100, 'W');
  engine.answer("/api/biometric/challenge", 200, json{{"reason", reason}}.dump());
  bus.script(device, {"verify-match"});
  EXPECT_EQ(confirm("n1"), kOk);
  // Of the 100-character reason, only the first 80 characters are shown: a lowered "w" followed by
  // 79 "W".
  EXPECT_EQ(prompt.shown[0].text.sentence, "Tarsel Wallet is trying to w" + std::string(79, 'W'));
}

TEST_F(Flows, ConfirmWithASealedFileChecksTheKey) {
  enrolled();
  engine.answer("/api/biometric/challenge", 200, R"({"reason":"Approve"})");
  bus.script(device, {"verify-match"});
  EXPECT_EQ(confirm("n1"), kOk);
  EXPECT_EQ(engine.requests("/api/biometric/confirm").size(), 1u);

  // A thumb added after enrolment changes the finger set. With a sealed file present, confirm
  // checks the key and refuses before posting.
  bus.setFingers(device, {"right-index-finger", "right-thumb"});
  bus.script(device, {"verify-match"});
  EXPECT_EQ(confirm("n2"), failure("invalidated", kFingerprintChanged));
  EXPECT_EQ(engine.requests("/api/biometric/confirm").size(), 1u) << "a confirmation was sent";
}

TEST_F(Flows, ConfirmWithoutASealedFileTheFingerAloneConfirms) {
  // With no sealed file, any enrolled finger confirms. The finger set plays no part.
  bus.setFingers(device, {"left-thumb"});
  engine.answer("/api/biometric/challenge", 200, R"({"reason":"Approve"})");
  bus.script(device, {"verify-match"});
  EXPECT_EQ(confirm("n1"), kOk);
  EXPECT_EQ(engine.requests("/api/biometric/confirm").size(), 1u);
}

TEST_F(Flows, ConfirmFallbackOrRefusal) {
  engine.answer("/api/biometric/challenge", 200, R"({"reason":"Approve"})");
  prompt.press = FakePrompt::Press::fallback;
  EXPECT_EQ(confirm("n1"), failure("fallback", "Enter your password."));
  EXPECT_TRUE(engine.requests("/api/biometric/confirm").empty());

  prompt.press = FakePrompt::Press::none;
  // A 409 with an empty body gives the generic refusal. The next case shows that a string error
  // from the engine replaces it.
  engine.answer("/api/biometric/confirm", 409, "");
  bus.script(device, {"verify-match"});
  EXPECT_EQ(confirm("n1"), failure("engine", "the engine refused the confirmation"));
  engine.answer("/api/biometric/confirm", 200, R"({"ok":false,"error":"expired"})");
  bus.script(device, {"verify-match"});
  EXPECT_EQ(confirm("n1"), failure("engine", "expired"));
}

TEST_F(Flows, NotSetUpReachesUnlockAndConfirmAsItsOwnCode) {
  enrolled();
  bus.setFingers(device, {});
  const json notSetUp = failure("not_set_up", kNotSetUp);
  // With no fingers, both unlock and confirm answer not_set_up without prompting. The one recorded
  // prompt is the enrolment's.
  EXPECT_EQ(unlock(), notSetUp);
  engine.answer("/api/biometric/challenge", 200, R"({"reason":"Approve"})");
  EXPECT_EQ(confirm("n1"), notSetUp);
  EXPECT_TRUE(prompt.shown.size() == 1u) << "only the enrolment prompted";
}

// ------------------------------------------------------------------ the bridge's op table

TEST_F(Flows, EachPageOpReachesItsFlowAndAllButStatusAreReported) {
  const json notEnrolled = failure("not_enrolled", "Fingerprint unlock is not turned on for this wallet.");
  struct Case {
    json body;
    json reply;
    // The report body carries the op name in front of the reply's fields.
    std::optional<json> report;  // none: the engine hears nothing
  };
  const Case cases[] = {
      {{{"op", "status"}},
       {{"ok", true}, {"available", true}, {"kind", "touchid"}, {"message", ""}, {"enrolled", false}},
       std::nullopt},
      {{{"op", "unlock"}}, notEnrolled,
       json{{"op", "unlock"}, {"ok", false}, {"code", "not_enrolled"}, {"message", notEnrolled["message"]}}},
      {{{"op", "confirm"}}, failure("bad_nonce", "No challenge."),
       json{{"op", "confirm"}, {"ok", false}, {"code", "bad_nonce"}, {"message", "No challenge."}}},
      {{{"op", "wipe"}}, failure("bad_op", "unknown op wipe"),
       json{{"op", "wipe"}, {"ok", false}, {"code", "bad_op"}, {"message", "unknown op wipe"}}},
      {{{"op", 5}}, failure("bad_op", "unknown op "),
       json{{"op", ""}, {"ok", false}, {"code", "bad_op"}, {"message", "unknown op "}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const std::size_t before = engine.requests("/api/biometric/report").size();
    // Runs the bridge dispatch as a queued job on a worker thread, the same way run() does for a
    // single flow.
    const json reply =
        test::onWorker([&] { return bio.queue().call([&] { return answerBridgeRequest(bio, *flows, c.body); }); });
    EXPECT_EQ(reply, c.reply);
    const auto reports = engine.requests("/api/biometric/report");
    if (!c.report) {
      EXPECT_EQ(reports.size(), before);
      continue;
    }
    // Every op except status adds exactly one POST to /api/biometric/report.
    ASSERT_EQ(reports.size(), before + 1);
    EXPECT_EQ(reports.back().method, "POST");
    EXPECT_EQ(json::parse(reports.back().body), *c.report);
  }
  EXPECT_TRUE(prompt.shown.empty());
}

TEST_F(Flows, AFileSealedByThePreviousVersionOpens) {
  // Creates the service's secret first. sealAsBefore then replaces the file with one sealed under
  // a new TPM key derived from that secret.
  enrolled();  // the service's secret for this user
  sealAsBefore("sealed before");
  bus.script(device, {"verify-match"});
  EXPECT_EQ(unlock(), kOk);
  EXPECT_EQ(json::parse(engine.requests("/api/unlock")[0].body), (json{{"password", "sealed before"}}));
}

TEST_F(Flows, AClearedTpmMakesTheKeyNotUsableAfterThePromptAndEnrolmentMendsIt) {
  enrolled();
  const std::string before = test::readText(sealedPath);
  // After the TPM is cleared, the key blob in the untouched file no longer loads. The failure
  // appears only after the prompt and is reported as invalidated.
  bus.clearTpm();
  bus.script(device, {"verify-match"});
  const json reply = unlock();
  EXPECT_EQ(reply["code"], "invalidated");
  const std::string message = reply.value("message", "");
  EXPECT_NE(message.find("the sealed key is not usable (the key was made by another TPM, or this TPM was cleared"),
            std::string::npos)
      << message;
  EXPECT_EQ(journal.events(), (Strings{"prompt", "prompt closed"}));
  EXPECT_EQ(test::readText(sealedPath), before);
  bus.script(device, {"verify-match"});
  engine.answer("/api/biometric/challenge", 200, R"({"reason":"Approve"})");
  // Confirm also checks the key because a sealed file exists, so it fails the same way.
  EXPECT_EQ(confirm("n1")["code"], "invalidated");

  // A new enrolment makes a key in the cleared TPM and overwrites the file, which mends unlock.
  enrolled();
  bus.script(device, {"verify-match"});
  EXPECT_EQ(unlock(), kOk);
}

// ------------------------------------------------------------------ what the seal withstands

// The auth value as keys were bound before the unlock service: SHA-256 over a label and
// the finger names. Public facts only; kept here to show it no longer opens anything.
SecretBytes publicFingerSetValue(const std::vector<std::string>& sorted) {
  // A fixed label followed by a NUL before each finger name, all hashed with SHA-256. Every input
  // here can be known without the service's secret.
  std::string bytes = "tarsel-wallet finger-set auth v1";
  for (const auto& finger : sorted) {
    bytes.push_back('\0');
    bytes += finger;
  }
  SecretBytes value(32);
  unsigned int length = 0;
  // EVP_Digest writes the 32-byte SHA-256 into `value` and sets `length`; a return of 1 means
  // success.
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), value.data(), &length, EVP_sha256(), nullptr), 1);
  return value;
}

TEST_F(Flows, NoSetOfFingerNamesOpensTheKeyWithoutTheServicesSecret) {
  // What a process of the same user has: the sealed file, the TPM, and the finger names.
  const Strings all = {"left-index-finger",  "left-little-finger", "left-middle-finger", "left-ring-finger",
                       "left-thumb",         "right-index-finger", "right-little-finger", "right-middle-finger",
                       "right-ring-finger",  "right-thumb"};
  // Two fingers are enrolled, so the real set is one of the 1024 subsets tried below.
  bus.setFingers(device, {"left-thumb", "right-index-finger"});
  enrolled();
  auto bytes = readSealedFile(sealedPath);
  ASSERT_TRUE(bytes);
  // The file's stored ephemeral public key is rebuilt as the peer point for a key agreement with
  // the TPM key.
  auto eph = crypto::publicKeyFromRaw(bytes.value().eph);
  ASSERT_TRUE(eph);
  const crypto::RawPoint peer = *crypto::rawPublicKey(eph.value().get());
  TpmKeyStore store(bus.tpmTcti());
  int refused = 0;
  // Ten finger names give 2^10 = 1024 masks, including mask 0, the empty set. Names are taken in
  // the order of `all`, which is already sorted.
  for (unsigned mask = 0; mask < (1u << all.size()); ++mask) {
    Strings set;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if ((mask & (1u << i)) != 0) set.push_back(all[i]);
    }
    auto key = store.restore(bytes.value().key, publicFingerSetValue(set));
    // The blob must load for every candidate. Only the agreement, which needs the auth value, is
    // expected to fail, and always with badAuth.
    ASSERT_TRUE(key) << "the key blob itself did not load";
    auto agreed = key.value()->agree(peer);
    ASSERT_FALSE(agreed) << "the key answered to the public finger set of mask " << mask;
    EXPECT_EQ(agreed.error().kind, KeyError::Kind::badAuth);
    ++refused;
  }
  // 1024 refusals means no subset worked, including the real two-finger set hashed this way.
  EXPECT_EQ(refused, 1 << all.size());
  // The real way still opens it.
  bus.script(device, {"verify-match"});
  EXPECT_EQ(unlock(), kOk);
}

TEST_F(Flows, UnlockIsInvalidatedOnceTheServiceForgotTheUsersSecret) {
  enrolled();
  const std::string secretFile = bus.unlockState() + "/uid-" + std::to_string(::getuid());
  ASSERT_TRUE(std::filesystem::exists(secretFile));
  // Without the per-user secret the auth value cannot be rebuilt. Unlock therefore reports a
  // changed finger set and posts nothing.
  std::filesystem::remove(secretFile);
  bus.script(device, {"verify-match"});
  EXPECT_EQ(unlock(), failure("invalidated", kFingerprintChanged));
  EXPECT_TRUE(engine.requests("/api/unlock").empty());
  // Turning it on again binds the key to the new secret.
  enrolled();
  bus.script(device, {"verify-match"});
  EXPECT_EQ(unlock(), kOk);
}

}  // namespace
}  // namespace tarsel
