/* kelo-settings-page.cpp: prints the settings-key reference page from the
 * table, so that the committed page can be checked against it:
 *
 *   kelo-settings-page > docs/settings-keys.md
 */
#include <cstdio>

#include "kelo-settings.h"

int
main()
{
  std::fputs(kelo_settings::reference_page().c_str(), stdout);
  return std::ferror(stdout) ? 1 : 0;
}
