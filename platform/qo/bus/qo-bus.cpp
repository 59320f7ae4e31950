/* qo-bus.cpp: a qo::map as one D-Bus "a{sv}" value.
 *
 * Each alternative takes the D-Bus type of its GVariant form: b, y, d, n, i,
 * x, q, u, t, s, and "ai", "au", "ad" for the arrays of two or four. Empty
 * values have no D-Bus form and are left out.
 */
#include "qo-bus.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

// Converts settings maps to and from D-Bus by moving through one sd-bus message cursor. Writing
// walks the map in key order and picks each wire type from the variant's index; reading peeks at
// each variant's signature and picks the alternative from that. Both directions nest array, dict
// entry and variant, and each container must be closed or left before the next step at the outer
// level. A negative errno is returned at once, leaving the message part-written or the map
// part-filled.
#define QO_EXPORT __attribute__((visibility("default")))

namespace qo {
namespace {

// The type character and the signature must name the same D-Bus type, and T must have the width
// sd-bus expects for it, because the library reads the value through an untyped pointer.
template <typename T>
int
append_variant(sd_bus_message *m, char type, const char signature[2], T v)
{
  int r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, signature);
  if (r < 0)
    return r;
  /* Strings are passed as the pointer itself, everything else by address. */
  if constexpr (std::is_pointer_v<T>)
    r = sd_bus_message_append_basic(m, type, v);
  else
    r = sd_bus_message_append_basic(m, type, &v);
  if (r < 0)
    return r;
  return sd_bus_message_close_container(m);
}

template <typename T, std::size_t N>
int
append_array_variant(sd_bus_message *m, char type, const char signature[3],
                     const std::array<T, N> &a)
{
  int r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, signature);
  if (r < 0)
    return r;
  // The length is in bytes, not elements: a pair of int32 passes 8, a quad of doubles 32.
  r = sd_bus_message_append_array(m, type, a.data(), sizeof a);
  if (r < 0)
    return r;
  return sd_bus_message_close_container(m);
}

// The case label that matched the index also selects the alternative, so get_if cannot return null
// here. Pairs and quads share a signature; only the array length tells them apart when read back.
int
append_value(sd_bus_message *m, const value &v)
{
  switch (v.index()) {
    case BOOLEAN:
      // sd-bus takes a boolean as an int, so the bool is widened first; the address of a one-byte
      // bool would make it read past the object.
      return append_variant(m, 'b', "b", int{ *std::get_if<BOOLEAN>(&v) });
    case BYTE:
      return append_variant(m, 'y', "y", *std::get_if<BYTE>(&v));
    case DOUBLE:
      return append_variant(m, 'd', "d", *std::get_if<DOUBLE>(&v));
    case INT16:
      return append_variant(m, 'n', "n", *std::get_if<INT16>(&v));
    case INT32:
      return append_variant(m, 'i', "i", *std::get_if<INT32>(&v));
    case INT64:
      return append_variant(m, 'x', "x", *std::get_if<INT64>(&v));
    case UINT16:
      return append_variant(m, 'q', "q", *std::get_if<UINT16>(&v));
    case UINT32:
      return append_variant(m, 'u', "u", *std::get_if<UINT32>(&v));
    case UINT64:
      return append_variant(m, 't', "t", *std::get_if<UINT64>(&v));
    case PAIR32I:
      return append_array_variant(m, 'i', "ai", *std::get_if<PAIR32I>(&v));
    case QUAD32I:
      return append_array_variant(m, 'i', "ai", *std::get_if<QUAD32I>(&v));
    case PAIR32U:
      return append_array_variant(m, 'u', "au", *std::get_if<PAIR32U>(&v));
    case QUAD32U:
      return append_array_variant(m, 'u', "au", *std::get_if<QUAD32U>(&v));
    case PAIRD:
      return append_array_variant(m, 'd', "ad", *std::get_if<PAIRD>(&v));
    case QUADD:
      return append_array_variant(m, 'd', "ad", *std::get_if<QUADD>(&v));
    case STRING:
      return append_variant(m, 's', "s", std::get_if<STRING>(&v)->c_str());
    default:
      // Nothing is written for an empty value, which would leave a dict entry without its variant;
      // the caller therefore filters these out before opening the entry.
      return 0;
  }
}

template <std::size_t Index, typename T>
int
read_basic(sd_bus_message *m, char type, value &out)
{
  T v;
  int r = sd_bus_message_read_basic(m, type, &v);
  if (r < 0)
    return r;
  // Reached only after a successful read, so a failure leaves the output as it was.
  out.emplace<Index>(v);
  return 0;
}

/* Reads an array of T; stores it as the pair or the quad alternative when
 * it has two or four elements, and leaves @out empty otherwise. */
template <std::size_t PairIndex, std::size_t QuadIndex, typename T>
int
read_array(sd_bus_message *m, char type, value &out)
{
  const void *data;
  std::size_t size;
  int r = sd_bus_message_read_array(m, type, &data, &size);
  if (r < 0)
    return r;
  // Sizes are in bytes: for int32, 8 makes a pair and 16 a quad, while for doubles 16 makes a pair
  // and 32 a quad. Three int32 values (12 bytes) match neither, yet the array has been consumed,
  // so the variant can still be left normally.
  if (size == 2 * sizeof(T)) {
    std::array<T, 2> a;
    std::memcpy(a.data(), data, sizeof a);
    out.emplace<PairIndex>(a);
  } else if (size == 4 * sizeof(T)) {
    std::array<T, 4> a;
    std::memcpy(a.data(), data, sizeof a);
    out.emplace<QuadIndex>(a);
  }
  return 0;
}

