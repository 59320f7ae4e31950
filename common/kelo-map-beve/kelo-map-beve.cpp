/* kelo-map-beve.cpp: the binary map encoding of the stream sockets.
 *
 * The writer emits one fixed form per alternative. The reader takes input
 * from a peer: every read is checked against the end of the input, nothing
 * recurses, and the work spent on values that need deducing is bounded.
 */
#include "kelo-map-beve.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace {

/* Header bytes: the low three bits give the kind, bits 3-4 the number
 * class, bits 5-7 the element width as a power of two. */
constexpr std::uint8_t kObjectStringKeys = 0x03;
constexpr std::uint8_t kNull = 0x00;
constexpr std::uint8_t kFalse = 0x08;
constexpr std::uint8_t kTrue = 0x18;
constexpr std::uint8_t kString = 0x02;
// Read but not produced here: write_value() leaves values untagged, and decode() sends a value
// that starts with this byte to read_tagged().
constexpr std::uint8_t kVariant = 0x0E;
// A typed array header whose number class is 3, which no element type uses. The true array header
// follows it, and padding comes between the count and the elements (see read_array()).
constexpr std::uint8_t kAligned = 0x5C;
// Numbers are kind 1. 0x11 is 000 10 001 in bits: a width of 2^0 = 1 byte, unsigned, number. 0x61
// is 011 00 001: 2^3 = 8 bytes, floating point, number.
constexpr std::uint8_t kUint8 = 0x11;
constexpr std::uint8_t kFloat64 = 0x61;
constexpr std::uint8_t kInt16 = 0x29;
constexpr std::uint8_t kInt32 = 0x49;
constexpr std::uint8_t kInt64 = 0x69;
constexpr std::uint8_t kUint16 = 0x31;
constexpr std::uint8_t kUint32 = 0x51;
constexpr std::uint8_t kUint64 = 0x71;
constexpr std::uint8_t kArrayInt32 = 0x4C;
constexpr std::uint8_t kArrayUint32 = 0x54;
constexpr std::uint8_t kArrayFloat64 = 0x64;

constexpr unsigned kKindNumber = 1;
constexpr unsigned kKindObject = 3;
constexpr unsigned kKindTypedArray = 4;
constexpr unsigned kClassFloat = 0;
constexpr unsigned kClassSigned = 1;
constexpr unsigned kClassUnsigned = 2;

constexpr std::uint64_t kCompressedMax = (std::uint64_t{ 1 } << 62) - 1;
// The writer may go up to kCompressedMax, but read_compressed() refuses more than this in the
// eight-byte form, the only one that can hold so much.
constexpr std::uint64_t kCompressedReadMax = std::uint64_t{ 1 } << 48;

/* ---- little-endian access ---------------------------------------------- */

template <typename T>
inline T
load_le(const std::uint8_t *p) noexcept
{
  // Copied with memcpy, since values sit at any offset in the input and @p need not be aligned for
  // T.
  T v;
  if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
    std::memcpy(&v, p, sizeof v);
  } else {
    unsigned char b[sizeof(T)];
    std::reverse_copy(p, p + sizeof(T), b);
    std::memcpy(&v, b, sizeof v);
  }
  return v;
}

template <typename T>
inline std::uint8_t *
store_le(std::uint8_t *w, T v) noexcept
{
  if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
    std::memcpy(w, &v, sizeof v);
  } else {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof v);
    std::reverse_copy(b, b + sizeof(T), w);
  }
  return w + sizeof(T);
}

/* ---- writer ------------------------------------------------------------ */

constexpr std::size_t
compressed_size(std::uint64_t v) noexcept
{
  // Each limit is 2^(8 * width - 2), as two bits of the field hold the width code: 63 fits in 1
  // byte, 64 takes 2, 16384 takes 4.
  return v < 64 ? 1 : v < 16384 ? 2 : v < (std::uint64_t{ 1 } << 30) ? 4 : 8;
}

// Shifts the value up by two and puts the width code, log2 of the byte count, in the low bits of
// the first byte. 5 becomes 0x14; 100 becomes 100 * 4 + 1 = 401, stored as 0x91 0x01. The limits
// must match compressed_size(), which sized the buffer, and @v must not exceed kCompressedMax, or
// the shift would lose its top bits.
inline std::uint8_t *
write_compressed(std::uint8_t *w, std::uint64_t v) noexcept
{
  if (v < 64) {
    *w = static_cast<std::uint8_t>(v << 2);
    return w + 1;
  }
  if (v < 16384)
    return store_le(w, static_cast<std::uint16_t>(v << 2 | 1));
  if (v < (std::uint64_t{ 1 } << 30))
    return store_le(w, static_cast<std::uint32_t>(v << 2 | 2));
  return store_le(w, v << 2 | 3);
}

