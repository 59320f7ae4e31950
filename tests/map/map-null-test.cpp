/* map-null-test.cpp: a caller that passes NULL where a map or a key array
 * belongs gets a critical warning that names the function, and the value a
 * missing key would give, instead of a crash. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kelostream.h>

#include "map-capture.h"

namespace {

/* Collects the criticals of one call and keeps them from ending the
 * process, which fatal-criticals in the test environment would do. */
class Criticals
{
public:
  // GLib keeps the address of this object as the handler's user data, so the object has to stay
  // where it is until the destructor has run. The second call lets a critical return to the caller
  // even when criticals are set to be fatal.
  Criticals()
  {
    previous_ = g_log_set_default_handler(collect, this);
    g_test_log_set_fatal_handler(not_fatal, nullptr);
  }
  // Puts the earlier handler back, so that criticals raised between two cases are neither
  // collected nor written to a dead object.
  ~Criticals()
  {
    g_test_log_set_fatal_handler(nullptr, nullptr);
    g_log_set_default_handler(previous_, nullptr);
  }

  // The text of the criticals in the order they arrived.
  std::vector<std::string> messages;

private:
  // Static, because GLib takes a plain function pointer; the object arrives through the last
  // argument. The level is tested as a bit mask since GLib may set further flags beside it.
  // Messages of other levels are dropped.
  static void collect(const gchar *, GLogLevelFlags level, const gchar *message, gpointer self)
  {
    if (level & G_LOG_LEVEL_CRITICAL)
      static_cast<Criticals *>(self)->messages.emplace_back(message);
  }
  // FALSE tells GLib not to abort. For levels other than critical the answer is TRUE, which leaves
  // GLib's own decision in force.
  static gboolean not_fatal(const gchar *, GLogLevelFlags level, const gchar *, gpointer)
  {
    return !(level & G_LOG_LEVEL_CRITICAL);
  }

  GLogFunc previous_;
};

// Ends with NULL, as the functions that take a key array require.
const gchar *const keys[] = { "k", nullptr };

/* A map that holds "k" as unsigned 32-bit 7 and nothing else. */
KeloMap *
holding_k()
{
  KeloMap *m = kelo_map_new();
  kelo_map_set_uint32(m, "k", 7);
  return m;
}

struct Case
{
  /* The function as the warning names it, with its opening parenthesis so
   * that kelo_map_contains( is not found in kelo_map_contains_va(. */
  const char *function;
  /* Makes the call with @m, a map holding only "k" = 7; TRUE when it gave
   * the failure value and left @m as it was. */
  bool (*call)(KeloMap *m);
};

// The size rules out added keys, and the fallback 0 differs from 7, so a lost or retyped "k" is
// noticed as well.
bool
unchanged(KeloMap *m)
{
  return kelo_map_size(m) == 1 && kelo_map_get_uint32(m, "k", 0) == 7;
}

bool
same_pair(KeloPair32u a, KeloPair32u b)
{
  return a.val[0] == b.val[0] && a.val[1] == b.val[1];
}

