/* serve-log.h: what an operator reads of kelo-serve: one line per event on
 * standard error (the journal, under systemd), prefixed "kelo-serve: ". */
#pragma once

#include <gio/gio.h>

#include <string>

/* One line, written whole even when several threads log at once. Control
 * characters (client text may hold any) become '?'. */
void serve_log(const char *format, ...) G_GNUC_PRINTF(1, 2);

/* The line of one session, request or refusal: "rtsp 192.0.2.7:50122
 * alice /channel/0/h264 200 12.3s", with "-" for no user and the reason
 * of a refusal after it. */
void serve_log_access(const char *protocol, const char *client, const char *user, const char *url,
                      guint status, double seconds, const char *reason);

/* A client's address as the log names it: "192.0.2.7:50122",
 * "[2001:db8::7]:50122", "-" for none. */
std::string serve_log_address(GSocketAddress *address);
