/* decoder-tools.h: running the decoders that check the encoded output
 * (Debian's ffprobe, ffmpeg and avifdec, as subprocesses) from a test. */
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace decoder_tools {

/* The path of a decoder that the build found (FFPROBE, FFMPEG, AVIFDEC in
 * the test's environment), or NULL. */
inline const char *
tool(const char *name)
{
  const char *p = std::getenv(name);
  return p && *p ? p : nullptr;
}

/* The decoders belong to the test set-up (scripts/setup installs ffmpeg and
 * libavif-bin): a missing one fails the case rather than hiding it. */
#define NEED_TOOL(var, name)                                                                       \
  const char *var = decoder_tools::tool(name);                                                     \
  if (!var)                                                                                        \
  GTEST_FAIL() << name " is not set: the build found no such decoder"

struct Proc
{
  int status = -1;
  std::string out;
  std::string err;
};

/* Runs @args to its end, collecting its output; never through a shell. */
inline Proc
run(const std::vector<std::string> &args)
{
  std::vector<char *> argv;
  for (const auto &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  Proc r;
  g_autofree gchar *out = nullptr;
  g_autofree gchar *err = nullptr;
  g_autoptr(GError) error = nullptr;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                    &r.status, &error)) {
    r.err = error->message;
    return r;
  }
  r.out = out ? out : "";
  r.err = err ? err : "";
  return r;
}

/* A temporary directory removed with everything in it. */
class TempDir
{
public:
  explicit TempDir(const char *prefix)
  {
    g_autofree gchar *tmpl = g_strconcat(prefix, "-XXXXXX", nullptr);
    g_autofree gchar *p = g_dir_make_tmp(tmpl, nullptr);
    EXPECT_TRUE(p);
    path_ = p ? p : "/nonexistent";
  }
  ~TempDir()
  {
    if (GDir *d = g_dir_open(path_.c_str(), 0, nullptr)) {
      while (const char *n = g_dir_read_name(d))
        std::remove((path_ + "/" + n).c_str());
      g_dir_close(d);
    }
    ::rmdir(path_.c_str());
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string file(const char *name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

} // namespace decoder_tools
