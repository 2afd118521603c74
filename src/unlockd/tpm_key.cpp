/*
 * Keeps a user's P-256 key in a TPM 2.0 and does key agreement with it. Each TpmKeyStore operation
 * opens a Connection, makes the owner storage primary again, and starts a salted HMAC session
 * under it. It then either creates a child key, returned as a marshalled blob plus its public
 * point, or loads a key from such a blob. A loaded key is wrapped in TpmDeviceKey, which owns the
 * Connection, so the key and the session stay loaded for every agree call until it is destroyed
 * and they are flushed. The blob records the primary's name, so restore can tell a key from
 * another TPM, or a cleared one, before loading it.
 */
#include "unlockd/tpm_key.h"

#include <openssl/crypto.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tarsel {
namespace {

// Blob: version (1) ‖ TPM2B_NAME of the parent ‖ TPM2B_PUBLIC ‖ TPM2B_PRIVATE, marshalled.
constexpr std::uint8_t kBlobVersion = 1;

// The library keeps one text buffer per thread and reuses it: copy at once.
std::string decode(TSS2_RC rc) {
  // Tss2_RC_Decode may give null. Then the raw code is printed in hex instead, for example "TPM
  // error 0x922".
  const char* text = Tss2_RC_Decode(rc);
  if (text != nullptr) return std::string(text);
  std::array<char, 32> hex{};
  std::snprintf(hex.data(), hex.size(), "TPM error 0x%x", rc);
  return hex.data();
}

// A TPM response code without its handle, session and parameter bits.
TSS2_RC baseCode(TSS2_RC rc) {
  // Codes from other layers, such as the ESAPI or the TCTI, come back unchanged, so they never
  // equal a TPM code.
  if ((rc & TSS2_RC_LAYER_MASK) != TSS2_TPM_RC_LAYER) return rc;
  // Format-one codes carry a handle, session or parameter number in bits 6 to 11. Keeping only the
  // format bit and the low six bits drops that number: 0x9A2 & 0xBF = 0xA2, which is
  // TPM2_RC_BAD_AUTH.
  if ((rc & TPM2_RC_FMT1) != 0) return rc & (TPM2_RC_FMT1 | 0x3F);
  return rc;
}

// Either code means the auth value given for the key was wrong. agree reports it as badAuth so it
// can be told apart from other TPM failures.
bool isAuthFailure(TSS2_RC rc) {
  const TSS2_RC base = baseCode(rc);
  return base == TPM2_RC_BAD_AUTH || base == TPM2_RC_AUTH_FAIL;
}

// Deleter for the output structures ESAPI allocates, so each one is released on every return path.
struct EsysFree {
  void operator()(void* p) const noexcept { Esys_Free(p); }
};
template <class T>
using EsysPtr = std::unique_ptr<T, EsysFree>;

// Says what stands between the service and the TPM, in words an administrator can act on.
std::string unreachable(const std::string& tcti, TSS2_RC rc) {
  // The cause can only be checked here for the device TCTI. "device:/dev/tpm0" gives the path
  // after the seven-character prefix, while "device" or "device:" alone fall back to /dev/tpmrm0.
  if (tcti == "device" || tcti.rfind("device:", 0) == 0) {
    const std::string path = tcti.size() > 7 ? tcti.substr(7) : std::string("/dev/tpmrm0");
    // A missing node is checked first, then missing permission. Any other cause falls through to
    // the library's decoded code.
    if (::access(path.c_str(), F_OK) != 0) {
      return "there is no TPM 2.0 device at " + path + "; turn the TPM on in the firmware settings";
    }
    if (::access(path.c_str(), R_OK | W_OK) != 0) {
      return "the unlock service may not open the TPM device " + path;
    }
  }
  return "the TPM (" + tcti + ") cannot be reached: " + decode(rc);
}

// One conversation with the TPM. Every object and session it loads is flushed when it
// ends: with no resource manager in between, anything left would stay in the TPM's few
// slots after this process.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>, KeyError> open(const std::string& tcti) {
    // The Private token keeps construction inside open(). On either failure below, conn is
    // destroyed, and the destructor finalizes only what was initialized.
    auto conn = std::make_unique<Connection>(Private{});
    TSS2_RC rc = Tss2_TctiLdr_Initialize(tcti.c_str(), &conn->tcti_);
    if (rc != TSS2_RC_SUCCESS) return KeyError{KeyError::Kind::unavailable, unreachable(tcti, rc)};
    // The ESYS context is built on the TCTI just loaded, so it has to be finalized before that
    // TCTI, as the destructor does.
    rc = Esys_Initialize(&conn->ctx_, conn->tcti_, nullptr);
    if (rc != TSS2_RC_SUCCESS) return KeyError{KeyError::Kind::unavailable, unreachable(tcti, rc)};
    return conn;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    // Handles are flushed newest first, so a key goes before the primary or session it was loaded
    // through. A handle already removed by flush() is no longer in the list.
    for (auto it = loaded_.rbegin(); it != loaded_.rend(); ++it) Esys_FlushContext(ctx_, *it);
    if (ctx_ != nullptr) Esys_Finalize(&ctx_);
    if (tcti_ != nullptr) Tss2_TctiLdr_Finalize(&tcti_);
  }

  ESYS_CONTEXT* ctx() const noexcept { return ctx_; }
  // Records a loaded handle so it is flushed when the Connection ends, and passes it on, so
  // callers can return the result of track() directly.
  ESYS_TR track(ESYS_TR handle) {
    loaded_.push_back(handle);
    return handle;
  }
  // Leaves the TPM's few object slots to others as soon as a handle is no longer needed.
  void flush(ESYS_TR handle) {
    // std::erase returns how many handles were removed. An untracked handle is never flushed here,
    // and a handle flushed here is not flushed again by the destructor.
    if (std::erase(loaded_, handle) > 0) Esys_FlushContext(ctx_, handle);
  }

  // The owner hierarchy's ECC storage primary (the usual SRK template). Made again each
  // time rather than kept in NV memory: the same seed always gives the same key.
  Result<ESYS_TR, KeyError> primary() {
    // The restricted decrypt attribute with AES-128-CFB makes this a storage parent. The unique x
    // and y are 32 zero bytes each, as part of the template. So the same template under the same
    // owner seed gives the same key, and the same name that restore compares.
    TPM2B_PUBLIC templ{};
    TPMT_PUBLIC& area = templ.publicArea;
    area.type = TPM2_ALG_ECC;
    area.nameAlg = TPM2_ALG_SHA256;
    area.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                            TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED |
                            TPMA_OBJECT_DECRYPT;
    area.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_AES;
    area.parameters.eccDetail.symmetric.keyBits.aes = 128;
    area.parameters.eccDetail.symmetric.mode.aes = TPM2_ALG_CFB;
    area.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
    area.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
    area.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
    area.unique.ecc.x.size = 32;
    area.unique.ecc.y.size = 32;
    const TPM2B_SENSITIVE_CREATE sensitive{};
    const TPM2B_DATA outside{};
    const TPML_PCR_SELECTION pcrs{};
    ESYS_TR handle = ESYS_TR_NONE;
    // Empty owner auth, PCR selection and outside info are passed, and only the handle is asked
    // for.
    const TSS2_RC rc = Esys_CreatePrimary(ctx_, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                          &sensitive, &templ, &outside, &pcrs, &handle, nullptr, nullptr, nullptr,
                                          nullptr);
    if (rc != TSS2_RC_SUCCESS) {
      return KeyError{KeyError::Kind::unavailable, "the TPM's storage key could not be made: " + decode(rc)};
    }
    return track(handle);
  }

  // An HMAC session salted with the primary, encrypting the first parameter both ways.
  Result<ESYS_TR, KeyError> session(ESYS_TR saltKey) {
    TPMT_SYM_DEF symmetric{};
    symmetric.algorithm = TPM2_ALG_AES;
    symmetric.keyBits.aes = 128;
    symmetric.mode.aes = TPM2_ALG_CFB;
    ESYS_TR handle = ESYS_TR_NONE;
    // The session is unbound and salted with saltKey, so its session key comes from a secret
    // encrypted to that key rather than from any password.
    TSS2_RC rc = Esys_StartAuthSession(ctx_, saltKey, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, nullptr,
                                       TPM2_SE_HMAC, &symmetric, TPM2_ALG_SHA256, &handle);
    if (rc != TSS2_RC_SUCCESS) return KeyError{KeyError::Kind::failed, "no TPM session: " + decode(rc)};
    // The session is tracked before its attributes are set, so a failure on the next call still
    // leaves it to be flushed.
    track(handle);
    // CONTINUESESSION keeps the session open after each command, so TpmDeviceKey reuses this one
    // session for every agree call. The 0xff mask replaces every attribute bit with attrs.
    const TPMA_SESSION attrs = TPMA_SESSION_DECRYPT | TPMA_SESSION_ENCRYPT | TPMA_SESSION_CONTINUESESSION;
    rc = Esys_TRSess_SetAttributes(ctx_, handle, attrs, 0xff);
    if (rc != TSS2_RC_SUCCESS) return KeyError{KeyError::Kind::failed, "no TPM session: " + decode(rc)};
    return handle;
  }

 private:
  struct Private {};

 public:
  // Only open() makes one.
  explicit Connection(Private) {}

 private:
  TSS2_TCTI_CONTEXT* tcti_ = nullptr;
  ESYS_CONTEXT* ctx_ = nullptr;
  std::vector<ESYS_TR> loaded_;
};

