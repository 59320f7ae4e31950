/* kelo-ctl-map.cpp: "kelo-ctl map", the binary wire form of maps.
 *
 *   kelo-ctl map decode [--hex] [--json] [FILE|-]   print an encoded map
 *   kelo-ctl map encode [--hex] [TEXT|-]   encode an "a{sv}" dictionary
 */
#include "kelo-ctl-device.h"
#include "kelo-ctl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <glib.h>

#include "kelo-map-beve.h"
#include "kelo-map.h"
#include "kelo-qo-variant.h"

namespace {

// Converts maps between their binary wire form and text, in both directions. kelo_ctl_map picks
// the subcommand, and both subcommands read their arguments through parse_options. Decoding goes
// from bytes, or hexadecimal text turned into bytes, to a qo::map, then through a GVariant to the
// KeloMap that is printed. Encoding goes from GVariant text to a qo::map and on to bytes. A
// failure ends in a message and an exit status, while help that was asked for ends in success.
const char map_help[] = "Usage: kelo-ctl map COMMAND [OPTION...] [INPUT]\n"
                        "\n"
                        "Commands:\n"
                        "  decode [--hex] [--json] [FILE|-]\n"
                        "                           print an encoded map as text or JSON\n"
                        "  encode [--hex] [TEXT|-]  encode a GLib text-form a{sv} dictionary\n"
                        "\n"
                        "Run 'kelo-ctl map COMMAND --help' for details.\n";

const char decode_help[]
    = "Usage: kelo-ctl map decode [--hex] [--json] [FILE|-]\n"
      "\n"
      "Reads a map in its binary wire form from FILE, or from standard input\n"
      "when FILE is '-' or missing, and prints its entries one a line in the\n"
      "library's dump form: the key in quotes, padded with dashes to the width\n"
      "of the longest key, then the value in GLib's text form:\n"
      "  'intent'--: <uint32 1>\n"
      "  'sharable': <false>\n"
      "\n"
      "  --hex   the input is hexadecimal text; white space between bytes is allowed\n"
      "  --json  print the map as one JSON object, keys in order\n"
      "  --help  show this help\n"
      "\n"
      "Exit status: 0 on success, 1 when the input cannot be read or decoded,\n"
      "2 on a usage error.\n";

const char encode_help[] = "Usage: kelo-ctl map encode [--hex] [TEXT|-]\n"
                           "\n"
                           "Parses TEXT, or standard input when TEXT is '-' or missing, as a GLib\n"
                           "text-form dictionary of type a{sv}, for example\n"
                           "  \"{'intent': <uint32 1>, 'sharable': <false>}\"\n"
                           "and writes the map in its binary wire form to standard output. Values\n"
                           "that a map cannot hold are left out with a warning.\n"
                           "\n"
                           "  --hex   write hexadecimal text instead of raw bytes\n"
                           "  --help  show this help\n"
                           "\n"
                           "Exit status: 0 on success, 1 when the input cannot be read or parsed,\n"
                           "2 on a usage error.\n";

// Filled in by parse_options. A null input means that no operand was given.
struct options
{
  bool hex = false;
  bool json = false;
  bool help = false;
  const char *input = nullptr;
};

/* What is wrong with an input that the codec refuses, in words. */
const char *
decode_failure(int code)
{
  // The caller prints the codec's own error name after this text, so codes that fall to the
  // default can still be told apart.
  switch (code) {
    case KELO_BEVE_NO_READ_INPUT:
      return "the input is empty";
    case KELO_BEVE_UNEXPECTED_END:
      return "the input ends in the middle of the map";
    case KELO_BEVE_SYNTAX_ERROR:
      return "the input is not an encoded map: a byte does not start what belongs there";
    case KELO_BEVE_EXCEEDED_MAX_RECURSIVE_DEPTH:
      return "decoding the input would take more work than its size allows";
    case KELO_BEVE_NO_MATCHING_VARIANT_TYPE:
      return "a value of the input has a type that a map cannot hold";
    default:
      return "the input is not an encoded map";
  }
}

/* Parses "[--hex] [--json] [--help] [INPUT]"; returns a usage exit status or -1. */
int
parse_options(const char *command, int argc, char **argv, options &opts, bool with_json)
{
  // Set by '--', after which everything is an operand: 'encode -- -x' takes '-x' as its text and
  // not as an unknown option.
  bool only_operands = false;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (!only_operands && !std::strcmp(arg, "--")) {
      only_operands = true;
    } else if (!only_operands && !std::strcmp(arg, "--hex")) {
      opts.hex = true;
    } else if (!only_operands && with_json && !std::strcmp(arg, "--json")) {
      // Without with_json, as in encode, '--json' falls through to the unknown-option branch.
      opts.json = true;
    } else if (!only_operands && (!std::strcmp(arg, "--help") || !std::strcmp(arg, "-h"))) {
      // Help is noted here and printed by the caller, so a bad argument after it still gives a
      // usage error.
      opts.help = true;
    } else if (!only_operands && arg[0] == '-' && arg[1] != '\0') {
      // A lone '-' fails the arg[1] test above and goes on to be taken as the operand.
      return kelo_ctl_usage_error(command, "unknown option '%s'", arg);
    } else if (opts.input) {
      return kelo_ctl_usage_error(command, "unexpected argument '%s'", arg);
    } else {
      opts.input = arg;
    }
  }
  // -1 lies outside the exit statuses: callers go on when the result is negative and return it
  // otherwise.
  return -1;
}

