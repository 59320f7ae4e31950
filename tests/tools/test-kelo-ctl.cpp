/* Tests of the kelo-ctl program, run as a child process (the path of the
 * built binary comes in KELO_CTL). */
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <string>
#include <vector>

namespace {

struct Outcome
{
  int status = -1;
  std::string out;
  std::string err;
};

Outcome
kelo_ctl(std::vector<std::string> args, const std::string &input = {})
{
  const char *path = g_getenv("KELO_CTL");
  EXPECT_NE(path, nullptr) << "KELO_CTL is not set";
  std::vector<const char *> argv{ path ? path : "kelo-ctl" };
  for (const std::string &a : args)
    argv.push_back(a.c_str());
  argv.push_back(nullptr);

  Outcome run;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSubprocess) child = g_subprocess_newv(
      argv.data(),
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE
                                    | G_SUBPROCESS_FLAGS_STDERR_PIPE),
      &error);
  EXPECT_NE(child, nullptr) << (error ? error->message : "");
  if (!child)
    return run;
  g_autoptr(GBytes) in = g_bytes_new(input.data(), input.size());
  g_autoptr(GBytes) out = nullptr;
  g_autoptr(GBytes) err = nullptr;
  EXPECT_TRUE(g_subprocess_communicate(child, in, nullptr, &out, &err, &error))
      << (error ? error->message : "");
  gsize n;
  const char *d = static_cast<const char *>(g_bytes_get_data(out, &n));
  run.out.assign(d ? d : "", n);
  d = static_cast<const char *>(g_bytes_get_data(err, &n));
  run.err.assign(d ? d : "", n);
  run.status = g_subprocess_get_if_exited(child) ? g_subprocess_get_exit_status(child) : -1;
  return run;
}

const char example_hex[]
    = "03 08 18 69 6E 74 65 6E 74 51 01 00 00 00 20 73 68 61 72 61 62 6C 65 08";
const char example_text[] = "{'intent': <uint32 1>, 'sharable': <false>}";
const char example_dump[] = "'intent'--: <uint32 1>\n'sharable': <false>\n";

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

  Outcome raw = kelo_ctl({ "map", "encode", "-" }, example_text);
  EXPECT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(raw.out, raw_example());
}

TEST(KeloCtlMap, DecodesTheExample)
{
  Outcome hex = kelo_ctl({ "map", "decode", "--hex" }, std::string(example_hex) + "\n");
  EXPECT_EQ(hex.status, 0) << hex.err;
  EXPECT_EQ(hex.out, example_dump);

  g_autofree gchar *dir = g_dir_make_tmp("kelo-ctl-XXXXXX", nullptr);
  ASSERT_NE(dir, nullptr);
  g_autofree gchar *file = g_build_filename(dir, "example.bin", nullptr);
  std::string raw = raw_example();
  ASSERT_TRUE(g_file_set_contents(file, raw.data(), static_cast<gssize>(raw.size()), nullptr));
  Outcome from_file = kelo_ctl({ "map", "decode", file });
  g_unlink(file);
  g_rmdir(dir);
  EXPECT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_EQ(from_file.out, example_dump);
}

TEST(KeloCtlMap, EncodesWhatItDecodes)
{
  const char text[] = "{'res': <[uint32 1920, 1080]>, 'name': <'cam'>, 'gain': <-1.5>, "
                      "'q': <[2, 3, 4, 5]>, 'n': <int16 -2>, 'big': <uint64 5>}";
  Outcome hex = kelo_ctl({ "map", "encode", "--hex", text });
  ASSERT_EQ(hex.status, 0) << hex.err;
  Outcome dump = kelo_ctl({ "map", "decode", "--hex" }, hex.out);
  EXPECT_EQ(dump.status, 0) << dump.err;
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
  const Case cases[] = {
    { "undecodable map",
      { "map", "decode", "--hex" },
      "0B 00",
      1,
      "Deserialize qo::map: syntax_error\n" },
    { "truncated map",
      { "map", "decode" },
      "\x03\x04",
      1,
      "Deserialize qo::map: unexpected_end\n" },
    { "empty input", { "map", "decode" }, "", 1, "Deserialize qo::map: no_read_input\n" },
    { "bad hex digit", { "map", "decode", "--hex" }, "03 0g", 1, "not a hexadecimal digit" },
    { "odd hex digits", { "map", "decode", "--hex" }, "03 0", 1, "odd number" },
    { "missing file", { "map", "decode", "/nonexistent/map.bin" }, "", 1, "cannot open" },
    { "not a dictionary", { "map", "encode", "[1, 2]" }, "", 1, "not a dictionary of type a{sv}" },
    { "unknown option", { "map", "decode", "--raw" }, "", 2, "unknown option '--raw'" },
    { "two inputs", { "map", "encode", "{}", "{}" }, "", 2, "unexpected argument" },
    { "unknown subcommand", { "map", "print" }, "", 2, "unknown command 'print'" },
    { "unknown family", { "mapx" }, "", 2, "unknown command 'mapx'" },
    { "no subcommand", { "map" }, "", 2, "Usage: kelo-ctl map" },
  };
  for (const Case &c : cases) {
    Outcome r = kelo_ctl(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
  }
}

TEST(KeloCtlMap, WarnsAboutLeftOutValues)
{
  Outcome r = kelo_ctl({ "map", "encode", "--hex", "{'list': <['x']>, 'k': <true>}" });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "03 04 04 6B 18\n");
  EXPECT_NE(r.err.find("left out 'list'"), std::string::npos) << r.err;
}

TEST(KeloCtlMap, Help)
{
  for (std::vector<std::string> args : { std::vector<std::string>{ "--help" },
                                         { "map", "--help" },
                                         { "map", "decode", "--help" },
                                         { "map", "encode", "--help" } }) {
    Outcome r = kelo_ctl(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: kelo-ctl", 0), 0u) << r.out;
  }
}

} // namespace
