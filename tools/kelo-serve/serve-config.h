/* serve-config.h: kelo-serve's settings, from the command line and a
 * configuration file.
 *
 * Every option of the command line is also a key of the file's group
 * [kelo-serve], by the same name ("rtsp-port=8554", "no-auth=true"). The
 * file is the one --config names, else the installed default when it
 * exists; the command line wins over it. */
#pragma once

#include "serve-limits.h"

#include <glib.h>

#include <string>

struct ServeOptions
{
  guint rtsp_port = 8554;
  guint http_port = 8080;
  std::string bind = "127.0.0.1";
  std::string users;    /* the users file; empty: nobody is asked */
  bool no_auth = false; /* serve another address without users, knowingly */
  std::string tls_cert; /* PEM files; both or neither */
  std::string tls_key;
  ServeLimits limits;
};

/* Parses the command line, GStreamer's options included, and the
 * configuration file. FALSE when kelo-serve is to end at once with
 * @status: 0 after --help or --version, 2 after a message on standard
 * error saying what is wrong. */
bool serve_options_parse(int *argc, char ***argv, ServeOptions *out, int *status);
