/* bench-map.cpp: KeloMap beside GLib's GVariantDict on a settings map of
 * the usual shape: sixteen entries, a dozen unsigned 32-bit values, two
 * short strings, a boolean and a pair. */
#include <benchmark/benchmark.h>

#include <glib.h>

#include "kelo-map.h"

namespace {

const char *const uint32_keys[] = {
  "buffer.access", "buffer.count", "buffer.strategy",   "channel", "format", "framerate",
  "gop.length",    "height",       "socket.timeout_ms", "intent",  "width",  "rotation",
};
static_assert(G_N_ELEMENTS(uint32_keys) == 12);

const char *const all_keys[] = {
  "buffer.access",
  "buffer.count",
  "buffer.strategy",
  "channel",
  "format",
  "framerate",
  "gop.length",
  "height",
  "intent",
  "rotation",
  "resolution",
  "socket.blocking",
  "socket.timeout_ms",
  "subformat",
  "image.fit",
  "width",
};
static_assert(G_N_ELEMENTS(all_keys) == 16);

KeloMap *
settings_map()
{
  KeloMap *m = kelo_map_new();
  guint32 v = 1;
  for (const char *key : uint32_keys)
    kelo_map_set_uint32(m, key, v++);
  kelo_map_set_string(m, "subformat", "Y800.plane");
  kelo_map_set_string(m, "image.fit", "crop.scale");
  kelo_map_set_boolean(m, "socket.blocking", TRUE);
  kelo_map_set_pair32u(m, "resolution", { { 1920, 1080 } });
  return m;
}

GVariantDict *
settings_dict()
{
  GVariantDict *d = g_variant_dict_new(nullptr);
  guint32 v = 1;
  for (const char *key : uint32_keys)
    g_variant_dict_insert_value(d, key, g_variant_new_uint32(v++));
  g_variant_dict_insert_value(d, "subformat", g_variant_new_string("Y800.plane"));
  g_variant_dict_insert_value(d, "image.fit", g_variant_new_string("crop.scale"));
  g_variant_dict_insert_value(d, "socket.blocking", g_variant_new_boolean(TRUE));
  const guint32 resolution[2] = { 1920, 1080 };
  g_variant_dict_insert_value(d, "resolution",
                              g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, resolution, 2, 4));
  return d;
}

/* Every key looked up as unsigned 32-bit with a default, the way settings
 * are read. */
void
BM_MapGetUint32(benchmark::State &state)
{
  g_autoptr(KeloMap) m = settings_map();
  for (auto _ : state)
    for (const char *key : all_keys)
      benchmark::DoNotOptimize(kelo_map_get_uint32(m, key, 0));
  state.SetItemsProcessed(state.iterations() * G_N_ELEMENTS(all_keys));
}
BENCHMARK(BM_MapGetUint32);

/* GLib's fastest typed lookup: by expected type, no format string. */
void
BM_GVariantDictLookupUint32(benchmark::State &state)
{
  g_autoptr(GVariantDict) d = settings_dict();
  for (auto _ : state) {
    for (const char *key : all_keys) {
      GVariant *v = g_variant_dict_lookup_value(d, key, G_VARIANT_TYPE_UINT32);
      guint32 value = 0;
      if (v) {
        value = g_variant_get_uint32(v);
        g_variant_unref(v);
      }
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(state.iterations() * G_N_ELEMENTS(all_keys));
}
BENCHMARK(BM_GVariantDictLookupUint32);

/* The dozen unsigned values of a full map stored again. */
void
BM_MapSetUint32(benchmark::State &state)
{
  g_autoptr(KeloMap) m = settings_map();
  guint32 v = 0;
  for (auto _ : state)
    for (const char *key : uint32_keys)
      kelo_map_set_uint32(m, key, v++);
  state.SetItemsProcessed(state.iterations() * G_N_ELEMENTS(uint32_keys));
}
BENCHMARK(BM_MapSetUint32);

void
BM_GVariantDictInsertUint32(benchmark::State &state)
{
  g_autoptr(GVariantDict) d = settings_dict();
  guint32 v = 0;
  for (auto _ : state)
    for (const char *key : uint32_keys)
      g_variant_dict_insert_value(d, key, g_variant_new_uint32(v++));
  state.SetItemsProcessed(state.iterations() * G_N_ELEMENTS(uint32_keys));
}
BENCHMARK(BM_GVariantDictInsertUint32);

/* A whole map built from nothing: every store inserts a new key. */
void
BM_MapBuild(benchmark::State &state)
{
  for (auto _ : state) {
    KeloMap *m = settings_map();
    benchmark::DoNotOptimize(m);
    g_object_unref(m);
  }
}
BENCHMARK(BM_MapBuild);

void
BM_GVariantDictBuild(benchmark::State &state)
{
  for (auto _ : state) {
    GVariantDict *d = settings_dict();
    benchmark::DoNotOptimize(d);
    g_variant_dict_unref(d);
  }
}
BENCHMARK(BM_GVariantDictBuild);

void
BM_MapClone(benchmark::State &state)
{
  g_autoptr(KeloMap) m = settings_map();
  for (auto _ : state) {
    KeloMap *copy = kelo_map_clone(m);
    benchmark::DoNotOptimize(copy);
    g_object_unref(copy);
  }
}
BENCHMARK(BM_MapClone);

/* A GVariantDict has no copy operation of its own: it is copied by making
 * a new one from the "a{sv}" value that it ends into. */
void
BM_GVariantDictCopy(benchmark::State &state)
{
  g_autoptr(GVariantDict) d = settings_dict();
  g_autoptr(GVariant) source = g_variant_ref_sink(g_variant_dict_end(d));
  for (auto _ : state) {
    GVariantDict *copy = g_variant_dict_new(source);
    benchmark::DoNotOptimize(copy);
    g_variant_dict_unref(copy);
  }
}
BENCHMARK(BM_GVariantDictCopy);

} // namespace
