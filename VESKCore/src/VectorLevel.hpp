#pragma once

// The widest vector instructions the byte searches may use: what the CPU offers, capped by the
// VESK_VECTOR_LEVEL environment variable ("avx512", "avx2", "sse2" or "none"), read once. The
// cap lets one machine run every search path; the tests do.

#include <cstdlib>
#include <string_view>

namespace vesk::detail {

enum class VectorLevel { none, sse2, avx2, avx512 };  // avx512: with the BW and VBMI sets

inline VectorLevel vectorLevel() {
  static const VectorLevel level = [] {
    VectorLevel best = VectorLevel::none;
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse2")) best = VectorLevel::sse2;
    if (__builtin_cpu_supports("avx2")) best = VectorLevel::avx2;
    if (best == VectorLevel::avx2 && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi")) {
      best = VectorLevel::avx512;
    }
#endif
    const char* cap = std::getenv("VESK_VECTOR_LEVEL");
    if (cap == nullptr) return best;
    const std::string_view name(cap);
    VectorLevel wanted = best;
    if (name == "none") wanted = VectorLevel::none;
    if (name == "sse2") wanted = VectorLevel::sse2;
    if (name == "avx2") wanted = VectorLevel::avx2;
    return wanted < best ? wanted : best;
  }();
  return level;
}

}  // namespace vesk::detail
