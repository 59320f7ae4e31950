/* serve-tls.h: the certificate that RTSPS and HTTPS present. */
#pragma once

#include <gio/gio.h>

/* Reads a PEM certificate (with its chain) and its private key. NULL with
 * @error saying which file and why, or that GLib has no TLS backend. */
GTlsCertificate *serve_tls_load(const char *cert_path, const char *key_path, GError **error);
