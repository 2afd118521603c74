// OpenSSL's libcrypto serves only the fingerprint paths, yet loading it at start costs
// about 1.4 MiB of resident memory and 20,000 relocations before the window can open. The
// host program is therefore not linked against it: each libcrypto function the host calls
// is defined here and forwards to the library's own, which is loaded on the first call.
// OpenSSL's headers are included, so a definition that does not match its declaration does
// not compile; a function missing from this list is an undefined reference at link time.
//
// The secret buffer's two helpers (wiping and comparing in constant time) are done here
// without the library, so that holding a secret does not load it.
#include <dlfcn.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void missing(const char* what) {
  std::fprintf(stderr, "tarsel-wallet: %s: %s\n", TARSEL_LIBCRYPTO, what);
  std::abort();
}

void* libcrypto() {
  // Loaded once, by whichever thread asks first; it stays for the rest of the run.
  static void* const handle = [] {
    void* opened = dlopen(TARSEL_LIBCRYPTO, RTLD_NOW | RTLD_LOCAL);
    if (opened == nullptr) {
      const char* why = dlerror();
      missing(why != nullptr ? why : "cannot be loaded");
    }
    return opened;
  }();
  return handle;
}

template <class Function>
Function resolve(const char* name) {
  void* symbol = dlsym(libcrypto(), name);
  if (symbol == nullptr) missing(name);
  return reinterpret_cast<Function>(symbol);
}

}  // namespace

#define TARSEL_FORWARD(result, name, parameters, arguments)                  \
  extern "C" result name parameters {                                       \
    static const auto real = resolve<decltype(&name)>(#name);               \
    return real arguments;                                                  \
  }

TARSEL_FORWARD(BIGNUM*, BN_bin2bn, (const unsigned char* s, int len, BIGNUM* ret), (s, len, ret))
TARSEL_FORWARD(int, BN_bn2binpad, (const BIGNUM* a, unsigned char* to, int tolen), (a, to, tolen))
TARSEL_FORWARD(void, BN_clear_free, (BIGNUM* a), (a))
TARSEL_FORWARD(BIGNUM*, BN_secure_new, (void), ())

TARSEL_FORWARD(void, ERR_clear_error, (void), ())
TARSEL_FORWARD(void, ERR_error_string_n, (unsigned long e, char* buf, size_t len), (e, buf, len))
TARSEL_FORWARD(unsigned long, ERR_peek_last_error, (void), ())
TARSEL_FORWARD(const char*, ERR_reason_error_string, (unsigned long e), (e))

TARSEL_FORWARD(EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (void), ())
TARSEL_FORWARD(void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * c), (c))
TARSEL_FORWARD(int, EVP_CIPHER_CTX_ctrl, (EVP_CIPHER_CTX * ctx, int type, int arg, void* ptr), (ctx, type, arg, ptr))
TARSEL_FORWARD(EVP_CIPHER*, EVP_CIPHER_fetch, (OSSL_LIB_CTX * ctx, const char* algorithm, const char* properties),
               (ctx, algorithm, properties))
TARSEL_FORWARD(void, EVP_CIPHER_free, (EVP_CIPHER * cipher), (cipher))
TARSEL_FORWARD(int, EVP_EncryptInit_ex2,
               (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv,
                const OSSL_PARAM params[]),
               (ctx, cipher, key, iv, params))
TARSEL_FORWARD(int, EVP_EncryptUpdate,
               (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),
               (ctx, out, outl, in, inl))
TARSEL_FORWARD(int, EVP_EncryptFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl), (ctx, out, outl))
TARSEL_FORWARD(int, EVP_DecryptInit_ex2,
               (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv,
                const OSSL_PARAM params[]),
               (ctx, cipher, key, iv, params))
TARSEL_FORWARD(int, EVP_DecryptUpdate,
               (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),
               (ctx, out, outl, in, inl))
TARSEL_FORWARD(int, EVP_DecryptFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* outm, int* outl), (ctx, outm, outl))

TARSEL_FORWARD(int, EVP_Digest,
               (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
                ENGINE* impl),
               (data, count, md, size, type, impl))
TARSEL_FORWARD(const EVP_MD*, EVP_sha256, (void), ())
TARSEL_FORWARD(int, EVP_EncodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n))

TARSEL_FORWARD(EVP_KDF*, EVP_KDF_fetch, (OSSL_LIB_CTX * libctx, const char* algorithm, const char* properties),
               (libctx, algorithm, properties))
TARSEL_FORWARD(void, EVP_KDF_free, (EVP_KDF * kdf), (kdf))
TARSEL_FORWARD(EVP_KDF_CTX*, EVP_KDF_CTX_new, (EVP_KDF * kdf), (kdf))
TARSEL_FORWARD(void, EVP_KDF_CTX_free, (EVP_KDF_CTX * ctx), (ctx))
TARSEL_FORWARD(int, EVP_KDF_derive, (EVP_KDF_CTX * ctx, unsigned char* key, size_t keylen, const OSSL_PARAM params[]),
               (ctx, key, keylen, params))

TARSEL_FORWARD(EVP_PKEY_CTX*, EVP_PKEY_CTX_new_from_name,
               (OSSL_LIB_CTX * libctx, const char* name, const char* propquery), (libctx, name, propquery))