// The exact number of bytes write_value() emits for @v. kelo_beve_encode() sizes the buffer by
// this sum and then writes unchecked, so a case changed here has to change there too; too small a
// figure would write past the buffer.
std::size_t
value_size(const qo::value &v) noexcept
{
  switch (v.index()) {
    case qo::EMPTY:
    case qo::BOOLEAN:
      return 1;
    case qo::BYTE:
      return 2;
    case qo::INT16:
    case qo::UINT16:
      return 3;
    case qo::INT32:
    case qo::UINT32:
      return 5;
    case qo::DOUBLE:
    case qo::INT64:
    case qo::UINT64:
      return 9;
    case qo::PAIR32I:
    case qo::PAIR32U:
      return 2 + 8;
    case qo::QUAD32I:
    case qo::QUAD32U:
    case qo::PAIRD:
      return 2 + 16;
    case qo::QUADD:
      return 2 + 32;
    case qo::STRING: {
      std::size_t n = std::get_if<qo::STRING>(&v)->size();
      return 1 + compressed_size(n) + n;
    }
  }
  return 0;
}

// The count goes out in the one-byte compressed form, N << 2: 0x08 for two elements and 0x10 for
// four. That holds while N is below 64.
template <typename T, std::size_t N>
inline std::uint8_t *
write_array(std::uint8_t *w, std::uint8_t header, const std::array<T, N> &a) noexcept
{
  *w++ = header;
  *w++ = static_cast<std::uint8_t>(N << 2);
  for (T e : a)
    w = store_le(w, e);
  return w;
}

// The header byte alone tells read_untagged() the alternative, except for arrays, where a pair and
// a quad of one element type share a header and a count of 4 rules out the pair.
std::uint8_t *
write_value(std::uint8_t *w, const qo::value &v) noexcept
{
  switch (v.index()) {
    case qo::EMPTY:
      *w = kNull;
      return w + 1;
    case qo::BOOLEAN:
      *w = *std::get_if<qo::BOOLEAN>(&v) ? kTrue : kFalse;
      return w + 1;
    case qo::BYTE:
      w[0] = kUint8;
      w[1] = *std::get_if<qo::BYTE>(&v);
      return w + 2;
    case qo::DOUBLE:
      *w = kFloat64;
      return store_le(w + 1, *std::get_if<qo::DOUBLE>(&v));
    case qo::INT16:
      *w = kInt16;
      return store_le(w + 1, *std::get_if<qo::INT16>(&v));
    case qo::INT32:
      *w = kInt32;
      return store_le(w + 1, *std::get_if<qo::INT32>(&v));
    case qo::INT64:
      *w = kInt64;
      return store_le(w + 1, *std::get_if<qo::INT64>(&v));
    case qo::UINT16:
      *w = kUint16;
      return store_le(w + 1, *std::get_if<qo::UINT16>(&v));
    case qo::UINT32:
      *w = kUint32;
      return store_le(w + 1, *std::get_if<qo::UINT32>(&v));
    case qo::UINT64:
      *w = kUint64;
      return store_le(w + 1, *std::get_if<qo::UINT64>(&v));
    case qo::PAIR32I:
      return write_array(w, kArrayInt32, *std::get_if<qo::PAIR32I>(&v));
    case qo::QUAD32I:
      return write_array(w, kArrayInt32, *std::get_if<qo::QUAD32I>(&v));
    case qo::PAIR32U:
      return write_array(w, kArrayUint32, *std::get_if<qo::PAIR32U>(&v));
    case qo::QUAD32U:
      return write_array(w, kArrayUint32, *std::get_if<qo::QUAD32U>(&v));
    case qo::PAIRD:
      return write_array(w, kArrayFloat64, *std::get_if<qo::PAIRD>(&v));
    case qo::QUADD:
      return write_array(w, kArrayFloat64, *std::get_if<qo::QUADD>(&v));
    case qo::STRING: {
      const std::string &s = *std::get_if<qo::STRING>(&v);
      *w = kString;
      w = write_compressed(w + 1, s.size());
      if (!s.empty())
        std::memcpy(w, s.data(), s.size());
      return w + s.size();
    }
  }
  return w;
}

/* ---- reader ------------------------------------------------------------ */

enum class status
{
  ok,
  mismatch, /* the bytes are not this alternative's form */
  // The input ends before the value does, or a length is beyond kCompressedReadMax.
  short_input,
};

