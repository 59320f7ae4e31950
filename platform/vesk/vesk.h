/* vesk.h: framed messages with descriptors over connected sequenced-packet
 * sockets. */
#pragma once

#include <sys/uio.h>

#include <glib.h>

G_BEGIN_DECLS

typedef struct vesk vesk_t;

typedef struct
{
  guint32 type;
  guint32 flags;
  gint32 fd;
  guint32 id;
  guint64 arg;
} vesk_message_t;

/* Errors of this library are in the domain "vesk-error-quark". */
#define VESK_ERROR (vesk_error_quark())
GQuark vesk_error_quark(void);

typedef enum
{
  VESK_ERROR_FAILED = 1,   /* a system call failed; errno tells why */
  VESK_ERROR_CLOSED = 2,   /* the peer hung up */
  VESK_ERROR_MALFORMED = 4 /* the peer sent a packet that is not a message */
} VeskError;

vesk_t *vesk_connect_socket(int fd, gboolean blocking, int timeout_ms, int flags, GError **error);
int vesk_get_socket_fd(vesk_t *endpoint);
gboolean vesk_send_message(vesk_t *endpoint, const vesk_message_t *header, const void *payload,
                           gsize payload_size, GError **error);
gboolean vesk_send_iovec(vesk_t *endpoint, gsize count, const struct iovec *pieces, GError **error);
gboolean vesk_read_socket_contents(vesk_t *endpoint, GError **error);
gsize vesk_get_num_messages(vesk_t *endpoint);
vesk_message_t *vesk_peek_message(vesk_t *endpoint);
vesk_message_t *vesk_extract_message(vesk_t *endpoint, void **payload, gsize *payload_size);
vesk_t *vesk_determine_message_ordering(vesk_t *a, vesk_t *b);
void vesk_shutdown_socket(vesk_t *endpoint);
void vesk_flush(vesk_t *endpoint);
void vesk_destroy(vesk_t *endpoint);
void vesk_destroy_async(vesk_t *endpoint);

/* Batch reads: up to a batch's count of messages taken straight from the
 * socket in one system call, past the endpoint's queue, for a reader that
 * drains a socket of small messages. */
typedef struct vesk_batch vesk_batch_t;

typedef enum
{
  VESK_RECEIVED_MESSAGE = 0,  /* a message: header, payload, descriptor */
  VESK_RECEIVED_HANG_UP = 1,  /* an empty packet: the peer is gone */
  VESK_RECEIVED_MALFORMED = 2 /* not a message; what it carried is closed */
} VeskReceivedKind;

typedef struct
{
  VeskReceivedKind kind;
  /* A message's header; with flags bit 0 set, fd is the descriptor that
   * came with it, installed close-on-exec and owned by the caller. */
  vesk_message_t header;
  /* The payload, cut at the batch's packet size less the framing; valid
   * until the next read into the batch. */
  const void *payload;
  gsize payload_size;
} vesk_received_t;

vesk_batch_t *vesk_batch_new(gsize count, gsize packet_size);
void vesk_batch_free(vesk_batch_t *batch);
const vesk_received_t *vesk_batch_get(const vesk_batch_t *batch, gsize index);
gssize vesk_receive_batch(vesk_t *endpoint, vesk_batch_t *batch, GError **error);

/* Batched sends: several messages, each as vesk_send_message() sends one,
 * in one system call. */
typedef struct
{
  /* The header; with flags bit 0 set, the descriptor in its fd field
   * travels with the message (the caller keeps its own). */
  const vesk_message_t *header;
  /* The bytes after the header; may be NULL when payload_size is 0. */
  const void *payload;
  gsize payload_size;
} vesk_outgoing_t;

gssize vesk_send_batch(vesk_t *endpoint, gsize count, const vesk_outgoing_t *messages,
                       GError **error);

G_END_DECLS
