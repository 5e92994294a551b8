// SHA-256 for the audit log's chain of line hashes, from libcrypto (which libssh already
// links): a hash function is not something to write again.
#pragma once

#include <string>
#include <string_view>

using EVP_MD_CTX = struct evp_md_ctx_st;

namespace vesk::app {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The digest as 64 lower-case hex digits; the object is spent afterwards.
  std::string hexDigest();

  static std::string hex(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.hexDigest();
  }

 private:
  EVP_MD_CTX* context_;
};

}  // namespace vesk::app