// Takes the width from the low two bits of the first byte and the value from the rest: 0x91 0x01
// has code 1, so 2 bytes, and 401 >> 2 = 100. @p moves only on success, so a caller that fails can
// still measure how far it got. A longer form than needed is accepted; 5 may also arrive in 4
// bytes.
inline status
read_compressed(const std::uint8_t *&p, const std::uint8_t *end, std::uint64_t &out) noexcept
{
  if (p == end)
    return status::short_input;
  std::size_t width = std::size_t{ 1 } << (*p & 3);
  if (static_cast<std::size_t>(end - p) < width)
    return status::short_input;
  std::uint64_t raw;
  switch (width) {
    case 1:
      raw = *p;
      break;
    case 2:
      raw = load_le<std::uint16_t>(p);
      break;
    case 4:
      raw = load_le<std::uint32_t>(p);
      break;
    default:
      raw = load_le<std::uint64_t>(p);
      /* No real count or length comes near this; refusing it keeps later
       * size arithmetic far from overflow. */
      if ((raw >> 2) > kCompressedReadMax)
        return status::short_input;
      break;
  }
  out = raw >> 2;
  p += width;
  return status::ok;
}

constexpr unsigned
kind_of(std::uint8_t h) noexcept
{
  return h & 7;
}
constexpr unsigned
class_of(std::uint8_t h) noexcept
{
  return (h >> 3) & 3;
}
// Gives up to 128 for the largest code, so a header from the input has to pass number_type_valid()
// before this many bytes are loaded as a number.
constexpr std::size_t
width_of(std::uint8_t h) noexcept
{
  return std::size_t{ 1 } << (h >> 5);
}

/* Number classes and widths that have a C++ type to read them into. */
constexpr bool
number_type_valid(std::uint8_t h) noexcept
{
  // Floating point is taken at 4 and 8 bytes, integers at 1, 2, 4 and 8. Class 3 is refused, which
  // also keeps kAligned from counting as an element type when it follows itself.
  unsigned width_code = h >> 5;
  switch (class_of(h)) {
    case kClassFloat:
      return width_code == 2 || width_code == 3;
    case kClassSigned:
    case kClassUnsigned:
      return width_code <= 3;
    default:
      return false;
  }
}

/* Floating to integral conversion that stays defined for every input:
 * out-of-range values saturate and NaN becomes 0. */
template <typename T>
inline T
from_floating(double d) noexcept
{
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(d);
  } else {
    if (std::isnan(d))
      return 0;
    if (d <= static_cast<double>(std::numeric_limits<T>::min()))
      return std::numeric_limits<T>::min();
    if (d >= static_cast<double>(std::numeric_limits<T>::max()))
      return std::numeric_limits<T>::max();
    return static_cast<T>(d);
  }
}

/* Reads one number of the class and width of header @h at @p as T. The
 * caller has checked number_type_valid() and that the bytes are there. */
template <typename T>
inline T
read_number(std::uint8_t h, const std::uint8_t *p) noexcept
{
  // Integer casts to a narrower T keep the low bits instead of failing: 70000 read as int16_t
  // gives 70000 - 65536 = 4464, and -1 read as uint16_t gives 65535.
  switch (class_of(h)) {
    case kClassFloat:
      return width_of(h) == 4 ? from_floating<T>(load_le<float>(p))
                              : from_floating<T>(load_le<double>(p));
    case kClassSigned:
      switch (width_of(h)) {
        case 1:
          return static_cast<T>(static_cast<std::int8_t>(*p));
        case 2:
          return static_cast<T>(load_le<std::int16_t>(p));
        case 4:
          return static_cast<T>(load_le<std::int32_t>(p));
        default:
          return static_cast<T>(load_le<std::int64_t>(p));
      }
    default:
      switch (width_of(h)) {
        case 1:
          return static_cast<T>(*p);
        case 2:
          return static_cast<T>(load_le<std::uint16_t>(p));
        case 4:
          return static_cast<T>(load_le<std::uint32_t>(p));
        default:
          return static_cast<T>(load_le<std::uint64_t>(p));
      }
  }
}

/* One try at reading a value of one alternative at @p. On success @next is
 * set after the value; on failure @used tells how far the try read. */
struct attempt
{
  const std::uint8_t *p;
  const std::uint8_t *end;
  const std::uint8_t *next = nullptr;
  std::size_t used = 0;

  // Records the bytes looked at up to @at, which read_untagged() charges to the decoder's
  // allowance, and passes the status through so that a caller can return it in one statement.
  status fail(status s, const std::uint8_t *at) noexcept
  {
    used = static_cast<std::size_t>(at - p);
    return s;
  }
};