// Wipes a structure that held an auth value or a shared secret.
template <class T>
struct Cleansed {
  // The destructor zeroes the whole value with OPENSSL_cleanse. Copying is deleted, so this type
  // never makes a second copy that would go unwiped.
  T value{};
  Cleansed() = default;
  Cleansed(const Cleansed&) = delete;
  Cleansed& operator=(const Cleansed&) = delete;
  ~Cleansed() { OPENSSL_cleanse(&value, sizeof(value)); }
};

class TpmDeviceKey final : public DeviceKey {
 public:
  // Takes the Connection, so the key_ and session_ handles stay loaded as long as this object
  // lives and are flushed when it is destroyed.
  TpmDeviceKey(std::unique_ptr<Connection> conn, ESYS_TR key, ESYS_TR session)
      : conn_(std::move(conn)), key_(key), session_(session) {}

  Result<SecretBytes, KeyError> agree(const crypto::RawPoint& peer) override {
    // The first 32 bytes of peer are taken as x and the next 32 as y.
    TPM2B_ECC_POINT in{};
    in.point.x.size = 32;
    in.point.y.size = 32;
    std::copy_n(peer.begin(), 32, in.point.x.buffer);
    std::copy_n(peer.begin() + 32, 32, in.point.y.buffer);
    TPM2B_ECC_POINT* rawOut = nullptr;
    // The key's auth value was set on key_ in restore. session_ carries that authorization and
    // encrypts the response that holds the shared point.
    const TSS2_RC rc =
        Esys_ECDH_ZGen(conn_->ctx(), key_, session_, ESYS_TR_NONE, ESYS_TR_NONE, &in, &rawOut);
    const auto wipeAndFree = [](TPM2B_ECC_POINT* p) {
      if (p != nullptr) OPENSSL_cleanse(p, sizeof(*p));
      Esys_Free(p);
    };
    // The output is owned before rc is checked, so it is wiped and freed on every path, the
    // failures included.
    std::unique_ptr<TPM2B_ECC_POINT, decltype(wipeAndFree)> out(rawOut, wipeAndFree);
    if (rc != TSS2_RC_SUCCESS) {
      return KeyError{isAuthFailure(rc) ? KeyError::Kind::badAuth : KeyError::Kind::failed, decode(rc)};
    }
    const auto& x = out->point.x;
    if (x.size > 32) return KeyError{KeyError::Kind::failed, "the TPM gave a shared point of the wrong size"};
    SecretBytes shared(32);
    // Only the x coordinate becomes the shared secret, left-padded with zeros to 32 bytes. For
    // example, an x of size 31 is copied to offset 1 and shared[0] stays 0.
    std::copy_n(x.buffer, x.size, shared.data() + (32 - x.size));
    return shared;
  }

