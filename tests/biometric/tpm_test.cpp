// The TPM key store against a real software TPM (swtpm, tests/support) started by the test.
#include "biometric/flows/biometric.h"
#include "biometric/tpm_key_store.h"
#include "common/glib_ptr.h"
#include "support/swtpm.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>

#include <memory>
#include <utility>

namespace tarsel {
namespace {

// How many objects and sessions are loaded in the TPM right now.
std::pair<std::uint32_t, std::uint32_t> loadedHandles(const test::Swtpm& tpm) {
  // Opens its own TCTI and ESYS context, apart from the store's, so the counts come from the TPM
  // itself and not from what the store believes it left loaded.
  TSS2_TCTI_CONTEXT* tcti = nullptr;
  ESYS_CONTEXT* ctx = nullptr;
  const std::string conf = tpm.tcti();
  EXPECT_EQ(Tss2_TctiLdr_Initialize(conf.c_str(), &tcti), TSS2_RC_SUCCESS);
  EXPECT_EQ(Esys_Initialize(&ctx, tcti, nullptr), TSS2_RC_SUCCESS);
  // Asks for up to 64 handles starting at first, which selects the range: transient objects or
  // loaded sessions.
  const auto count = [ctx](std::uint32_t first) {
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA* data = nullptr;
    EXPECT_EQ(Esys_GetCapability(ctx, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES, first, 64, &more,
                                 &data),
              TSS2_RC_SUCCESS);
    // If the query gave no data, 999 is returned so that a caller comparing against zero fails
    // instead of passing.
    const std::uint32_t n = data != nullptr ? data->data.handles.count : 999;
    Esys_Free(data);
    return n;
  };
  const auto result = std::make_pair(count(TPM2_TRANSIENT_FIRST), count(TPM2_LOADED_SESSION_FIRST));
  // Finalised in reverse order of initialising, since the ESYS context was built on the TCTI.
  Esys_Finalize(&ctx);
  Tss2_TctiLdr_Finalize(&tcti);
  return result;
}

class Tpm : public ::testing::Test {
 protected:
  void SetUp() override {
    GCharPtr found(g_find_program_in_path("swtpm"));
    // Skipping in SetUp stops the test before its body runs, so no test body meets a null tpm_ or
    // store_.
    if (!found) GTEST_SKIP() << "swtpm is not installed (scripts/install-deps.sh installs it); TPM tests skipped";
    tpm_ = std::make_unique<test::Swtpm>();
    // The store talks to the started software TPM through the TCTI string it reports, not to the
    // default device.
    store_ = std::make_unique<TpmKeyStore>(tpm_->tcti());
  }

  // A failed restore is returned as its own KeyError, so tests see restore's kind unchanged; only
  // a restored key runs the ECDH agreement with peer.
  Result<SecretBytes, KeyError> agree(std::span<const std::uint8_t> blob, const SecretBytes& auth,
                                      const crypto::RawPoint& peer) {
    auto key = store_->restore(blob, auth);
    if (!key) return std::move(key).error();
    return key.value()->agree(peer);
  }

  std::unique_ptr<test::Swtpm> tpm_;
  std::unique_ptr<TpmKeyStore> store_;
  // The 0x42 fill is the right auth for every key these tests create; other fills play wrong ones.
  SecretBytes auth_ = test::authValue(0x42);
};

TEST_F(Tpm, AgreementMatchesOpenSSL) {
  // nullopt from check means no problem was found with the TPM.
  ASSERT_EQ(store_->check(), std::nullopt);
  const auto made = store_->create(auth_);
  ASSERT_TRUE(made.ok()) << made.error().description;
  EXPECT_EQ(made.value().blob[0], 1);  // format version

  // ECDH gives both sides the same secret: software agrees the ephemeral key with the TPM key's
  // public point, and the TPM agrees its key with the ephemeral point.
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
  // Five wrong attempts in a row must each be refused as badAuth with a description, and the right
  // auth must still work afterwards, which a TPM in dictionary-attack lockout would refuse.
  for (int i = 0; i < 5; ++i) {
    const auto refused = agree(made.value().blob, test::authValue(0x43), peer);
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
  tampered[tampered.size() - 5] ^= 0x01;  // inside the private part
  const auto restored = store_->restore(tampered, auth_);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().kind, KeyError::Kind::notUsable);
  EXPECT_FALSE(restored.error().description.empty());

  // Lengths 0, 1 and one byte short of the whole blob must all be refused as notUsable.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, made.value().blob.size() - 1}) {
    const std::span<const std::uint8_t> part(made.value().blob.data(), cut);
    const auto shortened = store_->restore(part, auth_);
    ASSERT_FALSE(shortened.ok()) << cut;
    EXPECT_EQ(shortened.error().kind, KeyError::Kind::notUsable);
  }
  auto otherVersion = made.value().blob;
  // The first byte is the format version; 2 must not be read as version 1.
  otherVersion[0] = 2;
  EXPECT_FALSE(store_->restore(otherVersion, auth_).ok());

