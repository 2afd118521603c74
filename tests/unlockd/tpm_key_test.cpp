// The unlock service's TPM key store and key work against a real software TPM (swtpm,
// tests/support) started by the test.
#include "common/glib_ptr.h"
#include "support/swtpm.h"
#include "unlockd/key_work.h"
#include "unlockd/tpm_key.h"

#include <gtest/gtest.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>

#include <memory>
#include <utility>

namespace tarsel {
namespace {

// A 32-byte auth value with every byte set to `fill`, so fills such as 0x42 and 0x43 give
// different values.
SecretBytes authValue(std::uint8_t fill) {
  SecretBytes auth(32);
  std::fill(auth.data(), auth.data() + auth.size(), fill);
  return auth;
}

// How many objects and sessions are loaded in the TPM right now.
std::pair<std::uint32_t, std::uint32_t> loadedHandles(const test::Swtpm& tpm) {
  // A separate TCTI and ESYS connection of its own, so the counts cover the whole TPM and not only
  // the store's connection.
  TSS2_TCTI_CONTEXT* tcti = nullptr;
  ESYS_CONTEXT* ctx = nullptr;
  const std::string conf = tpm.tcti();
  EXPECT_EQ(Tss2_TctiLdr_Initialize(conf.c_str(), &tcti), TSS2_RC_SUCCESS);
  EXPECT_EQ(Esys_Initialize(&ctx, tcti, nullptr), TSS2_RC_SUCCESS);
  const auto count = [ctx](std::uint32_t first) {
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA* data = nullptr;
    // At most 64 handles are listed from `first` onward, and `more` is not checked.
    EXPECT_EQ(Esys_GetCapability(ctx, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES, first, 64, &more,
                                 &data),
              TSS2_RC_SUCCESS);
    // When no data comes back the count is 999, so a failed query can never pass as "nothing
    // loaded".
    const std::uint32_t n = data != nullptr ? data->data.handles.count : 999;
    Esys_Free(data);
    return n;
  };
  // Objects are counted from the transient range and sessions from the loaded-session range; the
  // connection is closed before returning.
  const auto result = std::make_pair(count(TPM2_TRANSIENT_FIRST), count(TPM2_LOADED_SESSION_FIRST));
  Esys_Finalize(&ctx);
  Tss2_TctiLdr_Finalize(&tcti);
  return result;
}

class Tpm : public ::testing::Test {
 protected:
  // Without swtpm on PATH the test is skipped; otherwise each test gets a fresh swtpm and a store
  // connected to it.
  void SetUp() override {
    GCharPtr found(g_find_program_in_path("swtpm"));
    if (!found) GTEST_SKIP() << "swtpm is not installed (scripts/install-deps.sh installs it); TPM tests skipped";
    tpm_ = std::make_unique<test::Swtpm>();
    store_ = std::make_unique<TpmKeyStore>(tpm_->tcti());
  }

  // Restores the blob with the given auth and agrees with `peer`; a restore error is passed on
  // unchanged.
  Result<SecretBytes, KeyError> agree(std::span<const std::uint8_t> blob, const SecretBytes& auth,
                                      const crypto::RawPoint& peer) {
    auto key = store_->restore(blob, auth);
    if (!key) return std::move(key).error();
    return key.value()->agree(peer);
  }

