// The sealing primitives against published vectors, strict Base64 and the secret buffer.
#include "biometric/seal/crypto.h"
#include "biometric/base/secret.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace tarsel {
namespace {

using test::fromHex;
using test::toHex;

// One row of the HKDF table in hex: the input key, salt and info, the output length in bytes and
// the expected output; salt and info may be empty, as in the second row.
struct HkdfCase {
  const char* name;
  const char* ikm;
  const char* salt;
  const char* info;
  std::size_t length;
  const char* okm;
};

void PrintTo(const HkdfCase& c, std::ostream* os) { *os << c.name; }

class HkdfVectors : public ::testing::TestWithParam<HkdfCase> {};

// Derives the output from the decoded inputs and compares its hex with the row's; if derivation
// fails, the ASSERT prints the error and returns before value() is read.
TEST_P(HkdfVectors, MatchRfc5869) {
  const auto& c = GetParam();
  const auto out = crypto::hkdfSha256(fromHex(c.ikm), fromHex(c.salt), fromHex(c.info), c.length);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(toHex(out.value().span()), c.okm);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc5869, HkdfVectors,
    ::testing::Values(
        HkdfCase{"basic", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
                 "f0f1f2f3f4f5f6f7f8f9", 42,
                 "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        HkdfCase{"no_salt_no_info", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
                 "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"}),
    [](const auto& info) { return std::string(info.param.name); });

// One AES-256-GCM vector in hex: a 32-byte key, a 12-byte nonce, a ciphertext as long as the
// plaintext and a 16-byte tag.
struct GcmCase {
  const char* name;
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* ciphertext;
  const char* tag;
};

void PrintTo(const GcmCase& c, std::ostream* os) { *os << c.name; }

class GcmVectors : public ::testing::TestWithParam<GcmCase> {};

// McGrew and Viega's AES-256 cases with a 96-bit IV and no additional data.
TEST_P(GcmVectors, SealAndOpen) {
  const auto& c = GetParam();
  const auto key = SecretBytes::copyOf(fromHex(c.key));
  // The nonce starts zeroed and is then filled from the decoded hex, which must be no longer than
  // the nonce for the copy to stay in bounds.
  crypto::Nonce nonce{};
  const auto nonceBytes = fromHex(c.nonce);
  std::copy(nonceBytes.begin(), nonceBytes.end(), nonce.begin());
  const auto plaintext = fromHex(c.plaintext);

  // The box is laid out as nonce, then ciphertext, then tag, so the expected hex is the three
  // strings joined; the empty case gives 12 + 0 + 16 = 28 bytes.
  const auto sealed = crypto::sealBox(key, nonce, plaintext);
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  EXPECT_EQ(toHex(sealed.value()), std::string(c.nonce) + c.ciphertext + c.tag);

  // openBox is given only the key and the box, so it must read the nonce from the front of the
  // box.
  const auto opened = crypto::openBox(key, sealed.value());
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(toHex(opened.value().span()), c.plaintext);
}

INSTANTIATE_TEST_SUITE_P(
    McGrewViega, GcmVectors,
    ::testing::Values(
        GcmCase{"case13_empty", "0000000000000000000000000000000000000000000000000000000000000000",
                "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        GcmCase{"case14", "0000000000000000000000000000000000000000000000000000000000000000",
                "000000000000000000000000", "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18",
                "d0d1c8a799996bf0265b98b5d48ab919"},
        GcmCase{"case15", "fef312da011a298e5a9f32d53636861ad4669669c93304e5672b857861f61647",
                "cafebabefacedbaddecaf888",
                "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
                "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
                "b094dac5d93471bdec1a502270e3cc6c"}),
    [](const auto& info) { return std::string(info.param.name); });

// Flips the low bit of each byte of the box in turn, so nonce, ciphertext and tag bytes are each
// changed on their own; every such change must make opening fail.
TEST(Gcm, AnyChangedByteOrShortBoxDoesNotOpen) {
  const auto key = SecretBytes::copyOf(fromHex("fef312da011a298e5a9f32d53636861ad4669669c93304e5672b857861f61647"));
  const crypto::Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto sealed = crypto::sealBox(key, nonce, crypto::bytesOf("secret"));
  ASSERT_TRUE(sealed.ok());
  for (std::size_t i = 0; i < sealed.value().size(); ++i) {
    auto changed = sealed.value();
    changed[i] ^= 0x01;
    EXPECT_FALSE(crypto::openBox(key, changed).ok()) << "byte " << i;
  }
  // 27 bytes is one short of the 28 that a nonce and tag need with no ciphertext, so the cut box
  // must be refused.
  const std::span<const std::uint8_t> whole(sealed.value());
  EXPECT_FALSE(crypto::openBox(key, whole.first(27)).ok());
}

// Public keys pass through the raw point form on their way to the peer, so export and import are
// covered as well; both directions must agree on the same 32-byte secret.
TEST(P256, AgreementIsSymmetricAndRawPointsRoundTrip) {
  const auto a = crypto::generateP256();
  const auto b = crypto::generateP256();
  ASSERT_TRUE(a && b);
  const auto aPoint = crypto::rawPublicKey(a.get());
  const auto bPoint = crypto::rawPublicKey(b.get());
  ASSERT_TRUE(aPoint && bPoint);
  auto aPublic = crypto::publicKeyFromRaw(*aPoint);
  auto bPublic = crypto::publicKeyFromRaw(*bPoint);
  ASSERT_TRUE(aPublic.ok() && bPublic.ok());
  const auto ab = crypto::agree(a.get(), bPublic.value().get());
  const auto ba = crypto::agree(b.get(), aPublic.value().get());
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(ab.value().size(), 32U);
  EXPECT_TRUE(ab.value() == ba.value());
}

TEST(P256, RefusesWhatIsNoCurvePoint) {
  auto point = crypto::rawPublicKey(crypto::generateP256().get());
  ASSERT_TRUE(point);
  (*point)[63] ^= 0x01;  // Y no longer fits X
  // The import must check that the point lies on the curve, not just that it has the right length.
  EXPECT_FALSE(crypto::publicKeyFromRaw(*point).ok());
  const crypto::RawPoint zeros{};
  EXPECT_FALSE(crypto::publicKeyFromRaw(zeros).ok());
  const crypto::Bytes tooLong(65, 0x04);
  // A 65-byte input is the wrong length and must be refused as well.
  EXPECT_FALSE(crypto::publicKeyFromRaw(tooLong).ok());
}

// Given a point, privateKeyFromScalar must check it against the scalar's own public point: a's
// scalar loads with a's point and is refused with b's.
TEST(P256, ScalarWithForeignPointIsRefused) {
  const auto a = crypto::generateP256();
  const auto b = crypto::generateP256();
  const auto scalar = crypto::privateScalar(a.get());
  const auto aPoint = crypto::rawPublicKey(a.get());
  const auto bPoint = crypto::rawPublicKey(b.get());
  ASSERT_TRUE(scalar && aPoint && bPoint);
  EXPECT_TRUE(crypto::privateKeyFromScalar(scalar->span(), &*aPoint).ok());
  EXPECT_FALSE(crypto::privateKeyFromScalar(scalar->span(), &*bPoint).ok());
}

struct Base64Case {
  const char* text;
  std::optional<const char*> bytes;  // hex; none: must not decode
};

// Only padded text in the standard alphabet with no whitespace decodes; each refused row names the
// rule it breaks.
TEST(Base64, DecodesStrictly) {
  const Base64Case cases[] = {
      {"", ""},
      {"Zg==", "66"},
      {"Zm8=", "666f"},
      {"Zm9v", "666f6f"},
      {"+/+/", "fbffbf"},
      {"Zm9v Zm9v", std::nullopt},    // space
      {"Zm9v\nZm9v", std::nullopt},   // line break
      {"Zm9vZm9v\n", std::nullopt},   // trailing line break
      {"Zm9", std::nullopt},          // no padding
      {"Zg=a", std::nullopt},         // "=" inside
      {"Z===", std::nullopt},         // too much padding
      {"=Zg=", std::nullopt},
      {"Zm9v-_8=", std::nullopt},     // URL alphabet
  };
  for (const auto& c : cases) {
    const std::string_view text(c.text);
    const auto decoded = crypto::base64Decode(text);
    if (c.bytes) {
      ASSERT_TRUE(decoded) << text;
      EXPECT_EQ(toHex(*decoded), *c.bytes) << text;
    } else {
      EXPECT_FALSE(decoded) << text;
    }
  }
  // The explicit length 8 keeps the embedded NUL inside the view, so the decoder sees it and must
  // refuse it rather than stop there.
  EXPECT_FALSE(crypto::base64Decode(std::string_view("Zm9v\0Zm9", 8)));
}

TEST(Base64, EncodesWithPaddingAndRoundTrips) {
  EXPECT_EQ(crypto::base64Encode(fromHex("66")), "Zg==");
  EXPECT_EQ(crypto::base64Encode(fromHex("fbffbf")), "+/+/");
  crypto::Bytes all(300);
  // i * 7 wraps to a byte, e.g. i = 40 gives 280, stored as 24, so the input is not one repeated
  // value.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7);
  // Lengths 0 to 69 cover every remainder mod 3, so encodings end in no, one or two '=' signs; 69
  // bytes give 92 characters, still on one line.
  for (std::size_t n = 0; n < 70; ++n) {
    const std::span<const std::uint8_t> part(all.data(), n);
    const auto text = crypto::base64Encode(part);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    const auto back = crypto::base64Decode(text);
    ASSERT_TRUE(back) << n;
    EXPECT_TRUE(std::equal(back->begin(), back->end(), part.begin(), part.end())) << n;
  }
}

// shrink keeps the leading bytes, and wipe zeroes the bytes but keeps the size; a move hands over
// the same storage and leaves the source empty with a null data pointer.
TEST(SecretBytes, WipeShrinkAndMove) {
  auto secret = SecretBytes::copyOf(std::string_view("hunter2"));
  EXPECT_EQ(secret.view(), "hunter2");
  secret.shrink(4);
  EXPECT_EQ(secret.view(), "hunt");
  secret.wipe();
  EXPECT_EQ(secret.size(), 4U);  // zeros over the full length, the length kept
  EXPECT_TRUE(secret.allZero());

  auto moved = SecretBytes::copyOf(std::string_view("abc"));
  const auto* storage = moved.data();
  SecretBytes target(std::move(moved));
  EXPECT_EQ(target.data(), storage);  // moved, never copied or reallocated
  EXPECT_TRUE(moved.empty());         // NOLINT: checking the moved-from state on purpose
  EXPECT_EQ(moved.data(), nullptr);   // NOLINT

  target = SecretBytes::copyOf(std::string_view("xy"));
  EXPECT_EQ(target.view(), "xy");
  // A buffer made from a size alone starts zero-filled.
  EXPECT_TRUE(SecretBytes(3).allZero());
  // Equality needs equal length as well as equal bytes, so "ab" differs from "abc".
  EXPECT_TRUE(SecretBytes::copyOf(std::string_view("ab")) == SecretBytes::copyOf(std::string_view("ab")));
  EXPECT_FALSE(SecretBytes::copyOf(std::string_view("ab")) == SecretBytes::copyOf(std::string_view("abc")));
}

}  // namespace
}  // namespace tarsel
