/* kelo-qo-variant.h: qo::map values as GVariant and back, the "a{sv}" form
 * that maps take on the bus. */
#pragma once

#include <string_view>

#include <glib.h>

#include "qo-map.h"

/* Stores @value under @name: an existing entry keeps its place and takes the
 * value, otherwise a new entry is inserted at its ordered position. Running
 * out of memory throws std::bad_alloc. */
void kelo_qo_store(qo::map &map, std::string_view name, qo::value &&value);

/* The GVariant form of @value: a new floating reference, or NULL for an
 * empty value, which has none. A string that is not valid UTF-8 gets each
 * bad byte replaced by U+FFFD. */
GVariant *kelo_qo_value_to_variant(const qo::value &value);

/* A new floating "a{sv}" of every entry with a value, keys made valid UTF-8
 * as strings are. */
GVariant *kelo_qo_to_variant(const qo::map &map);

/* Converts one dictionary value into @map under @key: "b", "y", "n", "q",
 * "i", "u", "x", "t", "d" and "s", and "ai", "au" and "ad" of 2 or 4
 * elements whose data has exactly their size; any other value is skipped.
 * Running out of memory throws std::bad_alloc. */
void kelo_qo_store_variant(qo::map &map, const gchar *key, GVariant *v);

/* Adds the entries of an "a{sv}" @variant to @map in its order, a later key
 * replacing an earlier one; FALSE, with @map untouched, when @variant is
 * no "a{sv}". Running out of memory throws std::bad_alloc. */
gboolean kelo_qo_from_variant(GVariant *variant, qo::map &map);