  std::unique_ptr<test::Swtpm> tpm_;
  std::unique_ptr<TpmKeyStore> store_;
  SecretBytes auth_ = authValue(0x42);
};

TEST_F(Tpm, AgreementMatchesOpenSSL) {
  ASSERT_EQ(store_->check(), std::nullopt);
  const auto made = store_->create(auth_);
  ASSERT_TRUE(made.ok()) << made.error().description;
  EXPECT_EQ(made.value().blob[0], 1);  // format version

  // The expected secret is computed in software from a fresh P-256 key and the TPM key's public
  // point, for comparison with the TPM's result.
  const auto eph = crypto::generateP256();
  const auto ephPoint = crypto::rawPublicKey(eph.get());
  auto tpmPublic = crypto::publicKeyFromRaw(made.value().publicPoint);
  ASSERT_TRUE(ephPoint && tpmPublic.ok());
  const auto expected = crypto::agree(eph.get(), tpmPublic.value().get());
  ASSERT_TRUE(expected.ok());

  const auto shared = agree(made.value().blob, auth_, *ephPoint);
  ASSERT_TRUE(shared.ok()) << shared.error().description;
  EXPECT_TRUE(shared.value() == expected.value());
}

TEST_F(Tpm, WrongAuthIsRefusedEveryTimeWithoutLockout) {
  const auto made = store_->create(auth_);
  ASSERT_TRUE(made.ok()) << made.error().description;
  const auto peer = *crypto::rawPublicKey(crypto::generateP256().get());
  // Five wrong tries, each reported as badAuth, and the right auth still succeeds afterwards, so
  // the refusals did not lock the key.
  for (int i = 0; i < 5; ++i) {
    const auto refused = agree(made.value().blob, authValue(0x43), peer);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, KeyError::Kind::badAuth) << refused.error().description;
    EXPECT_FALSE(refused.error().description.empty());
  }
  EXPECT_TRUE(agree(made.value().blob, auth_, peer).ok());
}

TEST_F(Tpm, DamagedBlobIsNotUsable) {
  const auto made = store_->create(auth_);
  ASSERT_TRUE(made.ok()) << made.error().description;
  auto tampered = made.value().blob;
  // One bit is flipped five bytes from the end; restore must report notUsable with a description.
  tampered[tampered.size() - 5] ^= 0x01;  // inside the private part
  const auto restored = store_->restore(tampered, auth_);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().kind, KeyError::Kind::notUsable);
  EXPECT_FALSE(restored.error().description.empty());

  // The blob is cut to lengths 0, 1 and size - 1; each must be refused as notUsable.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, made.value().blob.size() - 1}) {
    const std::span<const std::uint8_t> part(made.value().blob.data(), cut);
    const auto shortened = store_->restore(part, auth_);
    ASSERT_FALSE(shortened.ok()) << cut;
    EXPECT_EQ(shortened.error().kind, KeyError::Kind::notUsable);
  }
  auto otherVersion = made.value().blob;
  // Version 2 is refused.
  otherVersion[0] = 2;
  EXPECT_FALSE(store_->restore(otherVersion, auth_).ok());

  // Empty areas are a damaged blob, told apart before anything goes to the TPM; so is an area whose size disagrees with what it holds.
  for (const crypto::Bytes& odd : {crypto::Bytes{1, 0, 0, 0, 0, 0, 0}, crypto::Bytes{1, 0, 0, 0, 1, 0, 1, 0}}) {
    const auto restoredOdd = store_->restore(odd, auth_);
    ASSERT_FALSE(restoredOdd.ok());
    // Both blobs must give this exact description.
    EXPECT_EQ(restoredOdd.error().description, "the key blob is damaged or of an unknown version");
  }
  // A real blob reads and writes back byte for byte.
  const auto parts = unmarshalKeyBlob(made.value().blob);
  ASSERT_TRUE(parts);
  EXPECT_EQ(marshalKeyBlob(*parts), made.value().blob);
}

TEST_F(Tpm, BlobOfAnotherTpmIsNotUsable) {
  const auto made = store_->create(auth_);
  ASSERT_TRUE(made.ok()) << made.error().description;
  // A second swtpm with its own folder and state.
  test::Swtpm other;
  TpmKeyStore otherStore(other.tcti());
  const auto restored = otherStore.restore(made.value().blob, auth_);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().kind, KeyError::Kind::notUsable);
  EXPECT_NE(restored.error().description.find("another TPM"), std::string::npos) << restored.error().description;
}

