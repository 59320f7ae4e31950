/* Tests of the kelo-ctl program, run as a child process (the path of the
 * built binary comes in KELO_CTL). */
#include "kelo-ctl-run.h"

#include <glib/gstdio.h>

namespace {

// Kept without a line end: encode prints one after it, and decode takes the text with or without
// one. The bytes are the same as those in raw_example().
const char example_hex[]
    = "03 08 18 69 6E 74 65 6E 74 51 01 00 00 00 20 73 68 61 72 61 62 6C 65 08";
// The keys are in alphabetical order, the order in which the dump lists them too.
const char example_text[] = "{'intent': <uint32 1>, 'sharable': <false>}";
// Dashes after the colon-less key fill it up to the longest one: intent has 6 letters and sharable
// has 8, so intent gets two.
const char example_dump[] = "'intent'--: <uint32 1>\n'sharable': <false>\n";

// The length is given explicitly because the bytes include zeros. A string built from the pointer
// alone would end at the first of them.
std::string
raw_example()
{
  static const unsigned char b[]
      = { 0x03, 0x08, 0x18, 0x69, 0x6E, 0x74, 0x65, 0x6E, 0x74, 0x51, 0x01, 0x00,
          0x00, 0x00, 0x20, 0x73, 0x68, 0x61, 0x72, 0x61, 0x62, 0x6C, 0x65, 0x08 };
  return std::string(reinterpret_cast<const char *>(b), sizeof b);
}

TEST(KeloCtlMap, EncodesTheExample)
{
  Outcome hex = kelo_ctl({ "map", "encode", "--hex", example_text });
  EXPECT_EQ(hex.status, 0) << hex.err;
  EXPECT_EQ(hex.out, std::string(example_hex) + "\n");

  // A dash in place of the map text makes the program read it from standard input, which is the
  // second argument of the helper.
  Outcome raw = kelo_ctl({ "map", "encode", "-" }, example_text);
  EXPECT_EQ(raw.status, 0) << raw.err;
  // Raw output must match byte for byte. A line end, as the hex form has, would become part of the
  // encoded data.
  EXPECT_EQ(raw.out, raw_example());
}

TEST(KeloCtlMap, DecodesTheExample)
{
  Outcome hex = kelo_ctl({ "map", "decode", "--hex" }, std::string(example_hex) + "\n");
  EXPECT_EQ(hex.status, 0) << hex.err;
  EXPECT_EQ(hex.out, example_dump);

  // A directory of its own keeps the file name from clashing with that of another test run.
  g_autofree gchar *dir = g_dir_make_tmp("kelo-ctl-XXXXXX", nullptr);
  ASSERT_NE(dir, nullptr);
  g_autofree gchar *file = g_build_filename(dir, "example.bin", nullptr);
  std::string raw = raw_example();
  // The size is passed along because -1 would make GLib measure the data as a C string and stop at
  // the first zero byte.
  ASSERT_TRUE(g_file_set_contents(file, raw.data(), static_cast<gssize>(raw.size()), nullptr));
  Outcome from_file = kelo_ctl({ "map", "decode", file });
  // The file goes before its directory, since g_rmdir() removes only empty ones. Both are gone
  // before the results are checked.
  g_unlink(file);
  g_rmdir(dir);
  EXPECT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_EQ(from_file.out, example_dump);
}

TEST(KeloCtlMap, DecodesToJson)
{
  // Here the hex text has no line end, unlike in the test above. The JSON shows bare values,
  // without the type annotations of the dump.
  Outcome r = kelo_ctl({ "map", "decode", "--hex", "--json" }, example_hex);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"intent\": 1, \"sharable\": false}\n");
}

/* The help shows the dump as it prints. */
TEST(KeloCtlMap, HelpShowsTheDump)
{
  // The help indents the sample by two spaces; apart from that it must be the two lines of
  // example_dump.
  Outcome r = kelo_ctl({ "map", "decode", "--help" });
  EXPECT_NE(r.out.find("  'intent'--: <uint32 1>\n  'sharable': <false>\n"), std::string::npos)
      << r.out;
}

