/* kelo-ctl-run.h: runs kelo-ctl or an example as a child process and
 * collects what it prints. */
#pragma once

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <string>
#include <utility>
#include <vector>

/* Starts a child program with pipes on its three standard streams, feeds it the input and gathers
   both outputs and the exit status. kelo_ctl() puts the path of the tool before the arguments and
   hands over to run_program(), which also serves other programs. A status of -1 means that the
   child did not start or did not exit normally. */
struct Outcome
{
  int status = -1;
  std::string out;
  std::string err;
};

/* Runs @argv with @input on standard input; @env entries are set (a NULL
 * value unsets) in the child's environment. */
inline Outcome
run_program(const std::vector<std::string> &argv_in, const std::string &input = {},
            const std::vector<std::pair<const char *, const char *>> &env = {})
{
  std::vector<const char *> argv;
  for (const std::string &a : argv_in)
    argv.push_back(a.c_str());
  /* The list must end in null, and its pointers borrow from argv_in. */
  argv.push_back(nullptr);

  Outcome run;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE
                                    | G_SUBPROCESS_FLAGS_STDERR_PIPE));
  for (const auto &[name, value] : env)
    if (value)
      g_subprocess_launcher_setenv(launcher, name, value, TRUE);
    else
      g_subprocess_launcher_unsetenv(launcher, name);
  g_autoptr(GSubprocess) child = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
  /* Not fatal, since GoogleTest's ASSERT macros cannot be used in a function that returns a value. */
  EXPECT_NE(child, nullptr) << (error ? error->message : "");
  if (!child)
    return run;
  g_autoptr(GBytes) in = g_bytes_new(input.data(), input.size());
  g_autoptr(GBytes) out = nullptr;
  g_autoptr(GBytes) err = nullptr;
  /* Writes and reads together, so a child that fills one pipe cannot block the exchange. */
  EXPECT_TRUE(g_subprocess_communicate(child, in, nullptr, &out, &err, &error))
      << (error ? error->message : "");
  gsize n = 0;
  const char *d = out ? static_cast<const char *>(g_bytes_get_data(out, &n)) : nullptr;
  /* Copied by length, because raw images may contain zero bytes. */
  run.out.assign(d ? d : "", d ? n : 0);
  d = err ? static_cast<const char *>(g_bytes_get_data(err, &n)) : nullptr;
  run.err.assign(d ? d : "", d ? n : 0);
  run.status = g_subprocess_get_if_exited(child) ? g_subprocess_get_exit_status(child) : -1;
  return run;
}

/* The built kelo-ctl, from KELO_CTL. */
inline std::string
kelo_ctl_path()
{
  const char *path = g_getenv("KELO_CTL");
  EXPECT_NE(path, nullptr) << "KELO_CTL is not set";
  return path ? path : "kelo-ctl";
}

inline Outcome
kelo_ctl(std::vector<std::string> args, const std::string &input = {},
         const std::vector<std::pair<const char *, const char *>> &env = {})
{
  args.insert(args.begin(), kelo_ctl_path());
  return run_program(args, input, env);
}
