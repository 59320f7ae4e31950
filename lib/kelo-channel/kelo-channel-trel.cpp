/* kelo-channel-trel.cpp: the TREL channel service's connection, hello and
 * shared channel table, from which crop rectangles are read without a
 * system call. */
#include "kelo-channel-private.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "kelo-error-private.h"
#include "kelo-export.h"
#include "kelo-fd-pass.h"
#include "kelo-fd.h"

namespace {

/* Connects @fd to the file-system address, or to the abstract one. */
int
connect_trel(int fd, bool abstract)
{
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  socklen_t len;
  if (!abstract) {
    static_assert(sizeof(KELO_TREL_SOCKET_PATH) <= sizeof(addr.sun_path));
    memcpy(addr.sun_path, KELO_TREL_SOCKET_PATH, sizeof(KELO_TREL_SOCKET_PATH));
    len = offsetof(struct sockaddr_un, sun_path) + sizeof(KELO_TREL_SOCKET_PATH);
  } else {
    /* A leading zero byte, the name, and its terminating zero byte, which is
     * part of the abstract name. */
    static_assert(1 + sizeof(KELO_TREL_ABSTRACT_NAME) <= sizeof(addr.sun_path));
    memcpy(addr.sun_path + 1, KELO_TREL_ABSTRACT_NAME, sizeof(KELO_TREL_ABSTRACT_NAME));
    len = offsetof(struct sockaddr_un, sun_path) + 1 + sizeof(KELO_TREL_ABSTRACT_NAME);
  }
  return connect(fd, reinterpret_cast<struct sockaddr *>(&addr), len);
}

/* Waits for the hello, restarting after signals until the time-out. */
bool
wait_readable(int fd)
{
  const gint64 deadline = g_get_monotonic_time() + gint64(KELO_TREL_HELLO_TIMEOUT_MS) * 1000;
  for (;;) {
    gint64 left_us = deadline - g_get_monotonic_time();
    if (left_us <= 0)
      return false;
    struct pollfd pfd = { fd, POLLIN, 0 };
    int r = poll(&pfd, 1, int((left_us + 999) / 1000));
    if (r > 0)
      return true;
    if (r == 0 || errno != EINTR)
      return false;
  }
}

guint32
read_le32(const guint8 *p)
{
  guint32 v;
  memcpy(&v, p, sizeof v);
  return GUINT32_FROM_LE(v);
}

} // namespace

int
kelo_trel_channel_connect(guint8 *hello, GError **error)
{
  KeloFd sock(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0)
    return kelo_set_error_int(error, KELO_ERROR_CLOSED, "TRELChannel socket: %m");

  if (connect_trel(sock.get(), false) < 0 && connect_trel(sock.get(), true) < 0)
    return kelo_set_error_int(error, KELO_ERROR_CLOSED, "TRELChannel connect: %m");

  /* The service speaks first. */
  if (!wait_readable(sock.get()))
    return kelo_set_error_int(error, KELO_ERROR_CLOSED, "TRELChannel handshake: Timeout");

  /* Exactly two descriptors: a third one does not fit and shows as
   * truncation. */
  KeloFd fds[2];
  KeloFdReceived got = kelo_fd_receive(sock.get(), hello, KELO_TREL_HELLO_SIZE, fds, MSG_DONTWAIT);
  if (got.size < 0)
    return kelo_set_error_int(error, KELO_ERROR_CLOSED, "TRELChannel handshake recv: %m");
  if (got.size != KELO_TREL_HELLO_SIZE || got.truncated() || got.n_fds != G_N_ELEMENTS(fds)) {
    /* The call itself succeeded; what arrived is not a hello. */
    errno = EBADMSG;
    return kelo_set_error_int(error, KELO_ERROR_CLOSED, "TRELChannel handshake recv: %m");
  }
  /* Received descriptors are already close-on-exec; one that arrived as a
   * standard stream's number is moved. */
  KeloFd kept[2];
  for (gsize i = 0; i < G_N_ELEMENTS(fds); i++) {
    kept[i].reset(fds[i].take());
    if (!kept[i].valid())
      return kelo_set_error_int(error, KELO_ERROR_CLOSED, "TRELChannel handshake recv: %m");
  }

  int aux_fd = kept[0].release();
  int table_fd = kept[1].release();
  memcpy(hello + KELO_TREL_HELLO_AUX_FD, &aux_fd, sizeof(int));
  memcpy(hello + KELO_TREL_HELLO_TABLE_FD, &table_fd, sizeof(int));
  return sock.release();
}

