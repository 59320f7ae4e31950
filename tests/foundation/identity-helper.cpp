/* identity-helper.cpp: prints the process identity the library determined,
 * directly and as stored into a settings map that held an older value. */
#include <cstdio>

#include "kelo-lib.h"

int
main()
{
  KeloMap *map = kelo_map_new();
  kelo_map_set_string(map, "identity", "stale");
  kelo_lib_add_identity(map);
  printf("%s\n%s\n", kelo_lib_identity(), kelo_map_get_string(map, "identity", nullptr, ""));
  g_object_unref(map);
  return 0;
}
