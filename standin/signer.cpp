// reveze-viziza: the stand-in engine's signer. It turns a transaction, read whole from
// standard input, into its identifier: the double SHA-256 of the bytes, in hex. The
// engine runs it as a separate program so that a send really waits on another process,
// as it does with the real signer.
//
//   reveze-viziza txid        transaction bytes on stdin, identifier and a newline out
//   reveze-viziza --version
//
// Exit status: 0 done, 1 the input could not be read or hashed, 2 bad usage.
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kVersion = "reveze-viziza 1.0";

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

using Digest = std::array<unsigned char, 32>;

bool sha256(std::string_view data, Digest& out) {
  MdCtx ctx(EVP_MD_CTX_new());
  unsigned int length = 0;
  return ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1 && length == out.size();
}

std::string hex(const Digest& digest) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (unsigned char byte : digest) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

int usage() {
  std::cerr << "usage: reveze-viziza txid < transaction\n       reveze-viziza --version\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return usage();
  const std::string_view command = argv[1];
  if (command == "--version") {
    std::cout << kVersion << '\n';
    return 0;
  }
  if (command != "txid") return usage();

  std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  if (std::cin.bad()) {
    std::cerr << "reveze-viziza: could not read the transaction\n";
    return 1;
  }
  if (input.empty()) {
    std::cerr << "reveze-viziza: empty transaction\n";
    return 1;
  }
  Digest once{};
  Digest twice{};
  if (!sha256(input, once) || !sha256(std::string_view(reinterpret_cast<const char*>(once.data()), once.size()), twice)) {
    std::cerr << "reveze-viziza: hashing failed\n";
    return 1;
  }
  std::cout << hex(twice) << '\n';
  return std::cout.good() ? 0 : 1;
}