/* The connection and the mapping, made by the first call only. */
static G_GNUC_NO_INLINE gboolean
open_table(KeloChannel *self, GError **error)
{
  guint8 hello[KELO_TREL_HELLO_SIZE];
  int socket = kelo_trel_channel_connect(hello, error);
  if (socket < 0)
    return FALSE;

  int aux_fd, table_fd;
  memcpy(&aux_fd, hello + KELO_TREL_HELLO_AUX_FD, sizeof(int));
  memcpy(&table_fd, hello + KELO_TREL_HELLO_TABLE_FD, sizeof(int));
  self->trel_socket = socket;
  self->trel_aux_fd = aux_fd;
  KeloFd table(table_fd);

  gsize size = read_le32(hello + KELO_TREL_HELLO_TABLE_SIZE);
  if (size < KELO_TREL_TABLE_MIN_SIZE)
    return kelo_set_error(error, KELO_ERROR_INVALID_ARGUMENT, "TRELChannel: info(%zu) < data(%zu)",
                          size, gsize(KELO_TREL_TABLE_MIN_SIZE));

  /* Reading past the end of a memory file would raise SIGBUS, so a table
   * shorter than announced is refused here rather than crashing later. */
  struct stat st;
  bool sized = fstat(table.get(), &st) == 0 && S_ISREG(st.st_mode);
  if (sized && gsize(st.st_size) < size) {
    errno = EINVAL;
    return kelo_set_error(error, KELO_ERROR_CLOSED, "TRELChannel handshake mmap: %m");
  }

  void *mapping = mmap(nullptr, size, PROT_READ, MAP_SHARED, table.get(), 0);
  if (mapping == MAP_FAILED)
    return kelo_set_error(error, KELO_ERROR_CLOSED, "TRELChannel handshake mmap: %m");
  /* Every crop word then sits on an 8-byte boundary. */
  g_assert(reinterpret_cast<guintptr>(mapping) % alignof(guint64) == 0);

  self->table = mapping;
  self->table_size = size;
  /* A file sealed against shrinking keeps every page of the mapping for
   * good. Any other file can still be cut short by the service, so its
   * size is looked at before each read; a file without a size (not a
   * regular file) is taken as it is. */
  int seals = fcntl(table.get(), F_GET_SEALS);
  if (sized && (seals < 0 || !(seals & F_SEAL_SHRINK)))
    self->trel_table_fd = table.release();
  return TRUE;
}

gboolean
kelo_trel_channel_open(KeloChannel *self, GError **error)
{
  if (G_LIKELY(self->trel_socket >= 0))
    return TRUE;
  return open_table(self, error);
}

/* The record of @self's channel and the channel number it holds, or NULL
 * without a table or for a number beyond the table. */
static inline const KeloTrelRecord *
find_record(const KeloChannel *self, guint32 *number)
{
  if (G_UNLIKELY(!self->table || self->id >= KELO_TREL_TABLE_RECORDS))
    return nullptr;
  const auto *record = reinterpret_cast<const KeloTrelRecord *>(
      static_cast<const guint8 *>(self->table) + KELO_TREL_TABLE_HEADER_SIZE
      + self->id * sizeof(KeloTrelRecord));
  /* The service writes the table while we read it. */
  *number = GUINT32_FROM_LE(__atomic_load_n(&record->channel, __ATOMIC_RELAXED));
  return record;
}

/* Why find_record() gave no usable record; @number is what it read. */
static G_GNUC_NO_INLINE void
set_record_error(const KeloChannel *self, guint32 number, GError **error)
{
  if (!self->table)
    kelo_set_error(error, KELO_ERROR_CLOSED, "TREL: No connection");
  else if (self->id >= KELO_TREL_TABLE_RECORDS)
    kelo_set_error(error, KELO_ERROR_INVALID_ARGUMENT, "TREL: Invalid channel: %u", self->id);
  else
    kelo_set_error(error, KELO_ERROR_INVALID_ARGUMENT, "TREL: Channel mismatch: %u != %u", number,
                   self->id);
}

/* Whether a table that may shrink still holds @self's record; FALSE with
 * the reason when it no longer does, so that the read does not fault. */
static gboolean
table_holds_record(const KeloChannel *self, GError **error)
{
  if (self->trel_table_fd < 0 || !self->table || self->id >= KELO_TREL_TABLE_RECORDS)
    return TRUE;
  gsize end = KELO_TREL_TABLE_HEADER_SIZE + (gsize(self->id) + 1) * sizeof(KeloTrelRecord);
  struct stat st;
  if (fstat(self->trel_table_fd, &st) < 0)
    return kelo_set_error(error, KELO_ERROR_CLOSED, "TRELChannel: cannot check the table: %s",
                          g_strerror(errno));
  if (gsize(st.st_size) < end)
    return kelo_set_error(error, KELO_ERROR_CLOSED,
                          "TRELChannel: the table shrank to %zu bytes, short of channel %u's "
                          "record (the service must not shrink it)",
                          gsize(st.st_size), self->id);
  return TRUE;
}

