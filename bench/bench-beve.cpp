/* bench-beve.cpp: the binary map encoding beside GVariant "a{sv}" for the
 * same maps: a 16-entry stream settings map and a 4-entry frame
 * extra-information map (kelo-sim's sequence number and capture time, a
 * crop and the library's "empty"), encoded and decoded. */
#include <benchmark/benchmark.h>

#include <glib.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelo-map-beve.h"

namespace {

// Two fixed maps feed four shared loops, each timing one format in one direction, and every
// benchmark function pairs one map with one loop. Encoding loops convert the map afresh on each
// pass; decoding loops prepare the wire bytes once, untimed, then rebuild a map from them on each
// pass. The GVariant side converts values with to_gvariant() and from_gvariant(), which must cover
// the same types: an entry the second rejects is dropped, and the size check then fails the
// benchmark.
qo::map
settings_map()
{
  qo::map m;
  // The type is spelled out because it selects the alternative held by qo::value, and with it the
  // type on the wire.
  m["bitrate"] = std::uint32_t{ 4000000 };
  m["buffer.access"] = std::uint32_t{ 1 };
  m["buffer.count"] = std::uint32_t{ 6 };
  m["buffer.strategy"] = std::uint32_t{ 2 };
  m["channel"] = std::uint32_t{ 1 };
  m["format"] = std::uint32_t{ 3 };
  m["framerate"] = 30.0;
  m["gop.length"] = std::uint32_t{ 62 };
  m["image.fit"] = std::string("scale");
  m["input"] = std::uint32_t{ 1 };
  m["intent"] = std::uint32_t{ 5 };
  m["resolution"] = std::array<std::uint32_t, 2>{ 1920, 1080 };
  m["rotation"] = std::uint32_t{ 0 };
  m["socket.blocking"] = true;
  m["socket.timeout_ms"] = std::uint32_t{ 5000 };
  m["subformat"] = std::string("NV12");
  return m;
}

qo::map
extra_info_map()
{
  qo::map m;
  m["crop"] = std::array<std::uint32_t, 4>{ 0, 0, 1920, 1080 };
  m["empty"] = false;
  // Too large for 32 bits, and the one INT64 entry in either map.
  m["sim.capture_time"] = std::int64_t{ 1234567890123 };
  m["sim.sequence_nbr"] = std::uint32_t{ 8333 };
  return m;
}

// Returns a floating reference that the variant box in serialize() takes over, so no caller unrefs
// it. A type added to the maps needs a case here and in from_gvariant().
GVariant *
to_gvariant(const qo::value &v)
{
  switch (v.index()) {
    case qo::BOOLEAN:
      return g_variant_new_boolean(*std::get_if<qo::BOOLEAN>(&v));
    case qo::DOUBLE:
      return g_variant_new_double(*std::get_if<qo::DOUBLE>(&v));
    case qo::UINT32:
      return g_variant_new_uint32(*std::get_if<qo::UINT32>(&v));
    case qo::INT64:
      return g_variant_new_int64(*std::get_if<qo::INT64>(&v));
    case qo::PAIR32U: {
      const auto &a = *std::get_if<qo::PAIR32U>(&v);
      // Pairs and quads both become "au", so only the element count tells them apart on the way
      // back.
      return g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, a.data(), a.size(), sizeof a[0]);
    }
    case qo::QUAD32U: {
      const auto &a = *std::get_if<qo::QUAD32U>(&v);
      return g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, a.data(), a.size(), sizeof a[0]);
    }
    case qo::STRING:
      return g_variant_new_string(std::get_if<qo::STRING>(&v)->c_str());
    default:
      return nullptr; /* not in the benchmark maps */
  }
}

/* The GVariant way of putting a map on the wire: build the dictionary and
 * take its serialised bytes. Entries are added as values, not through
 * format strings, to give GLib its fastest path. */
GVariant *
serialize(const qo::map &map)
{
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (const auto &[key, value] : map)
    g_variant_builder_add_value(
        &builder, g_variant_new_dict_entry(g_variant_new_string(key.c_str()),
                                           g_variant_new_variant(to_gvariant(value))));
  // Sinking the floating reference makes it the caller's own, to be released with
  // g_variant_unref().
  GVariant *dict = g_variant_ref_sink(g_variant_builder_end(&builder));
  // The builder leaves a tree of child values; asking for the data forces it into one block of
  // bytes. Without this, only the building would be timed.
  benchmark::DoNotOptimize(g_variant_get_data(dict));
  return dict;
}

// Picks the alternative by element count: the crop's 16 bytes divided by sizeof(T), 4, give n = 4
// and so QuadIndex. Any other length than 2 or 4 returns false before the data pointer is used.
template <std::size_t PairIndex, std::size_t QuadIndex, typename T>
bool
from_fixed_array(GVariant *v, qo::value &out)
{
  gsize n;
  const void *data = g_variant_get_fixed_array(v, &n, sizeof(T));
  if (n == 2) {
    std::array<T, 2> a;
    std::memcpy(a.data(), data, sizeof a);
    out.emplace<PairIndex>(a);
  } else if (n == 4) {
    std::array<T, 4> a;
    std::memcpy(a.data(), data, sizeof a);
    out.emplace<QuadIndex>(a);
  } else {
    return false;
  }
  return true;
}

