/* kelo-map-dump.cpp: the text form of a map on standard output. */
#include "kelo-map-private.h"
#include "kelo-qo-variant.h"

#include <algorithm>
#include <cstdio>

#include "kelo-export.h"

/**
 * kelo_map_dump:
 * @map: a map
 *
 * Prints one line per entry with a value, in key order: the key in single
 * quotes, dashes that pad it to the length of the longest key (at most 65),
 * then ": <", the value as g_variant_print() shows it with type
 * annotations, and ">". Entries with an empty value print nothing, nor
 * does an empty map. Standard output is flushed in every case.
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_map_dump(const KeloMap *map)
{
  static const char dashes[] = "-----------------------------------------------------------------";
  static_assert(sizeof dashes - 1 == 65);
  g_return_if_fail(kelo_map_valid(map));

  std::size_t width = 0;
  for (const auto &entry : map->map)
    width = std::max(width, entry.first.size());

  for (const auto &[key, value] : map->map) {
    GVariant *floating = kelo_qo_value_to_variant(value);
    if (!floating)
      continue;
    g_autoptr(GVariant) v = g_variant_ref_sink(floating);
    g_autofree gchar *text = g_variant_print(v, TRUE);
    int pad = static_cast<int>(std::min<std::size_t>(width - key.size(), sizeof dashes - 1));
    std::printf("'%s'%.*s: <%s>\n", key.c_str(), pad, dashes, text);
  }
  std::fflush(stdout);
}