const KeloTrelRecord *
kelo_trel_channel_record(KeloChannel *self, GError **error)
{
  if (!table_holds_record(self, error))
    return nullptr;
  guint32 number = 0;
  const KeloTrelRecord *record = find_record(self, &number);
  if (G_UNLIKELY(!record || number != self->id)) {
    set_record_error(self, number, error);
    return nullptr;
  }
  return record;
}

/* Stores the four fields of @record's crop word. */
static inline void
store_crop(const KeloTrelRecord *record, guint *x, guint *y, guint *width, guint *height)
{
  /* One aligned 64-bit load: the four values belong to the same update. */
  guint64 crop = GUINT64_FROM_LE(__atomic_load_n(&record->crop, __ATOMIC_RELAXED));
  *x = guint(crop & 0xffff);
  *y = guint((crop >> 16) & 0xffff);
  *width = guint((crop >> 32) & 0xffff);
  *height = guint((crop >> 48) & 0xffff);
}

/* The first read, and every read that fails: connect and map once, then
 * find the record or say why there is none. */
static G_GNUC_NO_INLINE gboolean
get_crop_slow(KeloChannel *self, guint *x, guint *y, guint *width, guint *height, GError **error)
{
  g_return_val_if_fail(KELO_IS_CHANNEL(self), FALSE);
  g_return_val_if_fail(x && y && width && height, FALSE);

  if (!kelo_trel_channel_open(self, error))
    return FALSE;
  const KeloTrelRecord *record = kelo_trel_channel_record(self, error);
  if (!record)
    return FALSE;
  store_crop(record, x, y, width, height);
  return TRUE;
}

/**
 * kelo_channel_get_crop:
 * @self: a channel numbered 0 to 31
 * @x: (out): left edge of the crop rectangle
 * @y: (out): top edge
 * @width: (out): width
 * @height: (out): height
 * @error: return location for a #GError, or %NULL
 *
 * Reads the channel's crop rectangle from the TREL channel service's shared
 * channel table. The first call connects to the service and maps the table,
 * which the channel object keeps until it is finalized; later calls read
 * the table without a system call. The four values always come from one
 * update of the service. The four outputs must not be %NULL; nothing is
 * written to them on failure.
 *
 * A channel object is used from one thread at a time: the first call sets
 * its connection.
 *
 * The table is trusted for good when the service sealed it against
 * shrinking (F_SEAL_SHRINK); any other table is checked with fstat() before
 * each read, so that a table the service cut short fails instead of
 * raising SIGBUS. What a service must do is in the
 * [descriptors](descriptors.html) page.
 *
 * Errors: %KELO_ERROR_CLOSED when the service cannot be reached, its hello
 * is malformed, an earlier call left the object without a table ("TREL:
 * No connection"), or an unsealed table shrank below the channel's record
 * ("TRELChannel: the table shrank to ..."); %KELO_ERROR_INVALID_ARGUMENT
 * when the table is too small, the channel number is above 31 or its
 * record belongs to another channel.
 *
 * Returns: %TRUE when the rectangle was read.
 *
 * Since: 9.238
 */
KELO_EXPORT gboolean
kelo_channel_get_crop(KeloChannel *self, guint *x, guint *y, guint *width, guint *height,
                      GError **error)
{
  /* After the first call: no call, no system call, nothing saved on the
   * stack; anything else goes the slow way. A table exists only once the
   * connection is stored; one that may shrink is read the slow way, which
   * checks its size first. */
  if (G_LIKELY(self)) {
    const guint id = self->id;
    const auto *table = static_cast<const guint8 *>(self->table);
    if (G_LIKELY(table && self->trel_table_fd < 0 && id < KELO_TREL_TABLE_RECORDS)) {
      const auto *record = reinterpret_cast<const KeloTrelRecord *>(
          table + KELO_TREL_TABLE_HEADER_SIZE + id * sizeof(KeloTrelRecord));
      if (G_LIKELY(GUINT32_FROM_LE(__atomic_load_n(&record->channel, __ATOMIC_RELAXED)) == id)) {
        store_crop(record, x, y, width, height);
        return TRUE;
      }
    }
  }
  return get_crop_slow(self, x, y, width, height, error);
}
