/* kelo-vesk-error.cpp: the service's error messages on the stream sockets,
 * turned into errors of the service's own domain and code. */
#include <string>
#include <variant>

#include "kelo-vesk.h"

/* Takes the error message at the head of @endpoint. The error set is the
 * service's own: its domain (created if this process never saw it), its
 * code and its text; a message whose payload is no map gives the
 * extraction's KELO_ERROR_IO instead. Always FALSE. */
gboolean
kelo_error_from_message(vesk_t *endpoint, GError **error)
{
  qo::map entries;
  if (!kelo_vesk_extract_qo(endpoint, entries, error))
    return FALSE;

  /* Only the types the service writes count; anything else falls back. */
  gint code = 0;
  auto it = entries.find("code");
  if (it != entries.end())
    if (const auto *v = std::get_if<std::int64_t>(&it->second))
      code = static_cast<gint>(*v);

  const char *domain = KELO_VESK_ERROR_DOMAIN;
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

qo::map
kelo_vesk_error_map(gint code, const char *domain, const char *message)
{
  qo::map m;
  m["code"] = static_cast<std::int64_t>(code);
  m["domain"] = std::string(domain);
  m["message"] = std::string(message);
  return m;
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
