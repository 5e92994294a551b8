#pragma once

// SHA-256 from libcrypto, the crypto library libssh links: the transport compares a local part
// of a file with the server's `sha256sum`, and vesk's audit log chains its lines with it. A
// hash function is not something to write again.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

using EVP_MD_CTX = struct evp_md_ctx_st;

namespace vesk {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // The digest as 64 lower-case hexadecimal digits, as sha256sum prints it; the object is
  // spent afterwards.
  std::string hexDigest();

  static std::string hex(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.hexDigest();
  }

 private:
  EVP_MD_CTX* context_;
};

}  // namespace vesk