// On false, out is left untouched and deserialize() skips the entry.
bool
from_gvariant(GVariant *v, qo::value &out)
{
  const GVariantType *t = g_variant_get_type(v);
  if (g_variant_type_equal(t, G_VARIANT_TYPE_BOOLEAN))
    out.emplace<qo::BOOLEAN>(g_variant_get_boolean(v));
  else if (g_variant_type_equal(t, G_VARIANT_TYPE_UINT32))
    out.emplace<qo::UINT32>(g_variant_get_uint32(v));
  else if (g_variant_type_equal(t, G_VARIANT_TYPE_INT64))
    out.emplace<qo::INT64>(g_variant_get_int64(v));
  else if (g_variant_type_equal(t, G_VARIANT_TYPE_DOUBLE))
    out.emplace<qo::DOUBLE>(g_variant_get_double(v));
  else if (g_variant_type_equal(t, G_VARIANT_TYPE_STRING))
    out.emplace<qo::STRING>(g_variant_get_string(v, nullptr));
  else if (g_variant_type_equal(t, G_VARIANT_TYPE("au")))
    return from_fixed_array<qo::PAIR32U, qo::QUAD32U, std::uint32_t>(v, out);
  else
    return false;
  return true;
}

/* The GVariant way of reading it back: wrap the bytes, walk the entries and
 * copy each one into a map. */
void
deserialize(const std::vector<std::uint8_t> &wire, qo::map &map)
{
  // GLib gets no free function, so wire keeps its bytes and must outlive dict. TRUE skips checking
  // their form, which relies on gvariant_bytes() having produced them.
  GVariant *dict = g_variant_ref_sink(g_variant_new_from_data(G_VARIANT_TYPE_VARDICT, wire.data(),
                                                              wire.size(), TRUE, nullptr, nullptr));
  gsize n = g_variant_n_children(dict);
  for (gsize i = 0; i < n; i++) {
    GVariant *entry = g_variant_get_child_value(dict, i);
    GVariant *key = g_variant_get_child_value(entry, 0);
    GVariant *boxed = g_variant_get_child_value(entry, 1);
    GVariant *value = g_variant_get_variant(boxed);
    qo::value v;
    if (from_gvariant(value, v))
      map.insert_or_assign(g_variant_get_string(key, nullptr), std::move(v));
    // The string passed to the insert belongs to key, so the references are dropped only
    // afterwards. Each of the four getters returned a new one.
    g_variant_unref(value);
    g_variant_unref(boxed);
    g_variant_unref(key);
    g_variant_unref(entry);
  }
  g_variant_unref(dict);
}

std::vector<std::uint8_t>
gvariant_bytes(const qo::map &map)
{
  GVariant *dict = serialize(map);
  const auto *data = static_cast<const std::uint8_t *>(g_variant_get_data(dict));
  // The data pointer lies inside dict, so the bytes are copied out before the unref.
  std::vector<std::uint8_t> out(data, data + g_variant_get_size(dict));
  g_variant_unref(dict);
  return out;
}

void
beve_encode(benchmark::State &state, const qo::map &map)
{
  // Declared outside the loop, so storage it has grown can be reused by later passes.
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    kelo_beve_encode(map, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

// Releasing the dictionary is part of the timed work.
void
gvariant_serialize(benchmark::State &state, const qo::map &map)
{
  for (auto _ : state)
    g_variant_unref(serialize(map));
}

void
beve_decode(benchmark::State &state, const qo::map &map)
{
  std::vector<std::uint8_t> wire;
  kelo_beve_encode(map, wire);
  for (auto _ : state) {
    // A new map on each pass keeps the size check meaningful; its construction and destruction are
    // timed too.
    qo::map out;
    if (kelo_beve_decode(out, wire.data(), wire.size()) != KELO_BEVE_OK
        || out.size() != map.size()) {
      state.SkipWithError("decoding failed");
      // SkipWithError() does not leave the loop by itself.
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

void
gvariant_deserialize(benchmark::State &state, const qo::map &map)
{
  std::vector<std::uint8_t> wire = gvariant_bytes(map);
  for (auto _ : state) {
    qo::map out;
    deserialize(wire, out);
    // Catches entries that from_gvariant() turned down; values are not compared.
    if (out.size() != map.size()) {
      state.SkipWithError("deserialising failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

void
BM_BeveEncodeSettings(benchmark::State &state)
{
  // The temporary map lives until the call returns, and building it falls outside the timed loop.
  beve_encode(state, settings_map());
}

void
BM_GVariantSerializeSettings(benchmark::State &state)
{
  gvariant_serialize(state, settings_map());
}

void
BM_BeveEncodeExtraInfo(benchmark::State &state)
{
  beve_encode(state, extra_info_map());
}

void
BM_GVariantSerializeExtraInfo(benchmark::State &state)
{
  gvariant_serialize(state, extra_info_map());
}

void
BM_BeveDecodeSettings(benchmark::State &state)
{
  beve_decode(state, settings_map());
}

void
BM_GVariantDeserializeSettings(benchmark::State &state)
{
  gvariant_deserialize(state, settings_map());
}

void
BM_BeveDecodeExtraInfo(benchmark::State &state)
{
  beve_decode(state, extra_info_map());
}

void
BM_GVariantDeserializeExtraInfo(benchmark::State &state)
{
  gvariant_deserialize(state, extra_info_map());
}

} // namespace

// Registration order puts each GVariant result directly after its counterpart for the same map and
// direction.
BENCHMARK(BM_BeveEncodeSettings);
BENCHMARK(BM_GVariantSerializeSettings);
BENCHMARK(BM_BeveEncodeExtraInfo);
BENCHMARK(BM_GVariantSerializeExtraInfo);
BENCHMARK(BM_BeveDecodeSettings);
BENCHMARK(BM_GVariantDeserializeSettings);
BENCHMARK(BM_BeveDecodeExtraInfo);
BENCHMARK(BM_GVariantDeserializeExtraInfo);