 private:
  std::unique_ptr<Connection> conn_;
  ESYS_TR key_;
  ESYS_TR session_;
};

bool sameName(const TPM2B_NAME& a, const TPM2B_NAME& b) {
  // The sizes are compared first, so std::equal reads only a.size bytes of each name.
  return a.size == b.size && std::equal(a.name, a.name + a.size, b.name);
}

}  // namespace

std::optional<crypto::Bytes> marshalKeyBlob(const TpmKeyBlob& parts) {
  // The buffer is sized from the three structures' in-memory sizes plus the version byte, then
  // trimmed to the bytes actually written.
  crypto::Bytes blob(1 + sizeof(TPM2B_NAME) + sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_PRIVATE));
  blob[0] = kBlobVersion;
  std::size_t offset = 1;
  // Each marshal call advances offset, and fails rather than write past blob.size().
  if (Tss2_MU_TPM2B_NAME_Marshal(&parts.parent, blob.data(), blob.size(), &offset) != TSS2_RC_SUCCESS ||
      Tss2_MU_TPM2B_PUBLIC_Marshal(&parts.keyPublic, blob.data(), blob.size(), &offset) != TSS2_RC_SUCCESS ||
      Tss2_MU_TPM2B_PRIVATE_Marshal(&parts.keyPrivate, blob.data(), blob.size(), &offset) != TSS2_RC_SUCCESS) {
    return std::nullopt;
  }
  blob.resize(offset);
  return blob;
}

