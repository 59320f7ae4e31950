/* kelo-settings.h: every settings key the video service understands, with
 * its type, default, range and meaning, and the checks of a request's map
 * against them.
 *
 * The table is the one source of what a service accepts: kelo-sim checks
 * every stream, snapshot, channel and resolution request with it, the
 * settings-key page of the reference is printed from it, and a server that
 * takes settings from its own clients (query parameters, say) can check
 * them the same way. It depends on GLib alone. */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

namespace kelo_settings {

enum class Type
{
  BOOLEAN,
  UINT32, /* "u"; "q" is widened, as the library reads unsigned options */
  INT32,  /* "i" */
  DOUBLE, /* "d" */
  STRING, /* "s" */
  PAIR,   /* two unsigned 32-bit numbers: "au" of two, or "(uu)" */
  QUAD,   /* four unsigned 32-bit numbers: "au" of four, or "(uuuu)" */
  ANY,    /* only its presence counts */
};

/* The requests that read a key. */
enum Use : unsigned
{
  STREAM = 1u << 0,      /* stream creation and attachment, stream settings */
  SNAPSHOT = 1u << 1,    /* what a snapshot adds to a stream's settings */
  CHANNEL = 1u << 2,     /* a channel's settings */
  RESOLUTIONS = 1u << 3, /* the filter of a channel's resolution query */
};

struct Key
{
  const char *name;
  Type type;
  unsigned use;
  const char *def; /* the default, as text */
  /* Numbers, and each element of a pair or quad: the inclusive range. */
  double min;
  double max;
  /* UINT32: the values allowed, when they are a list. */
  std::span<const std::uint32_t> values;
  /* UINT32: the bits allowed, when the value is a set of flags (0: any). */
  std::uint32_t mask;
  /* STRING: the words allowed (empty: any text). UINT32 flags: the bits,
   * each named with its value. */
  std::span<const char *const> words;
  /* The formats that use it: bit n for the format numbered n; 0 for all. */
  std::uint32_t formats;
  const char *meaning;
  /* The default when it is one number, which the service then takes from
   * here; NAN when the request or the device decides it (def says how). */
  double number;
};

/* The whole table, in reference order. */
std::span<const Key> keys();

/* The entry of @name for a request of @use, or NULL. */
const Key *find(std::string_view name, unsigned use);

/* The default of @name for a request of @use, where the table gives it as
 * one number. Asking for a key without one is a programming error. */
std::uint32_t default_u32(std::string_view name, unsigned use);

/* What @key accepts, in words: "a double from 0 to 1000". */
std::string accepts(const Key &key);

/* The name of @format ("H.264"), or NULL for a number no format has. */
const char *format_name(std::uint32_t format);

/* The formats of @mask (Key::formats), in words: "JPEG, AVIF", or "all". */
std::string formats_text(std::uint32_t mask);

/* TRUE when @key is one of @format's; otherwise FALSE with @why saying
 * which formats it belongs to. */
bool validate_format(const Key &key, std::uint32_t format, std::string *why);

/* The type of @value in the words of accepts(): "uint32", "int32", ... */
std::string type_name(GVariant *value);

/* TRUE when @value (not boxed in a variant) is a value of @key; otherwise
 * FALSE with @why naming the key, what it accepts and what it got. */
bool validate(const Key &key, GVariant *value, std::string *why);

/* Checks every entry of the "a{sv}" @dict for a request of @use. A key of
 * no entry is refused, unless @unknown is given: then its name is added
 * there and the entry passes. FALSE with @why at the first refusal. */
bool validate_map(GVariant *dict, unsigned use, std::vector<std::string> *unknown,
                  std::string *why);

/* The known key of @use closest to the misspelt @name, or NULL. */
const char *suggest(std::string_view name, unsigned use);

/* The reference page of the keys, in Markdown. */
std::string reference_page();

} // namespace kelo_settings
