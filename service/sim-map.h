/* sim-map.h: settings maps as kelo-sim reads and writes them: the D-Bus
 * "a{sv}" form and lenient typed lookups. */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <glib.h>

#include "qo-map.h"

/* Reads an "a{sv}" GVariant into @out. Entries whose variant type has no map
 * alternative are skipped. Pairs and quads arrive as arrays ("au", "ai",
 * "ad") or as tuples of two or four numbers. */
void sim_map_from_variant(GVariant *dict, qo::map *out);

/* A new floating "a{sv}" GVariant of @map, with the library's types: b y d
 * n i x q u t s, pairs and quads as "ai", "au" and "ad". */
GVariant *sim_map_to_variant(const qo::map &map);

/* Typed lookups that accept any integer type holding a value in range,
 * since clients may store the same setting in several widths. */
std::optional<std::uint32_t> sim_map_u32(const qo::map &map, const char *key);
std::optional<double> sim_map_double(const qo::map &map, const char *key);
std::optional<bool> sim_map_bool(const qo::map &map, const char *key);
const std::string *sim_map_string(const qo::map &map, const char *key);
/* A pair of unsigned numbers (width, height), from any pair alternative. */
std::optional<std::array<std::uint32_t, 2>> sim_map_pair(const qo::map &map, const char *key);
std::optional<std::array<std::uint32_t, 4>> sim_map_quad(const qo::map &map, const char *key);
