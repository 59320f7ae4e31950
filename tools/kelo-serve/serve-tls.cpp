/* serve-tls.cpp: loading the certificate through GLib's TLS backend. */
#include "serve-tls.h"

// Checks for a TLS backend first, so that a missing one gets an error saying what to install, then
// loads certificate and key, prefixing a failure with both paths.
GTlsCertificate *
serve_tls_load(const char *cert_path, const char *key_path, GError **error)
{
  if (!g_tls_backend_supports_tls(g_tls_backend_get_default())) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                        "GLib has no TLS backend here; install glib-networking");
    return nullptr;
  }
  GTlsCertificate *cert = g_tls_certificate_new_from_files(cert_path, key_path, error);
  if (!cert)
    g_prefix_error(error, "certificate %s with key %s: ", cert_path, key_path);
  return cert;
}