TEST_F(Tpm, LeavesNothingLoaded) {
  const auto peer = *crypto::rawPublicKey(crypto::generateP256().get());
  // Far more rounds than the TPM has object slots, with failures among them.
  for (int i = 0; i < 12; ++i) {
    const auto made = store_->create(auth_);
    ASSERT_TRUE(made.ok()) << i << ": " << made.error().description;
    ASSERT_TRUE(agree(made.value().blob, auth_, peer).ok()) << i;
    // The wrong auth and the tampered blob are failures that happen after a successful agreement.
    EXPECT_FALSE(agree(made.value().blob, authValue(1), peer).ok());
    auto tampered = made.value().blob;
    tampered.back() ^= 0x01;
    EXPECT_FALSE(store_->restore(tampered, auth_).ok());
  }
  // After every round, including the failed ones, no object or session may remain loaded.
  ASSERT_EQ(store_->check(), std::nullopt);
  const auto [objects, sessions] = loadedHandles(*tpm_);
  EXPECT_EQ(objects, 0U);
  EXPECT_EQ(sessions, 0U);
}

// The key work as a verification runs it: prepared before the finger with the user's
// secret and fingers, run after the match.
class KeyWorkOnTpm : public Tpm {
 protected:
  // The secret is left at its default value.
  unlock::Secret secret_;  // zeros: any fixed secret does
  const std::vector<std::string> fingers_{"right-index-finger"};

  // Create's output is the TPM key's public point (kPointSize bytes) followed by the blob; the two
  // are split apart here and optionally handed back, then opened against the fixture's ephemeral
  // point with `fingersAtOpen`.
  Result<SecretBytes, unlock::Failure> createThenOpen(const std::vector<std::string>& fingersAtOpen,
                                                      crypto::RawPoint* tpmPoint = nullptr,
                                                      crypto::Bytes* blobOut = nullptr) {
    auto create = unlock::KeyWork::create(*store_);
    EXPECT_EQ(create->prepare(secret_, fingers_), std::nullopt);
    auto made = create->run();
    if (!made) return std::move(made).error();
    EXPECT_GT(made.value().size(), unlock::kPointSize);
    crypto::RawPoint point{};
    std::copy_n(made.value().data(), unlock::kPointSize, point.begin());
    crypto::Bytes blob(made.value().data() + unlock::kPointSize, made.value().data() + made.value().size());
    if (tpmPoint != nullptr) *tpmPoint = point;
    if (blobOut != nullptr) *blobOut = blob;
    auto open = unlock::KeyWork::open(*store_, blob, ephPoint_);
    // A refusal from prepare is returned before run, matching the order of a real verification.
    if (auto refused = open->prepare(secret_, fingersAtOpen)) return *refused;
    return open->run();
  }

  crypto::PkeyPtr eph_ = crypto::generateP256();
  crypto::RawPoint ephPoint_ = *crypto::rawPublicKey(eph_.get());
};

TEST_F(KeyWorkOnTpm, CreateThenOpenGivesTheSoftwareAgreement) {
  crypto::RawPoint point{};
  const auto shared = createThenOpen(fingers_, &point);
  ASSERT_TRUE(shared.ok()) << shared.error().message;
  auto tpmPublic = crypto::publicKeyFromRaw(point);
  ASSERT_TRUE(tpmPublic.ok());
  const auto expected = crypto::agree(eph_.get(), tpmPublic.value().get());
  ASSERT_TRUE(expected.ok());
  EXPECT_TRUE(shared.value() == expected.value());
  const auto [objects, sessions] = loadedHandles(*tpm_);
  EXPECT_EQ(objects, 0U);
  EXPECT_EQ(sessions, 0U);
}

