/* kelo-lib.cpp: the process identity, fixed when the library is loaded. */
#include "kelo-lib.h"

#include <exception>
#include <filesystem>
#include <string>

class KeloLib
{
public:
  KeloLib() noexcept;
  virtual ~KeloLib() = default;

  /* The executable's file name, "Unknown" when it could not be read. */
  std::string identity;
};

KeloLib::KeloLib() noexcept : identity("Unknown")
{
  /* Loading the library must never fail because of the identity: any error
   * while reading the link keeps "Unknown". A deleted executable keeps the
   * " (deleted)" that the kernel appends to the link's target. */
  try {
    std::string path = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string::size_type slash = path.rfind('/');
    identity = slash == std::string::npos ? path : path.substr(slash + 1);
  } catch (const std::exception &) {
    identity = "Unknown";
  }
}

/* Constructed by the library's static initialiser, before any exported
 * function can run, and immutable afterwards, so it is read without a lock. */
static KeloLib kelo_lib;

const char *
kelo_lib_identity(void)
{
  return kelo_lib.identity.c_str();
}

void
kelo_lib_add_identity(KeloMap *map)
{
  kelo_map_set_string(map, "identity", kelo_lib.identity.c_str());
}