TEST(KeloCtlMap, EncodesWhatItDecodes)
{
  // One value for each of several types, with the keys out of order on purpose: the dump has to
  // sort them. The type of each value must survive the round trip, so int16 -2 may not come back
  // as a plain -2.
  const char text[] = "{'res': <[uint32 1920, 1080]>, 'name': <'cam'>, 'gain': <-1.5>, "
                      "'q': <[2, 3, 4, 5]>, 'n': <int16 -2>, 'big': <uint64 5>}";
  Outcome hex = kelo_ctl({ "map", "encode", "--hex", text });
  // The hex output is the input of the next run, so there is no point in going on if encoding
  // failed.
  ASSERT_EQ(hex.status, 0) << hex.err;
  Outcome dump = kelo_ctl({ "map", "decode", "--hex" }, hex.out);
  EXPECT_EQ(dump.status, 0) << dump.err;
  // The longest keys here have 4 letters, so n and q get three dashes, big and res get one, and
  // gain and name get none.
  EXPECT_EQ(dump.out, "'big'-: <uint64 5>\n"
                      "'gain': <-1.5>\n"
                      "'n'---: <int16 -2>\n"
                      "'name': <'cam'>\n"
                      "'q'---: <[2, 3, 4, 5]>\n"
                      "'res'-: <[uint32 1920, 1080]>\n");
}

TEST(KeloCtlMap, Failures)
{
  struct Case
  {
    const char *what;
    std::vector<std::string> args;
    std::string input;
    int status;
    const char *err;
  };
  // The status tells two kinds of failure apart: 1 when the command line was fine but the input
  // could not be read, decoded or encoded, and 2 when the command line itself was wrong. An option
  // of one subcommand is not an option of the other: --json belongs to decode and is unknown to
  // encode. The first row ends its text at a colon, which leaves the detail after it open.
  const Case cases[] = {
    { "undecodable map",
      { "map", "decode", "--hex" },
      "0B 00",
      1,
      "kelo-ctl map decode: cannot decode the map: the input is not an encoded map: " },
    { "truncated map",
      { "map", "decode" },
      "\x03\x04",
      1,
      "kelo-ctl map decode: cannot decode the map: the input ends in the middle of the map "
      "(unexpected_end)\n" },
    { "empty input",
      { "map", "decode" },
      "",
      1,
      "kelo-ctl map decode: cannot decode the map: the input is empty (no_read_input)\n" },
    { "bad hex digit", { "map", "decode", "--hex" }, "03 0g", 1, "not a hexadecimal digit" },
    { "odd hex digits", { "map", "decode", "--hex" }, "03 0", 1, "odd number" },
    { "missing file", { "map", "decode", "/nonexistent/map.bin" }, "", 1, "cannot open" },
    { "not a dictionary", { "map", "encode", "[1, 2]" }, "", 1, "not a dictionary of type a{sv}" },
    { "unknown option", { "map", "decode", "--raw" }, "", 2, "unknown option '--raw'" },
    { "JSON of bytes", { "map", "encode", "--json", "{}" }, "", 2, "unknown option '--json'" },
    { "two inputs", { "map", "encode", "{}", "{}" }, "", 2, "unexpected argument" },
    { "unknown subcommand", { "map", "print" }, "", 2, "unknown command 'print'" },
    { "unknown family", { "mapx" }, "", 2, "unknown command 'mapx'" },
    { "no subcommand", { "map" }, "", 2, "Usage: kelo-ctl map" },
  };
  for (const Case &c : cases) {
    Outcome r = kelo_ctl(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
    // A failed run prints nothing on standard output, so a script reading from it never gets half
    // a result.
    EXPECT_EQ(r.out, "") << c.what;
  }
}

TEST(KeloCtlMap, WarnsAboutLeftOutValues)
{
  // A list of strings has no place in the map. It is dropped with a warning on standard error,
  // while the rest is still encoded and the status stays 0.
  Outcome r = kelo_ctl({ "map", "encode", "--hex", "{'list': <['x']>, 'k': <true>}" });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "03 04 04 6B 18\n");
  EXPECT_NE(r.err.find("left out 'list'"), std::string::npos) << r.err;
}