std::optional<TpmKeyBlob> unmarshalKeyBlob(std::span<const std::uint8_t> blob) {
  TpmKeyBlob parts{};
  std::size_t offset = 1;
  // blob.empty() is tested first so that blob[0] is in range, and reading starts after the version
  // byte. offset != blob.size() refuses any bytes left after the private area.
  if (blob.empty() || blob[0] != kBlobVersion ||
      Tss2_MU_TPM2B_NAME_Unmarshal(blob.data(), blob.size(), &offset, &parts.parent) != TSS2_RC_SUCCESS ||
      Tss2_MU_TPM2B_PUBLIC_Unmarshal(blob.data(), blob.size(), &offset, &parts.keyPublic) != TSS2_RC_SUCCESS ||
      Tss2_MU_TPM2B_PRIVATE_Unmarshal(blob.data(), blob.size(), &offset, &parts.keyPrivate) != TSS2_RC_SUCCESS ||
      offset != blob.size()) {
    return std::nullopt;
  }
  // A key always has both areas; empty ones are a damaged blob, not one for the TPM to judge.
  if (parts.keyPublic.size == 0 || parts.keyPrivate.size == 0) return std::nullopt;
  // The reader takes some inconsistent sizes (an area's size that disagrees with its
  // contents); only the one spelling this store writes is a blob.
  const auto canonical = marshalKeyBlob(parts);
  // Marshalling the parsed parts again and comparing byte for byte rejects every input that
  // differs from what marshalKeyBlob writes.
  if (!canonical || !std::equal(canonical->begin(), canonical->end(), blob.begin(), blob.end())) return std::nullopt;
  return parts;
}

TpmKeyStore::TpmKeyStore(std::string tcti) : tcti_(std::move(tcti)) {
  // The library writes its own error lines to stderr; the host reports failures itself.
  ::setenv("TSS2_LOG", "all+none", 0);
}