template <typename T>
constexpr std::uint8_t own_array_header = std::is_same_v<T, std::int32_t>    ? kArrayInt32
                                          : std::is_same_v<T, std::uint32_t> ? kArrayUint32
                                                                             : kArrayFloat64;

/* A typed array of at most N elements into std::array<T, N>; missing
 * elements stay 0. @converting accepts any number class and width, except
 * that floating-point elements never go into an integer array: such a
 * value is left to the double alternatives, as the service's reader does.
 * A padding length of the element width or more fails this attempt only. */
template <std::size_t Index, typename T, std::size_t N>
status
read_array(attempt &a, qo::value &out, bool converting) noexcept
{
  const std::uint8_t *q = a.p;
  std::uint8_t h = *q++;
  bool aligned = false;
  if (h == kAligned) {
    if (q == a.end)
      return a.fail(status::short_input, q);
    h = *q++;
    aligned = true;
  }
  // Strictly, the header must be exactly the one the writer uses. When converting, an array of
  // int8_t (0x0C) can fill a std::array of int32_t or double, while one of double (0x64) cannot
  // fill an integer one.
  bool accepted = converting ? kind_of(h) == kKindTypedArray && number_type_valid(h)
                                   && (std::is_floating_point_v<T> || class_of(h) != kClassFloat)
                             : h == own_array_header<T>;
  if (!accepted)
    return a.fail(status::mismatch, q);

  std::uint64_t count;
  if (read_compressed(q, a.end, count) != status::ok)
    return a.fail(status::short_input, q);
  // Shorter arrays pass: three int32_t elements are too many for PAIR32I but become {a, b, c, 0}
  // in QUAD32I. With count at most N, count * width below cannot overflow.
  if (count > N)
    return a.fail(status::mismatch, q);

  std::size_t width = width_of(h);
  if (aligned) {
    if (q == a.end)
      return a.fail(status::short_input, q);
    std::size_t pad = *q++;
    if (pad > width - 1)
      return a.fail(status::mismatch, q);
    if (static_cast<std::size_t>(a.end - q) < pad)
      return a.fail(status::short_input, q);
    q += pad;
  }
  if (static_cast<std::size_t>(a.end - q) < count * width)
    return a.fail(status::short_input, q);

  std::array<T, N> v{};
  if (h == own_array_header<T>) {
    for (std::size_t i = 0; i < count; i++)
      v[i] = load_le<T>(q + i * sizeof(T));
  } else {
    for (std::size_t i = 0; i < count; i++)
      v[i] = read_number<T>(h, q + i * width);
  }
  // @out changes only here, after all the checks, so a failed attempt leaves the previous value in
  // place for the next attempt or for the caller.
  out.emplace<Index>(v);
  a.next = q + count * width;
  return status::ok;
}

template <std::size_t Index, typename T>
status
read_fixed(attempt &a, qo::value &out) noexcept
{
  // @p is before @end here, as decode() has checked, so taking off 1 for the header byte cannot
  // wrap below zero.
  if (static_cast<std::size_t>(a.end - a.p) - 1 < sizeof(T))
    return a.fail(status::short_input, a.p + 1);
  out.emplace<Index>(load_le<T>(a.p + 1));
  a.next = a.p + 1 + sizeof(T);
  return status::ok;
}

// The length is compared with what is left before the bytes are touched, so a false length neither
// reads past the input nor allocates for it.
status
read_string(attempt &a, qo::value &out)
{
  const std::uint8_t *q = a.p + 1;
  std::uint64_t n;
  if (read_compressed(q, a.end, n) != status::ok || n > static_cast<std::uint64_t>(a.end - q))
    return a.fail(status::short_input, q);
  const char *s = reinterpret_cast<const char *>(q);
  /* A key read twice reuses the string it already holds. */
  if (auto *held = std::get_if<qo::STRING>(&out))
    held->assign(s, n);
  else
    out.emplace<qo::STRING>(s, n);
  a.next = q + n;
  return status::ok;
}

/* The untagged attempt for alternative @alt. The scalar attempts are only
 * called when the header byte is theirs (see candidates()). */
