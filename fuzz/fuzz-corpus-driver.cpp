/* fuzz-corpus-driver.cpp: runs a fuzz target over the files of its corpus,
 * so that the normal build tests every committed input without libFuzzer.
 *
 * Usage: fuzz-TARGET-corpus DIRECTORY|FILE... */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

bool
run_file(const std::filesystem::path &path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<std::uint8_t> data{ std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>() };
  /* An exact-size copy, so that reads past the end show under ASan. */
  auto *copy = new std::uint8_t[data.empty() ? 1 : data.size()];
  std::copy(data.begin(), data.end(), copy);
  LLVMFuzzerTestOneInput(copy, data.size());
  delete[] copy;
  return true;
}

} // namespace

int
main(int argc, char **argv)
{
  std::size_t count = 0;
  bool ok = true;
  for (int i = 1; i < argc; i++) {
    std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto &entry : std::filesystem::directory_iterator(arg))
        if (entry.is_regular_file()) {
          ok = run_file(entry.path()) && ok;
          count++;
        }
    } else {
      ok = run_file(arg) && ok;
      count++;
    }
  }
  std::printf("%zu inputs\n", count);
  /* An empty corpus tests nothing; treat it as a failure of the setup. */
  return ok && count > 0 ? 0 : 1;
}