// Opens a connection and asks for one TPM property, only to see whether the TPM answers. nullopt
// means it does; otherwise the text says what stands in the way.
std::optional<std::string> TpmKeyStore::check() {
  auto conn = Connection::open(tcti_);
  if (!conn) return conn.error().description;
  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* raw = nullptr;
  const TSS2_RC rc = Esys_GetCapability(conn.value()->ctx(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                        TPM2_CAP_TPM_PROPERTIES, TPM2_PT_FAMILY_INDICATOR, 1, &more, &raw);
  // The output is owned even when the call failed, so anything allocated is freed.
  const EsysPtr<TPMS_CAPABILITY_DATA> data(raw);
  if (rc != TSS2_RC_SUCCESS) return unreachable(tcti_, rc);
  return std::nullopt;
}

Result<NewDeviceKey, KeyError> TpmKeyStore::create(const SecretBytes& auth) {
  // The size is checked before the TPM is opened.
  if (auth.size() != 32) return KeyError{KeyError::Kind::failed, "the authorization value is not 32 bytes"};
  auto opened = Connection::open(tcti_);
  if (!opened) return std::move(opened).error();
  Connection& conn = *opened.value();
  // The primary is both the new key's parent and the session's salt key. The session then protects
  // the auth value that goes to Esys_Create inside the sensitive area.
  auto parent = conn.primary();
  if (!parent) return std::move(parent).error();
  auto session = conn.session(parent.value());
  if (!session) return std::move(session).error();

  // The auth value sits in a structure that is wiped when create returns.
  Cleansed<TPM2B_SENSITIVE_CREATE> sensitive;
  sensitive.value.sensitive.userAuth.size = static_cast<UINT16>(auth.size());
  std::copy_n(auth.data(), auth.size(), sensitive.value.sensitive.userAuth.buffer);
  TPM2B_PUBLIC templ{};
  TPMT_PUBLIC& area = templ.publicArea;
  area.type = TPM2_ALG_ECC;
  area.nameAlg = TPM2_ALG_SHA256;
  // Unlike the primary, this key is unrestricted and has no symmetric algorithm or scheme: a plain
  // P-256 decrypt key of the kind agree uses with ECDH_ZGen.
  area.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                          TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA | TPMA_OBJECT_DECRYPT;
  area.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
  area.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
  area.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  area.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  const TPM2B_DATA outside{};
  const TPML_PCR_SELECTION pcrs{};
  TPM2B_PRIVATE* rawPrivate = nullptr;
  TPM2B_PUBLIC* rawPublic = nullptr;
  // Esys_Create returns the public and wrapped private areas without loading the key. When create
  // returns, conn flushes the primary and the session, so nothing stays in the TPM.
  TSS2_RC rc = Esys_Create(conn.ctx(), parent.value(), session.value(), ESYS_TR_NONE, ESYS_TR_NONE, &sensitive.value,
                           &templ, &outside, &pcrs, &rawPrivate, &rawPublic, nullptr, nullptr, nullptr);
  const EsysPtr<TPM2B_PRIVATE> outPrivate(rawPrivate);
  const EsysPtr<TPM2B_PUBLIC> outPublic(rawPublic);
  if (rc != TSS2_RC_SUCCESS) return KeyError{KeyError::Kind::failed, decode(rc)};

  TPM2B_NAME* rawName = nullptr;
  // The primary's name goes into the blob so that restore can check it is loading under the same
  // primary.
  rc = Esys_TR_GetName(conn.ctx(), parent.value(), &rawName);
  const EsysPtr<TPM2B_NAME> parentName(rawName);
  if (rc != TSS2_RC_SUCCESS) return KeyError{KeyError::Kind::failed, decode(rc)};

  NewDeviceKey made;
  auto blob = marshalKeyBlob(TpmKeyBlob{*parentName, *outPublic, *outPrivate});
  if (!blob) return KeyError{KeyError::Kind::failed, "the key could not be written out"};
  made.blob = std::move(*blob);

  const auto& ecc = outPublic->publicArea.unique.ecc;
  if (ecc.x.size > 32 || ecc.y.size > 32) return KeyError{KeyError::Kind::failed, "the TPM gave no P-256 point"};
  // publicPoint is x then y, each left-padded to 32 bytes. A y of size 31, for example, starts at
  // offset 33.
  std::copy_n(ecc.x.buffer, ecc.x.size, made.publicPoint.begin() + (32 - ecc.x.size));
  std::copy_n(ecc.y.buffer, ecc.y.size, made.publicPoint.begin() + 32 + (32 - ecc.y.size));
  return made;
}

Result<std::unique_ptr<DeviceKey>, KeyError> TpmKeyStore::restore(std::span<const std::uint8_t> blob,
                                                                  const SecretBytes& auth) {
  // The blob is parsed before the TPM is opened, so a damaged one costs no TPM work.
  const auto parts = unmarshalKeyBlob(blob);
  if (!parts) return KeyError{KeyError::Kind::notUsable, "the key blob is damaged or of an unknown version"};
  const TPM2B_NAME& storedParent = parts->parent;
  TPM2B_PUBLIC keyPublic = parts->keyPublic;
  TPM2B_PRIVATE keyPrivate = parts->keyPrivate;
  // TPM2B_AUTH holds at most sizeof(TPMU_HA) bytes, so this check keeps the copy into authValue
  // below within its buffer.
  if (auth.size() > sizeof(TPMU_HA)) return KeyError{KeyError::Kind::failed, "the authorization value is too long"};

  auto opened = Connection::open(tcti_);
  if (!opened) return std::move(opened).error();
  auto conn = std::move(opened).value();
  auto parent = conn->primary();
  if (!parent) return std::move(parent).error();

  TPM2B_NAME* rawName = nullptr;
  const TSS2_RC nameRc = Esys_TR_GetName(conn->ctx(), parent.value(), &rawName);
  const EsysPtr<TPM2B_NAME> parentName(rawName);
  if (nameRc != TSS2_RC_SUCCESS) return KeyError{KeyError::Kind::failed, decode(nameRc)};
  // The parent's name tells a key of another (or a cleared) TPM from a damaged one.
  if (!sameName(*parentName, storedParent)) {
    return KeyError{KeyError::Kind::notUsable, "the key was made by another TPM, or this TPM was cleared since"};
  }

  // The session is salted with the primary, so it has to start before the primary is flushed
  // below.
  auto session = conn->session(parent.value());
  if (!session) return std::move(session).error();
  ESYS_TR key = ESYS_TR_NONE;
  const TSS2_RC loadRc = Esys_Load(conn->ctx(), parent.value(), session.value(), ESYS_TR_NONE, ESYS_TR_NONE,
                                   &keyPrivate, &keyPublic, &key);
  // A key the TPM refuses to load is reported as notUsable, the same kind as a damaged blob.
  if (loadRc != TSS2_RC_SUCCESS) return KeyError{KeyError::Kind::notUsable, decode(loadRc)};
  conn->track(key);
  // The session was salted and the key loaded: a key kept loaded while a finger is awaited
  // holds one object slot, not two.
  conn->flush(parent.value());

  Cleansed<TPM2B_AUTH> authValue;
  authValue.value.size = static_cast<UINT16>(auth.size());
  std::copy_n(auth.data(), auth.size(), authValue.value.buffer);
  // ESAPI keeps this auth value with the key's handle and uses it for the session HMAC of each
  // agree call. The local copy is wiped when restore returns.
  const TSS2_RC authRc = Esys_TR_SetAuth(conn->ctx(), key, &authValue.value);
  if (authRc != TSS2_RC_SUCCESS) return KeyError{KeyError::Kind::failed, decode(authRc)};
  // The connection moves into the key, so the loaded key and the session outlive this call. On
  // every earlier return, conn flushes whatever it had loaded.
  return std::unique_ptr<DeviceKey>(std::make_unique<TpmDeviceKey>(std::move(conn), key, session.value()));
}

}  // namespace tarsel