/* Reads the variant at the current position into @out; @out stays empty
 * when the variant holds a type with no alternative, which is skipped. */
int
read_value(sd_bus_message *m, value &out)
{
  const char *contents = nullptr;
  // Peeking does not advance the cursor. A result of 0 means the entry ends after its key, which
  // is reported as a malformed message.
  int r = sd_bus_message_peek_type(m, nullptr, &contents);
  if (r < 0)
    return r;
  if (r == 0 || !contents)
    return -EBADMSG;

  std::string_view sig(contents);
  // The size test comes first because a longer signature such as "as" or "(ii)" must not be judged
  // by its first character.
  bool basic = sig.size() == 1 && std::strchr("bydnixquts", sig[0]) != nullptr;
  bool array = sig == "ai" || sig == "au" || sig == "ad";
  // Skipping the whole variant puts the cursor at the end of the dict entry, where the caller
  // expects it.
  if (!basic && !array)
    return sd_bus_message_skip(m, "v");

  r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents);
  if (r < 0)
    return r;
  // Setting the high bit keeps array element types apart from basic types in one switch: "i" gives
  // 0x69, "ai" gives 0xE9. Signature characters are ASCII, so the two ranges cannot meet.
  switch (sig[0] == 'a' ? sig[1] | 0x80 : sig[0]) {
    case 'b': {
      int b;
      r = sd_bus_message_read_basic(m, 'b', &b);
      if (r >= 0)
        out.emplace<BOOLEAN>(b != 0);
      break;
    }
    case 'y':
      r = read_basic<BYTE, std::uint8_t>(m, 'y', out);
      break;
    case 'd':
      r = read_basic<DOUBLE, double>(m, 'd', out);
      break;
    case 'n':
      r = read_basic<INT16, std::int16_t>(m, 'n', out);
      break;
    case 'i':
      r = read_basic<INT32, std::int32_t>(m, 'i', out);
      break;
    case 'x':
      r = read_basic<INT64, std::int64_t>(m, 'x', out);
      break;
    case 'q':
      r = read_basic<UINT16, std::uint16_t>(m, 'q', out);
      break;
    case 'u':
      r = read_basic<UINT32, std::uint32_t>(m, 'u', out);
      break;
    case 't':
      r = read_basic<UINT64, std::uint64_t>(m, 't', out);
      break;
    case 's': {
      const char *s;
      r = sd_bus_message_read_basic(m, 's', &s);
      if (r >= 0)
        out.emplace<STRING>(s);
      break;
    }
    case 'i' | 0x80:
      r = read_array<PAIR32I, QUAD32I, std::int32_t>(m, 'i', out);
      break;
    case 'u' | 0x80:
      r = read_array<PAIR32U, QUAD32U, std::uint32_t>(m, 'u', out);
      break;
    case 'd' | 0x80:
      r = read_array<PAIRD, QUADD, double>(m, 'd', out);
      break;
    default:
      r = sd_bus_message_skip(m, contents);
      break;
  }
  if (r < 0)
    return r;
  return sd_bus_message_exit_container(m);
}

} // namespace

QO_EXPORT int
sd_bus_message_append(sd_bus_message *m, const qo::map &map)
{
  int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
  if (r < 0)
    return r;
  for (const auto &[key, v] : map) {
    // Tested before the entry is opened, so an empty value leaves no trace. A map holding nothing
    // else still produces a valid empty array.
    if (v.index() == EMPTY)
      continue;
    r = sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
    if (r < 0)
      return r;
    r = sd_bus_message_append_basic(m, SD_BUS_TYPE_STRING, key.c_str());
    if (r < 0)
      return r;
    r = append_value(m, v);
    if (r < 0)
      return r;
    r = sd_bus_message_close_container(m);
    if (r < 0)
      return r;
  }
  return sd_bus_message_close_container(m);
}

// The map is not cleared first: entries merge into what it already holds, and those stored before
// a failure remain.
QO_EXPORT int
sd_bus_message_read(sd_bus_message *m, qo::map &map)
{
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
  if (r < 0)
    return r;
  if (r == 0)
    return -ENXIO;
  for (;;) {
    r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
    if (r < 0)
      return r;
    if (r == 0)
      break;
    const char *key;
    r = sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &key);
    if (r < 0)
      return r;
    // A fresh value for each entry keeps a skipped variant from inheriting the previous one. An
    // entry that stays empty is not stored, so a value already held under that key survives.
    value v;
    r = read_value(m, v);
    if (r < 0)
      return r;
    /* Later entries replace earlier ones, as every store into a map does. */
    if (v.index() != EMPTY)
      map.insert_or_assign(key, std::move(v));
    r = sd_bus_message_exit_container(m);
    if (r < 0)
      return r;
  }
  return sd_bus_message_exit_container(m);
}

} // namespace qo
