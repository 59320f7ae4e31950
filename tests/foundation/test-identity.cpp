/* test-identity.cpp: the identity is the file name of the executable as the
 * kernel reports it when the library is loaded. */
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

enum class Launch
{
  BY_PATH,
  DELETED_FIRST, /* unlinked before it is executed */
  WITHOUT_PROC,  /* in a mount namespace where /proc is empty */
};

/* Runs @path and returns what it printed, or an empty string when it could
 * not be started; @started tells which. */
std::string
run_helper(const fs::path &path, Launch how, bool *started)
{
  *started = false;
  int exe_fd = -1;
  if (how == Launch::DELETED_FIRST) {
    exe_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (exe_fd < 0 || unlink(path.c_str()) < 0)
      return {};
  }
  int out[2];
  if (pipe2(out, O_CLOEXEC) < 0)
    return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    if (how == Launch::WITHOUT_PROC
        && (unshare(CLONE_NEWNS) < 0
            || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0
            || mount("tmpfs", "/proc", "tmpfs", 0, nullptr) < 0))
      _exit(77);
    char *argv[] = { const_cast<char *>("camtool"), nullptr };
    if (how == Launch::DELETED_FIRST)
      syscall(SYS_execveat, exe_fd, "", argv, environ, AT_EMPTY_PATH);
    else
      execv(path.c_str(), argv);
    _exit(127);
  }
  close(out[1]);
  if (exe_fd >= 0)
    close(exe_fd);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0)
    text.append(buf, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  *started = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
    return "skip";
  return text;
}

class Identity : public testing::Test
{
protected:
  void SetUp() override
  {
    /* Beside the helper, in the build tree, where programs may run. */
    std::string tmpl = (fs::path(IDENTITY_HELPER).parent_path() / "identity-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    camtool_ = dir_ / "camtool";
    fs::copy_file(IDENTITY_HELPER, camtool_);
    fs::permissions(camtool_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_, camtool_;
};

TEST_F(Identity, IsTheExecutableFileName)
{
  bool started = false;
  EXPECT_EQ(run_helper(camtool_, Launch::BY_PATH, &started), "camtool\ncamtool\n");
  EXPECT_TRUE(started);
}

TEST_F(Identity, KeepsTheDeletedSuffix)
{
  bool started = false;
  EXPECT_EQ(run_helper(camtool_, Launch::DELETED_FIRST, &started),
            "camtool (deleted)\ncamtool (deleted)\n");
  EXPECT_TRUE(started);
}

TEST_F(Identity, IsUnknownWithoutProc)
{
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's runtime cannot start without /proc";
#endif
  bool started = false;
  std::string out = run_helper(camtool_, Launch::WITHOUT_PROC, &started);
  if (out == "skip")
    GTEST_SKIP() << "no permission to mount an empty /proc";
  EXPECT_EQ(out, "Unknown\nUnknown\n");
  EXPECT_TRUE(started);
}

} // namespace
