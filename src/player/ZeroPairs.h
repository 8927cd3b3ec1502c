#pragma once
// Every marker of the camera's stream and every H.264 start code begins with two zero
// bytes in a row, which coded pictures rarely hold otherwise (the encoder escapes them),
// so searching for the pairs sixteen bytes at a time finds them at memory speed.
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace q58::player {

// The first position from `from` on where two zero bytes follow each other (the second
// may be the last byte), or `size` when there is none.
inline std::size_t nextZeroPair(const std::uint8_t* data, std::size_t from, std::size_t size) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 17 <= size; i += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
    const int mask = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, zero), _mm_cmpeq_epi8(next, zero)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i + 1 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0) return i;
  }
  return size;
}

}  // namespace q58::player