// A failed read, hexadecimal parse or decode returns before the map is printed, so a script does
// not get part of one.
int
map_decode(int argc, char **argv)
{
  const char *command = "map decode";
  options opts;
  if (int r = parse_options(command, argc, argv, opts, true); r >= 0)
    return r;
  if (opts.help) {
    std::fputs(decode_help, stdout);
    return KELO_CTL_EXIT_OK;
  }

  std::string text, error;
  if (!kelo_ctl_read_all(opts.input, text, error))
    return kelo_ctl_fail(command, "%s", error.c_str());
  // Stays empty without --hex. Like text, it has to live until the decoding is done, because data
  // points into one of the two.
  std::vector<std::uint8_t> hex_bytes;
  if (opts.hex && !kelo_ctl_parse_hex(text, hex_bytes, error))
    return kelo_ctl_fail(command, "invalid hexadecimal input: %s", error.c_str());
  const void *data = opts.hex ? static_cast<const void *>(hex_bytes.data()) : text.data();
  std::size_t size = opts.hex ? hex_bytes.size() : text.size();

  qo::map decoded;
  int r = kelo_beve_decode(decoded, data, size);
  if (r != KELO_BEVE_OK)
    return kelo_ctl_fail(command, "cannot decode the map: %s (%s)", decode_failure(r),
                         kelo_beve_error_name(r));
  /* Printed as the library prints a map, through the one form both share. */
  g_autoptr(GVariant) dict = g_variant_ref_sink(kelo_qo_to_variant(decoded));
  g_autoptr(KeloMap) map = kelo_map_new_from_variant(dict);
  if (opts.json)
    std::printf("%s\n", kelo_ctl_map_json(map).c_str());
  else
    kelo_map_dump(map);
  return KELO_CTL_EXIT_OK;
}

int
map_encode(int argc, char **argv)
{
  const char *command = "map encode";
  options opts;
  if (int r = parse_options(command, argc, argv, opts, false); r >= 0)
    return r;
  if (opts.help) {
    std::fputs(encode_help, stdout);
    return KELO_CTL_EXIT_OK;
  }

  std::string text, error;
  if (opts.input && std::strcmp(opts.input, "-") != 0)
    text = opts.input;
  else if (!kelo_ctl_read_all(nullptr, text, error))
    return kelo_ctl_fail(command, "%s", error.c_str());

  g_autoptr(GError) parse_error = nullptr;
  g_autoptr(GVariant) dict = g_variant_parse(G_VARIANT_TYPE_VARDICT, text.c_str(),
                                             text.c_str() + text.size(), nullptr, &parse_error);
  if (!dict) {
    g_autofree gchar *context = g_variant_parse_error_print_context(parse_error, text.c_str());
    return kelo_ctl_fail(command, "not a dictionary of type a{sv}: %s", g_strchomp(context));
  }

  qo::map map;
  kelo_qo_from_variant(dict, map);
  GVariantIter iter;
  const gchar *key;
  GVariant *value;
  g_variant_iter_init(&iter, dict);
  while (g_variant_iter_loop(&iter, "{&sv}", &key, &value))
    if (map.find(key) == map.end())
      std::fprintf(stderr, "kelo-ctl %s: left out '%s': a map cannot hold a value of type '%s'\n",
                   command, key, g_variant_get_type_string(value));

  std::vector<std::uint8_t> wire;
  int r = kelo_beve_encode(map, wire);
  if (r != KELO_BEVE_OK) {
    return kelo_ctl_fail(command, "cannot encode the map: a key or a text is too long (%s)",
                         kelo_beve_error_name(r));
  }
  bool written;
  if (opts.hex) {
    std::string out = kelo_ctl_format_hex(wire.data(), wire.size()) + "\n";
    written = kelo_ctl_write_all(out.data(), out.size());
  } else {
    written = kelo_ctl_write_all(wire.data(), wire.size());
  }
  if (!written)
    return kelo_ctl_fail(command, "cannot write standard output: %s", g_strerror(errno));
  return KELO_CTL_EXIT_OK;
}

} // namespace

// The subcommand's name becomes its argv[0], which parse_options skips: 'map decode --hex' arrives
// there as 'decode --hex'.
int
kelo_ctl_map(int argc, char **argv)
{
  if (argc < 2) {
    // Without a command the help serves as an error message, so it goes to standard error with the
    // usage status.
    std::fputs(map_help, stderr);
    return KELO_CTL_EXIT_USAGE;
  }
  if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    std::fputs(map_help, stdout);
    return KELO_CTL_EXIT_OK;
  }
  if (!std::strcmp(argv[1], "decode"))
    return map_decode(argc - 1, argv + 1);
  if (!std::strcmp(argv[1], "encode"))
    return map_encode(argc - 1, argv + 1);
  return kelo_ctl_usage_error("map", "unknown command '%s'", argv[1]);
}
