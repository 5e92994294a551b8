#pragma once

// SHA-256 from the crypto library libssh itself uses, to compare a local part of a file with
// the server's copy through the server's own `sha256sum`: the same digest on both sides,
// computed incrementally.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

using EVP_MD_CTX = struct evp_md_ctx_st;

namespace vesk::detail::libssh {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  // The digest as 64 lower-case hexadecimal digits, as sha256sum prints it; the object is
  // spent afterwards.
  std::string hex();

 private:
  EVP_MD_CTX* context_;
};

}  // namespace vesk::detail::libssh
