/* kelo-vesk-error.cpp: the service's error messages on the stream sockets,
 * turned into errors of the service's own domain and code. */
#include <string>
#include <variant>

#include "kelo-map-private.h"
#include "kelo-vesk.h"

/* Takes the error message at the head of @endpoint. The error set is the
 * service's own: its domain (created if this process never saw it), its
 * code and its text; a message whose payload is no map gives the
 * extraction's KELO_ERROR_IO instead. Always FALSE. */
gboolean
kelo_error_from_message(vesk_t *endpoint, GError **error)
{
  g_autoptr(KeloMap) map = kelo_vesk_extract_map(endpoint, error);
  if (!map)
    return FALSE;
  const qo::map &entries = kelo_map_qo(map);

  /* Only the types the service writes count; anything else falls back. */
  gint code = 0;
  auto it = entries.find("code");
  if (it != entries.end())
    if (const auto *v = std::get_if<std::int64_t>(&it->second))
      code = static_cast<gint>(*v);

  const char *domain = "kelo-error-quark";
  it = entries.find("domain");
  if (it != entries.end())
    if (const auto *v = std::get_if<std::string>(&it->second))
      domain = v->c_str();

  const char *message = "unknown";
  it = entries.find("message");
  if (it != entries.end())
    if (const auto *v = std::get_if<std::string>(&it->second))
      message = v->c_str();

  /* A domain the process has never seen becomes a new quark; the text is
   * the service's and is never a format. */
  g_set_error_literal(error, g_quark_from_string(domain), code, message);
  return FALSE;
}

/* Only called when a message waits; a message that is not an error stays
 * queued for the caller. */
gboolean
kelo_message_check_error(vesk_t *endpoint, GError **error)
{
  vesk_message_t *header = kelo_vesk_peek(endpoint, error);
  if (!header)
    return FALSE;
  if (header->type != KELO_MSG_ERROR)
    return TRUE;
  return kelo_error_from_message(endpoint, error);
}