status
try_alternative(std::size_t alt, attempt &a, qo::value &out, bool converting)
{
  switch (alt) {
    case qo::EMPTY:
      out.emplace<qo::EMPTY>();
      a.next = a.p + 1;
      return status::ok;
    case qo::BOOLEAN:
      out.emplace<qo::BOOLEAN>(*a.p == kTrue);
      a.next = a.p + 1;
      return status::ok;
    case qo::BYTE:
      return read_fixed<qo::BYTE, std::uint8_t>(a, out);
    case qo::DOUBLE:
      return read_fixed<qo::DOUBLE, double>(a, out);
    case qo::INT16:
      return read_fixed<qo::INT16, std::int16_t>(a, out);
    case qo::INT32:
      return read_fixed<qo::INT32, std::int32_t>(a, out);
    case qo::INT64:
      return read_fixed<qo::INT64, std::int64_t>(a, out);
    case qo::UINT16:
      return read_fixed<qo::UINT16, std::uint16_t>(a, out);
    case qo::UINT32:
      return read_fixed<qo::UINT32, std::uint32_t>(a, out);
    case qo::UINT64:
      return read_fixed<qo::UINT64, std::uint64_t>(a, out);
    case qo::PAIR32I:
      return read_array<qo::PAIR32I, std::int32_t, 2>(a, out, converting);
    case qo::QUAD32I:
      return read_array<qo::QUAD32I, std::int32_t, 4>(a, out, converting);
    case qo::PAIR32U:
      return read_array<qo::PAIR32U, std::uint32_t, 2>(a, out, converting);
    case qo::QUAD32U:
      return read_array<qo::QUAD32U, std::uint32_t, 4>(a, out, converting);
    case qo::PAIRD:
      return read_array<qo::PAIRD, double, 2>(a, out, converting);
    case qo::QUADD:
      return read_array<qo::QUADD, double, 4>(a, out, converting);
    default:
      return read_string(a, out);
  }
}

constexpr std::uint32_t
bit(std::size_t alt)
{
  return std::uint32_t{ 1 } << alt;
}

constexpr std::uint32_t kArrayAlternatives = bit(qo::PAIR32I) | bit(qo::QUAD32I) | bit(qo::PAIR32U)
                                             | bit(qo::QUAD32U) | bit(qo::PAIRD) | bit(qo::QUADD);

/* The alternatives whose attempt gets past the header byte @h. Every other
 * attempt fails on that byte alone, having read one byte. */
constexpr std::uint32_t
candidates(std::uint8_t h, bool converting)
{
  // Must agree with the header constants and the checks in read_array(): a header missing here is
  // never tried, and a scalar header listed under the wrong alternative would be read as that type
  // without a further check.
  switch (h) {
    case kNull:
      return bit(qo::EMPTY);
    case kFalse:
    case kTrue:
      return bit(qo::BOOLEAN);
    case kUint8:
      return bit(qo::BYTE);
    case kFloat64:
      return bit(qo::DOUBLE);
    case kInt16:
      return bit(qo::INT16);
    case kInt32:
      return bit(qo::INT32);
    case kInt64:
      return bit(qo::INT64);
    case kUint16:
      return bit(qo::UINT16);
    case kUint32:
      return bit(qo::UINT32);
    case kUint64:
      return bit(qo::UINT64);
    case kArrayInt32:
      return converting ? kArrayAlternatives : bit(qo::PAIR32I) | bit(qo::QUAD32I);
    case kArrayUint32:
      return converting ? kArrayAlternatives : bit(qo::PAIR32U) | bit(qo::QUAD32U);
    case kArrayFloat64:
      return converting ? kArrayAlternatives : bit(qo::PAIRD) | bit(qo::QUADD);
    case kAligned:
      // The true element type is in the next byte, so each array attempt has to look for itself.
      return kArrayAlternatives;
    case kString:
      return bit(qo::STRING);
    default:
      // Element types without an alternative of their own, such as arrays of int8_t (0x0C) or
      // float (0x44), are only taken in the converting pass.
      if (converting && kind_of(h) == kKindTypedArray && number_type_valid(h))
        return kArrayAlternatives;
      // No attempt gets past this header. A lone int8_t (0x09) or float (0x41) ends here in both
      // passes; only a tagged value may use them.
      return 0;
  }
}

struct candidate_tables
{
  std::uint32_t strict[256];
  std::uint32_t converting[256];
};

constexpr candidate_tables
make_candidate_tables()
{
  candidate_tables t{};
  for (unsigned h = 0; h < 256; h++) {
    t.strict[h] = candidates(static_cast<std::uint8_t>(h), false);
    t.converting[h] = candidates(static_cast<std::uint8_t>(h), true);
  }
  return t;
}

constexpr candidate_tables kCandidates = make_candidate_tables();

// The position and budget shared by all values of one map. Both readers expect @p on a value's
// first byte, before @end, and leave it after the value on success; after a failure decode() stops
// and the position is not used again. @spent is not reset between values, so the allowance bounds
// the failed work of the whole input.
struct decoder
{
  const std::uint8_t *p;
  const std::uint8_t *end;
  std::size_t allowance;
  std::size_t spent = 0; /* bytes consumed by failed attempts so far */

