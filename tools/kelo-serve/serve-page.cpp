/* serve-page.cpp: the live-view page's files, built into the program from
 * page/ (a GResource), so that the page needs nothing from elsewhere: the
 * device has no internet. */
#include "serve-http.h"

#include <gio/gio.h>

#include <cstring>
#include <string>

namespace {

const char PREFIX[] = "/page/";

const char *
type_of(const std::string &name)
{
  const struct
  {
    const char *suffix;
    const char *type;
  } types[] = {
    { ".html", "text/html; charset=utf-8" },
    { ".css", "text/css; charset=utf-8" },
    { ".js", "text/javascript; charset=utf-8" },
  };
  for (const auto &t : types)
    if (g_str_has_suffix(name.c_str(), t.suffix))
      return t.type;
  return "application/octet-stream";
}

} // namespace

GBytes *
serve_page_asset(const char *path, const char **content_type)
{
  std::string name;
  if (!std::strcmp(path, "/"))
    name = "index.html";
  else if (g_str_has_prefix(path, PREFIX) && !std::strchr(path + strlen(PREFIX), '/'))
    name = path + strlen(PREFIX);
  else
    return nullptr;
  /* Only the files built in: the name cannot climb out of the folder. */
  std::string resource = "/kelo-serve/page/" + name;
  GBytes *bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes)
    *content_type = type_of(name);
  return bytes;
}