TEST_F(KeyWorkOnTpm, AnotherFingerSetIsRefusedAndAnotherTpmIsNotUsableAfterTheMatch) {
  // Opening with a finger set other than the one used at creation is refused as keyRefused.
  const auto changed = createThenOpen({"left-thumb", "right-index-finger"});
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().code, unlock::Error::keyRefused) << changed.error().message;

  crypto::Bytes blob;
  ASSERT_TRUE(createThenOpen(fingers_, nullptr, &blob).ok());
  test::Swtpm other;
  TpmKeyStore otherStore(other.tcti());
  // A blob made on the fixture's TPM is opened against a different swtpm.
  auto open = unlock::KeyWork::open(otherStore, blob, ephPoint_);
  // Told only after the match, so that the prompt comes first as for any other fault.
  EXPECT_EQ(open->prepare(secret_, fingers_), std::nullopt);
  const auto elsewhere = open->run();
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error().code, unlock::Error::keyNotUsable);
  EXPECT_NE(elsewhere.error().message.find("another TPM"), std::string::npos) << elsewhere.error().message;
}

TEST(KeyWork, NoTpmIsToldBeforeTheFinger) {
  // A device path that does not exist, so both create and open must report noTPM from prepare,
  // before run.
  TpmKeyStore missing("device:/nonexistent/tpmrm0");
  const unlock::Secret secret;
  const crypto::RawPoint point{};
  std::unique_ptr<unlock::KeyWork> works[] = {unlock::KeyWork::create(missing),
                                               unlock::KeyWork::open(missing, {1, 2, 3}, point)};
  for (auto& work : works) {
    const auto refused = work->prepare(secret, {"right-index-finger"});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, unlock::Error::noTPM);
  }
}

// Keys made by earlier versions were bound to this very derivation: it must not change.
TEST(KeyWork, TheAuthValueIsTheOneKeysWereAlwaysMadeWith) {
  // The secret holds bytes 0 to 31.
  std::array<std::uint8_t, 32> secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
  const auto hex = [](const SecretBytes& s) {
    std::string out;
    for (const auto b : s.span()) out += std::string(1, "0123456789abcdef"[b >> 4]) + "0123456789abcdef"[b & 0xF];
    return out;
  };
  // Fixed expected outputs; the set here has a duplicate name and is out of order.
  EXPECT_EQ(hex(unlock::deviceKeyAuthValue(secret, {"right-index-finger", "left-thumb", "left-thumb"})),
            "2828474b3f3cac67c0e34a9e44c60ce2ce18c83b6332c9e7b28281d4d743b9c0");
  EXPECT_EQ(hex(unlock::deviceKeyAuthValue(secret, {})),
            "daed1759582043fb15dd6bf3ab8ba6d26ffdd9617e16ca63ffc634bb673f59e2");
  // Names are kept apart: no two sets give the same value.
  EXPECT_FALSE(unlock::deviceKeyAuthValue(secret, {"ab", "c"}) == unlock::deviceKeyAuthValue(secret, {"a", "bc"}));
  // An empty set and a set holding one empty name must also differ.
  EXPECT_FALSE(unlock::deviceKeyAuthValue(secret, {}) == unlock::deviceKeyAuthValue(secret, {""}));
}

TEST(TpmStore, SaysWhatIsMissing) {
  // The default TCTI configuration string.
  EXPECT_EQ(std::string(TpmKeyStore::kDefaultTcti), "device:/dev/tpmrm0");
  TpmKeyStore missing("device:/nonexistent/tpmrm0");
  const auto why = missing.check();
  ASSERT_TRUE(why);
  // The message names the missing device path.
  EXPECT_NE(why->find("no TPM 2.0 device at /nonexistent/tpmrm0"), std::string::npos) << *why;
  const auto made = missing.create(authValue(1));
  ASSERT_FALSE(made.ok());
  // create reports an unreachable TPM as unavailable.
  EXPECT_EQ(made.error().kind, KeyError::Kind::unavailable);
}

}  // namespace
}  // namespace tarsel