  int read_untagged(qo::value &out);
  int read_tagged(qo::value &out);
};

/* Deduces the alternative of an untagged value: the attempts in index
 * order, first strictly, then with converting arrays. */
int
decoder::read_untagged(qo::value &out)
{
  std::uint8_t h = *p;
  bool ran_out = false;
  // The strict pass goes first so that a value in the writer's own form gets its own alternative.
  // The converting pass alone would hand a uint32_t array to whichever array alternative comes
  // first and has room for it.
  for (bool converting : { false, true }) {
    std::uint32_t mask = converting ? kCandidates.converting[h] : kCandidates.strict[h];
    std::size_t alt = 0;
    while (alt < qo::alternative_count) {
      /* The attempts before the next candidate each read the header byte
       * and fail. */
      std::size_t next
          = mask ? static_cast<std::size_t>(std::countr_zero(mask)) : qo::alternative_count;
      // With the next candidate at index 3 and alt at 0, three attempts are skipped and 3 units
      // are spent. With no candidate left, the rest up to alternative_count are charged and the
      // pass ends.
      std::size_t skipped = next - alt;
      /* An attempt is only made while the allowance is not used up. */
      if (spent + skipped > allowance)
        return KELO_BEVE_EXCEEDED_MAX_RECURSIVE_DEPTH;
      spent += skipped;
      if (next == qo::alternative_count)
        break;
      if (spent >= allowance)
        return KELO_BEVE_EXCEEDED_MAX_RECURSIVE_DEPTH;
      // Clears the lowest set bit, the candidate about to be tried: 0b1100 & 0b1011 = 0b1000.
      mask &= mask - 1;
      alt = next + 1;

      attempt a{ p, end };
      switch (try_alternative(next, a, out, converting)) {
        case status::ok:
          p = a.next;
          return KELO_BEVE_OK;
        case status::short_input:
          // Remembered rather than returned, since another alternative may still fit; it only
          // decides which error is reported when none does.
          ran_out = true;
          [[fallthrough]];
        case status::mismatch:
          spent += a.used;
          break;
      }
    }
  }
  return ran_out ? KELO_BEVE_UNEXPECTED_END : KELO_BEVE_NO_MATCHING_VARIANT_TYPE;
}

// Reads a number of any valid class and width for a tagged alternative, so DOUBLE may carry an
// int16_t. The reverse is refused: an integer alternative takes signed and unsigned headers but no
// floating point.
template <std::size_t Index, typename T>
int
read_tagged_number(const std::uint8_t *&p, const std::uint8_t *end, qo::value &out)
{
  std::uint8_t h = *p;
  bool ok = kind_of(h) == kKindNumber;
  if constexpr (std::is_integral_v<T>)
    ok = ok && (class_of(h) == kClassSigned || class_of(h) == kClassUnsigned);
  if (!ok || !number_type_valid(h))
    return KELO_BEVE_SYNTAX_ERROR;
  if (static_cast<std::size_t>(end - p) - 1 < width_of(h))
    return KELO_BEVE_UNEXPECTED_END;
  out.emplace<Index>(read_number<T>(h, p + 1));
  p += 1 + width_of(h);
  return KELO_BEVE_OK;
}

/* A value that names its alternative: 0x0E, the index, then the value in
 * any form that converts to that alternative. */
