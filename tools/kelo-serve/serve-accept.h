/* serve-accept.h: ServeListener, a listening TCP socket that keeps
 * accepting.
 *
 * It takes every connection that is waiting, not one per pass of the main
 * loop, with a backlog that holds a burst of them. When the process runs
 * out of descriptors an accept fails: the listener says so once, rests a
 * moment and tries again, instead of giving up for good (which is what a
 * listener that stops on the first failed accept does). */
#pragma once

#include <gio/gio.h>

struct ServeListener;

/* A connection just accepted; the callback takes a reference if it keeps
 * it. */
using ServeAccepted = void (*)(GSocket *socket, gpointer data);

/* Listens on @address and @port (0: any free port) in the thread-default
 * main context. NULL with @error set when it cannot. */
ServeListener *serve_listener_new(const char *address, guint port, ServeAccepted accepted,
                                  gpointer data, GError **error);
guint serve_listener_port(const ServeListener *listener);
void serve_listener_free(ServeListener *listener);