// Null maps, null keys and null key arrays have rows of their own. Defaults are chosen to be
// recognisable: the boolean 5 must come back as 1, signed getters get a negative number. The
// entry_equals row with "j" uses a key that neither side has: were NULL treated as an empty map,
// the two would compare equal, so FALSE can only come from the argument check. The same holds for
// comparing NULL with NULL.
const Case cases[] = {
  { "kelo_map_contains(", [](KeloMap *) { return !kelo_map_contains(nullptr, "k"); } },
  { "kelo_map_contains(", [](KeloMap *m) { return !kelo_map_contains(m, nullptr); } },
  { "kelo_map_contains_va(",
    [](KeloMap *) { return !kelo_map_contains_va(nullptr, (const char *)nullptr); } },
  { "kelo_map_contains_strv(", [](KeloMap *) { return !kelo_map_contains_strv(nullptr, keys); } },
  { "kelo_map_contains_strv(", [](KeloMap *m) { return !kelo_map_contains_strv(m, nullptr); } },
  { "kelo_map_remove_va(",
    [](KeloMap *) {
      // There is no map to look at afterwards, so this row rests on the warning alone.
      kelo_map_remove_va(nullptr, "k", "j", nullptr);
      return true;
    } },
  { "kelo_map_remove_strv(",
    [](KeloMap *) {
      kelo_map_remove_strv(nullptr, keys);
      return true;
    } },
  { "kelo_map_remove_strv(",
    [](KeloMap *m) {
      kelo_map_remove_strv(m, nullptr);
      return unchanged(m);
    } },
  { "kelo_map_get_boolean(", [](KeloMap *) { return kelo_map_get_boolean(nullptr, "k", 5) == 1; } },
  { "kelo_map_get_byte(", [](KeloMap *) { return kelo_map_get_byte(nullptr, "k", 9) == 9; } },
  { "kelo_map_get_int16(", [](KeloMap *) { return kelo_map_get_int16(nullptr, "k", -9) == -9; } },
  { "kelo_map_get_uint16(", [](KeloMap *) { return kelo_map_get_uint16(nullptr, "k", 9) == 9; } },
  { "kelo_map_get_int32(", [](KeloMap *) { return kelo_map_get_int32(nullptr, "k", -9) == -9; } },
  { "kelo_map_get_uint32(", [](KeloMap *) { return kelo_map_get_uint32(nullptr, "k", 9) == 9; } },
  { "kelo_map_get_uint32(", [](KeloMap *m) { return kelo_map_get_uint32(m, nullptr, 9) == 9; } },
  { "kelo_map_get_int64(", [](KeloMap *) { return kelo_map_get_int64(nullptr, "k", -9) == -9; } },
  { "kelo_map_get_uint64(", [](KeloMap *) { return kelo_map_get_uint64(nullptr, "k", 9) == 9; } },
  { "kelo_map_get_double(",
    [](KeloMap *) { return kelo_map_get_double(nullptr, "k", 0.5) == 0.5; } },
  { "kelo_map_get_pair32i(",
    [](KeloMap *) {
      // The negative element shows that the signed default comes back unchanged.
      KeloPair32i p = kelo_map_get_pair32i(nullptr, "k", { { -1, 2 } });
      return p.val[0] == -1 && p.val[1] == 2;
    } },
  { "kelo_map_get_pair32u(",
    [](KeloMap *) {
      return same_pair(kelo_map_get_pair32u(nullptr, "k", { { 3, 4 } }), { { 3, 4 } });
    } },
  { "kelo_map_get_quad32i(",
    [](KeloMap *) {
      KeloQuad32i q = kelo_map_get_quad32i(nullptr, "k", { { 1, 2, 3, -4 } });
      return q.val[0] == 1 && q.val[3] == -4;
    } },
  { "kelo_map_get_quad32u(",
    [](KeloMap *) {
      KeloQuad32u q = kelo_map_get_quad32u(nullptr, "k", { { 1, 2, 3, 4 } });
      return q.val[0] == 1 && q.val[3] == 4;
    } },
  { "kelo_map_get_uint32x2(",
    [](KeloMap *) {
      const guint32 def[2] = { 5, 6 };
      g_autofree guint32 *v = kelo_map_get_uint32x2(nullptr, "k", def);
      // Even on failure the array getter returns a copy that the caller frees, not the default's
      // own address.
      return v && v != def && v[0] == 5 && v[1] == 6;
    } },
  { "kelo_map_get_uint32x4(",
    [](KeloMap *) { return kelo_map_get_uint32x4(nullptr, "k", nullptr) == nullptr; } },
  { "kelo_map_get_doublex4(",
    [](KeloMap *) {
      const gdouble def[4] = { 0.5, 1, 2, 3 };
      g_autofree gdouble *v = kelo_map_get_doublex4(nullptr, "k", def);
      return v && v[0] == 0.5 && v[3] == 3;
    } },
  { "kelo_map_get_string(",
    [](KeloMap *) {
      gsize n = 0;
      const gchar *def = "dflt";
      // The default itself is returned, by address, and the size is its length: 4 for "dflt".
      return kelo_map_get_string(nullptr, "k", &n, def) == def && n == 4;
    } },
  { "kelo_map_dup_string(",
    [](KeloMap *) {
      g_autofree gchar *s = kelo_map_dup_string(nullptr, "k", "dflt");
      return s && std::string(s) == "dflt";
    } },
  { "kelo_map_get_variant(",
    [](KeloMap *) {
      // Sunk first, so that this row owns one reference whatever the getter does; the getter must
      // return the same pointer.
      GVariant *def = g_variant_ref_sink(g_variant_new_uint32(1));
      bool same = kelo_map_get_variant(nullptr, "k", def) == def;
      g_variant_unref(def);
      return same;
    } },
  { "kelo_map_entry_equals(", [](KeloMap *m) { return !kelo_map_entry_equals(nullptr, m, "k"); } },
  { "kelo_map_entry_equals(", [](KeloMap *m) { return !kelo_map_entry_equals(m, nullptr, "j"); } },
  { "kelo_map_entry_updates(",
    [](KeloMap *m) { return !kelo_map_entry_updates(nullptr, m, "k"); } },
  { "kelo_map_entry_updates(",
    [](KeloMap *m) { return !kelo_map_entry_updates(m, nullptr, "k"); } },
  { "kelo_map_equals(", [](KeloMap *m) { return !kelo_map_equals(m, nullptr); } },
  { "kelo_map_equals(", [](KeloMap *) { return !kelo_map_equals(nullptr, nullptr); } },
  { "kelo_map_equals_va(",
    [](KeloMap *m) { return !kelo_map_equals_va(nullptr, m, (const char *)nullptr); } },
  { "kelo_map_equals_strv(", [](KeloMap *m) { return !kelo_map_equals_strv(m, nullptr, keys); } },
  { "kelo_map_equals_strv(", [](KeloMap *m) { return !kelo_map_equals_strv(m, m, nullptr); } },
  { "kelo_map_filter_prefix(", [](KeloMap *) { return !kelo_map_filter_prefix(nullptr, ""); } },
  { "kelo_map_filter_va(", [](KeloMap *) { return !kelo_map_filter_va(nullptr, "k", nullptr); } },
  { "kelo_map_filter_strv(", [](KeloMap *) { return !kelo_map_filter_strv(nullptr, keys); } },
  { "kelo_map_filter_strv(", [](KeloMap *m) { return !kelo_map_filter_strv(m, nullptr); } },
  { "kelo_map_merge(",
    [](KeloMap *m) {
      // Both argument positions are tried, and in both the map that was given must keep its single
      // entry.
      kelo_map_merge(nullptr, m);
      return unchanged(m);
    } },
  { "kelo_map_merge(",
    [](KeloMap *m) {
      kelo_map_merge(m, nullptr);
      return unchanged(m);
    } },
  { "kelo_map_copy_value(",
    [](KeloMap *) {
      kelo_map_copy_value(nullptr, "k", "j");
      return true;
    } },
  { "kelo_map_copy_value(",
    [](KeloMap *m) {
      kelo_map_copy_value(m, "k", nullptr);
      return unchanged(m);
    } },
  { "kelo_map_dump(",
    [](KeloMap *) { return capture_stdout([] { kelo_map_dump(nullptr); }).empty(); } },
  /* A settings map is required before anything is duplicated or asked. */
  { "kelo_stream_to_fd(",
    [](KeloMap *) {
      GError *error = nullptr;
      // A wrong argument is reported by the warning only, so the GError must stay unset. The clear
      // below matters just when that expectation fails.
      bool refused = !kelo_stream_to_fd(nullptr, STDOUT_FILENO, -1, &error) && !error;
      g_clear_error(&error);
      return refused;
    } },
};

TEST(MapNullArgument, WarnsOnceAndReturnsTheFailureValue)
{
  for (const Case &c : cases) {
    SCOPED_TRACE(c.function);
    // A fresh map for each row, so that a row which changed its map cannot affect the next.
    g_autoptr(KeloMap) m = holding_k();
    // Created after the map, so only what the tested call reports is collected.
    Criticals criticals;
    EXPECT_TRUE(c.call(m));
    // Exactly one warning: none would mean silent acceptance, two would mean that the bad argument
    // was passed on and reported again. It has to be an ASSERT because the next line reads the
    // first element.
    ASSERT_EQ(criticals.messages.size(), 1u);
    EXPECT_NE(criticals.messages[0].find(c.function), std::string::npos) << criticals.messages[0];
  }
}
} // namespace