int
decoder::read_tagged(qo::value &out)
{
  // Steps over kVariant, which decode() has already seen. The index follows in compressed form:
  // 0x0E 0x08 names alternative 2.
  p++;
  std::uint64_t index;
  if (read_compressed(p, end, index) != status::ok)
    return KELO_BEVE_UNEXPECTED_END;
  if (index >= qo::alternative_count)
    return KELO_BEVE_NO_MATCHING_VARIANT_TYPE;
  if (p == end)
    return KELO_BEVE_UNEXPECTED_END;

  std::uint8_t h = *p;
  switch (index) {
    case qo::EMPTY:
      if (h != kNull)
        return KELO_BEVE_SYNTAX_ERROR;
      out.emplace<qo::EMPTY>();
      p++;
      return KELO_BEVE_OK;
    case qo::BOOLEAN:
      // Only the low four bits are compared, so both 0x08 and 0x18 pass; the test against 0x10
      // then tells true from false.
      if ((h & 0x0F) != kFalse)
        return KELO_BEVE_SYNTAX_ERROR;
      out.emplace<qo::BOOLEAN>(h >= 0x10);
      p++;
      return KELO_BEVE_OK;
    case qo::BYTE:
      if (h != kUint8)
        return KELO_BEVE_SYNTAX_ERROR;
      if (end - p < 2)
        return KELO_BEVE_UNEXPECTED_END;
      out.emplace<qo::BYTE>(p[1]);
      p += 2;
      return KELO_BEVE_OK;
    case qo::DOUBLE:
      return read_tagged_number<qo::DOUBLE, double>(p, end, out);
    case qo::INT16:
      return read_tagged_number<qo::INT16, std::int16_t>(p, end, out);
    case qo::INT32:
      return read_tagged_number<qo::INT32, std::int32_t>(p, end, out);
    case qo::INT64:
      return read_tagged_number<qo::INT64, std::int64_t>(p, end, out);
    case qo::UINT16:
      return read_tagged_number<qo::UINT16, std::uint16_t>(p, end, out);
    case qo::UINT32:
      return read_tagged_number<qo::UINT32, std::uint32_t>(p, end, out);
    case qo::UINT64:
      return read_tagged_number<qo::UINT64, std::uint64_t>(p, end, out);
    case qo::STRING: {
      if (h != kString)
        return KELO_BEVE_SYNTAX_ERROR;
      attempt a{ p, end };
      if (read_string(a, out) != status::ok)
        return KELO_BEVE_UNEXPECTED_END;
      p = a.next;
      return KELO_BEVE_OK;
    }
    // The array alternatives, which have no case above. The converting reading is used at once, as
    // the tag already settles which alternative is meant.
    default: {
      attempt a{ p, end };
      switch (try_alternative(index, a, out, true)) {
        case status::ok:
          p = a.next;
          return KELO_BEVE_OK;
        case status::short_input:
          return KELO_BEVE_UNEXPECTED_END;
        default:
          return KELO_BEVE_SYNTAX_ERROR;
      }
    }
  }
}

/* The entry for @key, inserted with an empty value when absent. Encoded
 * maps come in key order, so the end of the map is tried first. */
qo::map::iterator
entry_for(qo::map &map, std::string_view key)
{
  // When the last key in the map is less than @key, the new entry goes in with end() as its hint
  // and no search is made. A key at or below the last one takes lower_bound(), which also finds a
  // duplicate; its entry is handed back, so the later value replaces the earlier.
  qo::key_less less;
  auto at = map.end();
  if (!map.empty() && !less(std::prev(map.end())->first, key)) {
    at = map.lower_bound(key);
    if (at != map.end() && !less(key, at->first))
      return at;
  }
  return map.emplace_hint(at, std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple());
}

// Walks the object in one pass: header, entry count, then for each entry a key length, the key and
// a value. Entries are merged into @map, which is not cleared, and those read before an error
// stay. An empty map is the two bytes 0x03 0x00.
int
decode(qo::map &map, const void *data, std::size_t size, std::size_t allowance)
{
  if (size == 0)
    return KELO_BEVE_NO_READ_INPUT;
  const auto *p = static_cast<const std::uint8_t *>(data);
  const std::uint8_t *end = p + size;

  std::uint8_t h = *p++;
  if (kind_of(h) != kKindObject || class_of(h) != 0)
    return KELO_BEVE_SYNTAX_ERROR;

  std::uint64_t count;
  // Each entry takes at least one byte for its key length, so a count above the bytes left cannot
  // be met and is refused before the loop.
  if (read_compressed(p, end, count) != status::ok || count > static_cast<std::uint64_t>(end - p))
    return KELO_BEVE_UNEXPECTED_END;

  decoder d{ p, end, allowance };
  for (std::uint64_t i = 0; i < count; i++) {
    std::uint64_t key_size;
    if (read_compressed(d.p, end, key_size) != status::ok
        || key_size > static_cast<std::uint64_t>(end - d.p))
      return KELO_BEVE_UNEXPECTED_END;
    std::string_view key(reinterpret_cast<const char *>(d.p), key_size);
    d.p += key_size;

    /* A key whose value does not decode was not decoded: one this read
     * added goes again, so the map holds only what came before. */
    std::size_t had = map.size();
    auto entry = entry_for(map, key);
    // Stands when the input ends right after the key; the readers look at the first byte of the
    // value without a check of their own.
    int r = KELO_BEVE_UNEXPECTED_END;
    if (d.p != end)
      r = *d.p == kVariant ? d.read_tagged(entry->second) : d.read_untagged(entry->second);
    // The readers store into the entry only on success, so a key that was there before keeps its
    // old value, and only one added in this round is erased.
    if (r != KELO_BEVE_OK) {
      if (map.size() > had)
        map.erase(entry);
      return r;
    }
  }
  return KELO_BEVE_OK;
}

} // namespace

