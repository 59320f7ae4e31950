/* fuzz-map-variant.cpp: kelo_map_new_from_variant() on arbitrary serialised
 * "a{sv}" data, loaded untrusted as data from a peer would be.
 *
 * Whatever map comes out must survive the way back: converted to a
 * dictionary and read again, it encodes to the same bytes. */
#include <cstdlib>

#include "kelo-map-beve.h"
#include "kelo-map-private.h"

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  g_autoptr(GBytes) bytes = g_bytes_new(data, size);
  g_autoptr(GVariant) variant
      = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE_VARDICT, bytes, FALSE));
  g_autoptr(KeloMap) map = kelo_map_new_from_variant(variant);
  if (!map)
    std::abort();

  g_autoptr(GVariant) back = g_variant_ref_sink(kelo_map_to_variant(map));
  g_autoptr(KeloMap) again = kelo_map_new_from_variant(back);
  if (!again || kelo_map_size(again) != kelo_map_size(map))
    std::abort();

  std::vector<std::uint8_t> first, second;
  if (kelo_beve_encode(kelo_map_qo(map), first) != KELO_BEVE_OK
      || kelo_beve_encode(kelo_map_qo(again), second) != KELO_BEVE_OK || first != second)
    std::abort();
  return 0;
}