TEST(KeloCtlMap, Help)
{
  // The first element spells out its type so that the compiler can deduce the type of the whole
  // list; the others are converted to it.
  for (std::vector<std::string> args : { std::vector<std::string>{ "--help" },
                                         { "map", "--help" },
                                         { "map", "decode", "--help" },
                                         { "map", "encode", "--help" } }) {
    Outcome r = kelo_ctl(args);
    EXPECT_EQ(r.status, 0);
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(r.out.rfind("Usage: kelo-ctl", 0), 0u) << r.out;
  }
  Outcome v = kelo_ctl({ "--version" });
  EXPECT_EQ(v.status, 0);
  // Only the major version is fixed here, so a new minor version does not break the test.
  EXPECT_EQ(v.out.rfind("kelo-ctl 1.", 0), 0u) << v.out;
}

TEST(KeloCtlDevice, EveryCommandHasHelp)
{
  for (const char *family :
       { "channels", "channel", "counts", "streams", "stream", "snapshot", "record", "events" }) {
    Outcome r = kelo_ctl({ family, "--help" });
    EXPECT_EQ(r.status, 0) << family;
    EXPECT_EQ(r.out.rfind("Usage:", 0), 0u) << family << ": " << r.out;
    EXPECT_NE(r.out.find(std::string("kelo-ctl ") + family), std::string::npos) << r.out;
    // Help that was asked for is a result, not an error, so it goes to standard output alone.
    EXPECT_EQ(r.err, "") << family;
  }
}

/* Mistakes on the command line are found before the service is asked, so
 * these fail the same with no bus at all. */
TEST(KeloCtlDevice, UsageErrors)
{
  struct Case
  {
    std::vector<std::string> args;
    const char *err;
  };
  // A leading minus is read in two ways. After qp, -3 stands alone and is taken for an unknown
  // option, while --frames -2 is the value of an option and is refused as a number. 4294967296 is
  // one more than 32 bits hold. Stream ids do not include 0, though channel 0 exists.
  const Case cases[] = {
    { { "channel" }, "expected CHANNEL and COMMAND" },
    { { "channel", "left", "info" }, "invalid channel 'left'" },
    /* A channel has one name: no leading zeros. */
    { { "channel", "03", "info" }, "invalid channel '03'" },
    { { "channel", "0", "zoom" }, "unknown command 'zoom'" },
    { { "channel", "0", "info", "extra" }, "unexpected argument 'extra'" },
    { { "channel", "0", "profile", "default" }, "--format is required" },
    { { "channel", "0", "profile", "default", "--format", "mpeg2" }, "unknown format 'mpeg2'" },
    { { "channel", "0", "framerate", "fast" }, "invalid frame rate 'fast'" },
    { { "channel", "0", "set" }, "missing argument" },
    { { "channel", "0", "set", "gain" }, "expected KEY=VALUE, got 'gain'" },
    { { "channel", "0", "set", "=3" }, "expected KEY=VALUE" },
    { { "channel", "0", "set", "gain=three" }, "invalid value for 'gain'" },
    { { "channel", "0", "set", "format=mpeg2" }, "one of: none, h264, h265" },
    { { "channel", "0", "set", "list=['a']" }, "cannot hold a value of type 'as'" },
    { { "channel", "0", "set", "q=[1, 2, 3]" }, "cannot hold a value of type 'ai'" },
    { { "channel", "0", "resolutions", "intent=7.5" }, "expected a number or a name" },
    { { "counts", "now" }, "unexpected argument 'now'" },
    { { "channels", "--kind", "bogus" }, "unknown kind 'bogus' (plain, view, warp or input)" },
    { { "snapshot", "-o", "x", "-c", "left" }, "invalid channel 'left'" },
    { { "streams", "--all" }, "Unknown option --all" },
    { { "stream", "one", "info" }, "invalid stream id 'one'" },
    { { "stream", "0", "info" }, "invalid stream id '0'" },
    { { "stream", "1", "pause" }, "unknown command 'pause'" },
    { { "stream", "1", "gop" }, "missing argument" },
    { { "stream", "1", "qp", "-3" }, "Unknown option -3" },
    { { "stream", "1", "bitrate", "4294967296" }, "invalid number '4294967296'" },
    { { "stream", "1", "framerate", "inf" }, "invalid frame rate 'inf'" },
    { { "stream", "1", "start", "now" }, "unexpected argument 'now'" },
    { { "snapshot" }, "-o FILE is required" },
    { { "snapshot", "-o", "x", "--format", "gif" }, "unknown format 'gif'" },
    { { "snapshot", "-o", "x", "--resolution", "640" }, "invalid resolution '640'" },
    { { "snapshot", "-o", "x", "--resolution", "0x480" }, "invalid resolution '0x480'" },
    { { "record", "-o", "x", "--frames", "5", "--duration", "1" }, "exclude each other" },
    { { "record", "-o", "x", "--duration", "0" }, "invalid duration '0'" },
    { { "record", "-o", "x", "--frames", "-2" }, "invalid number of frames -2" },
    { { "record", "-o", "x", "--frames", "0" }, "invalid number of frames 0" },
    { { "record", "-o", "x", "--framerate", "-1" }, "invalid frame rate '-1'" },
    { { "events", "--stream", "1", "--format", "y800" }, "--stream excludes" },
    { { "events", "--count", "-1" }, "invalid number of events" },
    { { "events", "--stream", "0" }, "invalid stream id 0" },
  };
  for (const Case &c : cases) {
    // The bus address leads nowhere. A command that got past its arguments would therefore fail
    // with status 1, as in the next test, and the check for 2 would catch it.
    Outcome r = kelo_ctl(c.args, {}, { { "DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent" } });
    // The second word is added only if there is one, since the first row has a single argument.
    std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.status, 2) << what << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << what << ": " << r.err;
    EXPECT_EQ(r.out, "") << what;
  }
}