const char *
kelo_beve_error_name(int code) noexcept
{
  // Indexed by the code itself, so the position of a name is its meaning and the order has to
  // stay; the static_assert catches a change in their number.
  static const char *const names[] = {
    "none",
    "version_mismatch",
    "invalid_header",
    "invalid_query",
    "invalid_body",
    "parse_error",
    "method_not_found",
    "timeout",
    "send_error",
    "connection_failure",
    "end_reached",
    "partial_read_complete",
    "no_read_input",
    "data_must_be_null_terminated",
    "parse_number_failure",
    "expected_brace",
    "expected_bracket",
    "expected_quote",
    "expected_comma",
    "expected_colon",
    "exceeded_static_array_size",
    "exceeded_max_recursive_depth",
    "unexpected_end",
    "expected_end_comment",
    "syntax_error",
    "unexpected_enum",
    "attempt_const_read",
    "attempt_member_func_read",
    "attempt_read_hidden",
    "invalid_nullable_read",
    "invalid_variant_object",
    "invalid_variant_array",
    "invalid_variant_string",
    "no_matching_variant_type",
    "expected_true_or_false",
    "constraint_violated",
    "key_not_found",
    "unknown_key",
    "missing_key",
    "invalid_flag_input",
    "invalid_escape",
    "u_requires_hex_digits",
    "unicode_escape_conversion_failure",
    "dump_int_error",
    "file_open_failure",
    "file_close_failure",
    "file_include_error",
    "file_extension_not_supported",
    "could_not_determine_extension",
    "nonexistent_json_ptr",
    "get_wrong_type",
    "seek_failure",
    "cannot_be_referenced",
    "invalid_get",
    "invalid_get_fn",
    "invalid_call",
    "invalid_partial_key",
    "name_mismatch",
    "array_element_not_found",
    "elements_not_convertible_to_design",
    "unknown_distribution",
    "invalid_distribution_elements",
    "hostname_failure",
    "includer_error",
    "feature_not_supported",
    "invalid_json_pointer",
    "patch_test_failed",
    "buffer_overflow",
    "invalid_length",
    "invalid_utf8",
    "streaming_unsupported",
    "exceeded_max_expansion",
  };
  static_assert(std::size(names) == 72);
  if (code < 0 || static_cast<std::size_t>(code) >= std::size(names))
    return "unknown";
  return names[code];
}

int
kelo_beve_encode(const qo::map &map, std::vector<std::uint8_t> &out)
{
  /* Size first, so the buffer is grown at most once and then written
   * without checks. */
  if (map.size() > kCompressedMax)
    return KELO_BEVE_INVALID_LENGTH;
  // For a map with the one entry "a" = uint32_t 7 this comes to 1 header + 1 count + 1 key length
  // + 1 key + 5 value = 9 bytes, written below as 03 04 04 61 51 07 00 00 00.
  std::size_t total = 1 + compressed_size(map.size());
  for (const auto &[key, value] : map) {
    if (key.size() > kCompressedMax
        || (value.index() == qo::STRING
            && std::get_if<qo::STRING>(&value)->size() > kCompressedMax))
      return KELO_BEVE_INVALID_LENGTH;
    total += compressed_size(key.size()) + key.size() + value_size(value);
  }

  // Earlier contents of @out are replaced, not appended to, and its capacity is reused. When a
  // length was refused above, @out is untouched.
  out.resize(total);
  std::uint8_t *w = out.data();
  *w++ = kObjectStringKeys;
  w = write_compressed(w, map.size());
  for (const auto &[key, value] : map) {
    w = write_compressed(w, key.size());
    if (!key.empty())
      std::memcpy(w, key.data(), key.size());
    w += key.size();
    w = write_value(w, value);
  }
  return KELO_BEVE_OK;
}

int
kelo_beve_decode(qo::map &map, const void *data, std::size_t size)
{
  // The allowance is 8 units per input byte and at least 2^20, plus 2: 100 bytes get 1048576 + 2,
  // and 1 MiB gets 8388608 + 2. A size whose product with 8 would overflow is used as it is.
  std::size_t scaled = size > std::numeric_limits<std::size_t>::max() / 8 ? size : size * 8;
  return decode(map, data, size, std::max<std::size_t>(scaled, std::size_t{ 1 } << 20) + 2);
}

int
kelo_beve_decode_with_allowance(qo::map &map, const void *data, std::size_t size,
                                std::size_t allowance)
{
  // The bound is the caller's here. With 0, any untagged value is refused with
  // KELO_BEVE_EXCEEDED_MAX_RECURSIVE_DEPTH, while tagged ones, which spend nothing, still decode.
  return decode(map, data, size, allowance);
}