TARSEL_FORWARD(EVP_PKEY_CTX*, EVP_PKEY_CTX_new_from_pkey,
               (OSSL_LIB_CTX * libctx, EVP_PKEY* pkey, const char* propquery), (libctx, pkey, propquery))
TARSEL_FORWARD(void, EVP_PKEY_CTX_free, (EVP_PKEY_CTX * ctx), (ctx))
TARSEL_FORWARD(void, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))
TARSEL_FORWARD(int, EVP_PKEY_derive_init, (EVP_PKEY_CTX * ctx), (ctx))
TARSEL_FORWARD(int, EVP_PKEY_derive_set_peer_ex, (EVP_PKEY_CTX * ctx, EVP_PKEY* peer, int validate_peer),
               (ctx, peer, validate_peer))
TARSEL_FORWARD(int, EVP_PKEY_derive, (EVP_PKEY_CTX * ctx, unsigned char* key, size_t* keylen), (ctx, key, keylen))
TARSEL_FORWARD(int, EVP_PKEY_fromdata_init, (EVP_PKEY_CTX * ctx), (ctx))
TARSEL_FORWARD(int, EVP_PKEY_fromdata, (EVP_PKEY_CTX * ctx, EVP_PKEY** ppkey, int selection, OSSL_PARAM param[]),
               (ctx, ppkey, selection, param))
TARSEL_FORWARD(int, EVP_PKEY_get_bn_param, (const EVP_PKEY* pkey, const char* key_name, BIGNUM** bn),
               (pkey, key_name, bn))
TARSEL_FORWARD(int, EVP_PKEY_get_octet_string_param,
               (const EVP_PKEY* pkey, const char* key_name, unsigned char* buf, size_t max_buf_sz, size_t* out_sz),
               (pkey, key_name, buf, max_buf_sz, out_sz))
TARSEL_FORWARD(int, EVP_PKEY_pairwise_check, (EVP_PKEY_CTX * ctx), (ctx))

TARSEL_FORWARD(OSSL_PARAM_BLD*, OSSL_PARAM_BLD_new, (void), ())
TARSEL_FORWARD(void, OSSL_PARAM_BLD_free, (OSSL_PARAM_BLD * bld), (bld))
TARSEL_FORWARD(int, OSSL_PARAM_BLD_push_BN, (OSSL_PARAM_BLD * bld, const char* key, const BIGNUM* bn), (bld, key, bn))
TARSEL_FORWARD(int, OSSL_PARAM_BLD_push_octet_string,
               (OSSL_PARAM_BLD * bld, const char* key, const void* buf, size_t bsize), (bld, key, buf, bsize))
TARSEL_FORWARD(int, OSSL_PARAM_BLD_push_utf8_string,
               (OSSL_PARAM_BLD * bld, const char* key, const char* buf, size_t bsize), (bld, key, buf, bsize))
TARSEL_FORWARD(OSSL_PARAM*, OSSL_PARAM_BLD_to_param, (OSSL_PARAM_BLD * bld), (bld))
TARSEL_FORWARD(void, OSSL_PARAM_free, (OSSL_PARAM * p), (p))
TARSEL_FORWARD(OSSL_PARAM, OSSL_PARAM_construct_end, (void), ())
TARSEL_FORWARD(OSSL_PARAM, OSSL_PARAM_construct_octet_string, (const char* key, void* buf, size_t bsize),
               (key, buf, bsize))
TARSEL_FORWARD(OSSL_PARAM, OSSL_PARAM_construct_utf8_string, (const char* key, char* buf, size_t bsize),
               (key, buf, bsize))

TARSEL_FORWARD(int, RAND_bytes, (unsigned char* buf, int num), (buf, num))

#undef TARSEL_FORWARD

// Variadic: the one argument after the type is the curve's name for "EC" and the size in
// bits for "RSA"; other types take none.
extern "C" EVP_PKEY* EVP_PKEY_Q_keygen(OSSL_LIB_CTX* libctx, const char* propq, const char* type, ...) {
  static const auto real = resolve<decltype(&EVP_PKEY_Q_keygen)>("EVP_PKEY_Q_keygen");
  va_list more;
  va_start(more, type);
  EVP_PKEY* key = nullptr;
  if (type != nullptr && std::strcmp(type, "EC") == 0) {
    key = real(libctx, propq, type, va_arg(more, char*));
  } else if (type != nullptr && std::strcmp(type, "RSA") == 0) {
    key = real(libctx, propq, type, va_arg(more, size_t));
  } else {
    key = real(libctx, propq, type);
  }
  va_end(more);
  return key;
}

extern "C" void OPENSSL_cleanse(void* ptr, size_t len) {
  // Kept even when the memory is freed right after: the compiler may not drop it.
  if (ptr != nullptr && len > 0) explicit_bzero(ptr, len);
}

extern "C" int CRYPTO_memcmp(const void* in_a, const void* in_b, size_t len) {
  // Every byte is looked at whatever the first difference: the time says nothing of where.
  const auto* a = static_cast<const volatile unsigned char*>(in_a);
  const auto* b = static_cast<const volatile unsigned char*>(in_b);
  unsigned char difference = 0;
  for (size_t i = 0; i < len; ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference != 0;
}