/* Without a bus every command fails with the library's error and its code;
 * the counts come from the channel service's socket instead. */
TEST(KeloCtlDevice, NoServiceIsAClearFailure)
{
  g_autofree gchar *dir = g_dir_make_tmp("kelo-ctl-XXXXXX", nullptr);
  ASSERT_NE(dir, nullptr);
  // Only the path is made here, not the file. The commands that write output are given this name,
  // and it must still be unused at the end.
  g_autofree gchar *file = g_build_filename(dir, "out", nullptr);
  // One or more commands from each family that talks to the service over the bus, including those
  // that would write a file.
  const std::vector<std::string> cases[] = {
    { "channels" },
    { "channel", "0", "info" },
    { "channel", "view0", "settings" },
    { "snapshot", "-c", "view0", "-o", file },
    { "streams" },
    { "stream", "1", "info" },
    { "stream", "1", "start" },
    { "snapshot", "--format", "y800", "-o", file },
    { "record", "--format", "y800", "--frames", "1", "-o", file },
    { "events", "--stream", "1" },
  };
  for (const std::vector<std::string> &args : cases) {
    Outcome r = kelo_ctl(args, {}, { { "DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent" } });
    EXPECT_EQ(r.status, 1) << args[0];
    // The message starts with the program and the command family, so a user can see which call
    // failed.
    EXPECT_EQ(r.err.rfind("kelo-ctl " + args[0], 0), 0u) << r.err;
    // The error code and the hint are checked together as one piece of text, so the hint must
    // follow directly on the line after the code.
    EXPECT_NE(r.err.find("(code 10)\nhint: no video service answers; off the device, run the "
                         "command under 'kelo-sim run --'\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "") << args[0];
  }
  /* No output file is left behind by a stream that never started. */
  EXPECT_FALSE(g_file_test(file, G_FILE_TEST_EXISTS));
  // This works only on an empty directory, which the check above has just confirmed for the output
  // file.
  g_rmdir(dir);

  // No bus address is set for this run, because counts does not use the bus. It fails when
  // connecting to its socket, which gives code 6 where the others give 10.
  Outcome counts = kelo_ctl({ "counts" });
  EXPECT_EQ(counts.status, 1);
  EXPECT_NE(counts.err.find("TRELChannel connect: "), std::string::npos) << counts.err;
  EXPECT_NE(counts.err.find("(code 6)\nhint: "), std::string::npos) << counts.err;
}

} // namespace