  // Empty areas are a damaged blob, told apart before anything goes to the TPM; so is an area whose size disagrees with what it holds.
  for (const crypto::Bytes& odd : {crypto::Bytes{1, 0, 0, 0, 0, 0, 0}, crypto::Bytes{1, 0, 0, 0, 1, 0, 1, 0}}) {
    const auto restoredOdd = store_->restore(odd, auth_);
    ASSERT_FALSE(restoredOdd.ok());
    // Checked by exact text, so these odd blobs must reach the store's damaged-blob message and
    // not some later TPM error.
    EXPECT_EQ(restoredOdd.error().description, "the key blob is damaged or of an unknown version");
  }
  // A real blob reads and writes back byte for byte.
  const auto parts = unmarshalKeyBlob(made.value().blob);
  // Unmarshalling and marshalling again must give the same bytes, so the parts hold everything the
  // blob carries.
  ASSERT_TRUE(parts);
  EXPECT_EQ(marshalKeyBlob(*parts), made.value().blob);
}

TEST_F(Tpm, BlobOfAnotherTpmIsNotUsable) {
  const auto made = store_->create(auth_);
  ASSERT_TRUE(made.ok()) << made.error().description;
  // A second Swtpm is a separate TPM, so a blob created by the first cannot be loaded there and
  // the description must say why.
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
    EXPECT_FALSE(agree(made.value().blob, test::authValue(1), peer).ok());
    auto tampered = made.value().blob;
    tampered.back() ^= 0x01;
    EXPECT_FALSE(store_->restore(tampered, auth_).ok());
  }
  ASSERT_EQ(store_->check(), std::nullopt);
  // After every round, failures included, the TPM's own counts of objects and sessions must be
  // zero, so every path flushes what it loaded.
  const auto [objects, sessions] = loadedHandles(*tpm_);
  EXPECT_EQ(objects, 0U);
  EXPECT_EQ(sessions, 0U);
}

TEST_F(Tpm, SealsAndOpensTheFile) {
  test::TempDir dir;
  const auto file = dir.file("sealed.json");
  const Biometric bio("Tarsel Wallet", "Use password", "Turn on fingerprint unlock for your wallet");
  // Seals "hunter2" under a key of this store into sealed.json; opening with the same store and
  // auth must give the same bytes back.
  const auto sealed = sealSecret(*store_, auth_, crypto::bytesOf("hunter2"), file, bio.sealParams());
  ASSERT_TRUE(sealed.ok()) << sealed.error().description;

  const auto opened = openSealed(*store_, auth_, file, bio.sealParams());
  ASSERT_TRUE(opened.ok()) << opened.error().dict.dump();
  EXPECT_EQ(opened.value().view(), "hunter2");
  EXPECT_TRUE(checkSealedKey(*store_, auth_, file, bio.sealParams()).ok());

  // A finger added or removed: another auth value.
  const auto changed = openSealed(*store_, test::authValue(0x44), file, bio.sealParams());
  ASSERT_FALSE(changed.ok());
  // A changed auth value is reported as "invalidated" with the fingerprint message, both when
  // opening and when only checking the key.
  EXPECT_EQ(changed.error().dict, failureReply("invalidated", kFingerprintMessage));
  const auto checked = checkSealedKey(*store_, test::authValue(0x44), file, bio.sealParams());
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().dict, failureReply("invalidated", kFingerprintMessage));

  // Another (or a cleared) TPM: the sealed key is not usable, with the reason.
  test::Swtpm other;
  TpmKeyStore otherStore(other.tcti());
  const auto elsewhere = openSealed(otherStore, auth_, file, bio.sealParams());
  ASSERT_FALSE(elsewhere.ok());
  // A store on another TPM also answers "invalidated", with a message naming the not-usable
  // reason.
  EXPECT_EQ(elsewhere.error().dict["code"], "invalidated");
  EXPECT_NE(elsewhere.error().dict["message"].get<std::string>().find("not usable (the key was made by another TPM"),
            std::string::npos);
}

TEST(TpmStore, NamesItsTctiAndSaysWhatIsMissing) {
  const char* before = std::getenv("TARSEL_TPM_TCTI");
  // Copied because the pointer from getenv may no longer be valid once setenv changes the
  // variable; the value is put back so later tests see the environment as it was.
  const std::string saved = before != nullptr ? before : "";
  ::unsetenv("TARSEL_TPM_TCTI");
  // With the variable unset, defaultTcti falls back to the kernel resource-manager device.
  EXPECT_EQ(TpmKeyStore::defaultTcti(), "device:/dev/tpmrm0");
  ::setenv("TARSEL_TPM_TCTI", "swtpm:host=127.0.0.1,port=1", 1);
  EXPECT_EQ(TpmKeyStore::defaultTcti(), "swtpm:host=127.0.0.1,port=1");
  if (before != nullptr) {
    ::setenv("TARSEL_TPM_TCTI", saved.c_str(), 1);
  } else {
    ::unsetenv("TARSEL_TPM_TCTI");
  }

  // With no device at the path, check returns a reason naming it, and create fails as unavailable
  // rather than notUsable.
  TpmKeyStore missing("device:/nonexistent/tpmrm0");
  const auto why = missing.check();
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("no TPM 2.0 device at /nonexistent/tpmrm0"), std::string::npos) << *why;
  const auto made = missing.create(test::authValue(1));
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().kind, KeyError::Kind::unavailable);
}

}  // namespace
}  // namespace tarsel
