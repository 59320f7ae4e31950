/* fuzz-map-decode.cpp: the map decoder on arbitrary bytes.
 *
 * Whatever decodes must encode again, and that encoding must decode to a
 * map that encodes to the same bytes: the writer's forms are exactly what
 * the strict pass of the reader takes. */
#include <cstdlib>

#include "kelo-map-beve.h"

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  qo::map map;
  int r = kelo_beve_decode(map, data, size);
  if (r != KELO_BEVE_OK) {
    /* A failed decoding names one of the codes the decoder produces. */
    if (r != KELO_BEVE_NO_READ_INPUT && r != KELO_BEVE_UNEXPECTED_END && r != KELO_BEVE_SYNTAX_ERROR
        && r != KELO_BEVE_NO_MATCHING_VARIANT_TYPE && r != KELO_BEVE_EXCEEDED_MAX_RECURSIVE_DEPTH)
      std::abort();
    return 0;
  }

  std::vector<std::uint8_t> first, second;
  if (kelo_beve_encode(map, first) != KELO_BEVE_OK)
    std::abort();
  qo::map again;
  if (kelo_beve_decode(again, first.data(), first.size()) != KELO_BEVE_OK)
    std::abort();
  if (again.size() != map.size())
    std::abort();
  if (kelo_beve_encode(again, second) != KELO_BEVE_OK || first != second)
    std::abort();
  return 0;
}
