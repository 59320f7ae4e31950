/* kelo-vesk.h: the messages on the stream sockets and the small wrappers
 * around the message library that read and write them, in qo::map terms so
 * that both ends of a socket, the library and the stand-in service, share
 * them. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <glib.h>

#include "qo-map.h"
#include "vesk.h"

/* Type codes. */
#define KELO_MSG_BUFFER 0x01u
#define KELO_MSG_BUFFER_ALLOC 0x10u
#define KELO_MSG_BUFFER_RELEASE 0x11u
#define KELO_MSG_START 0x20u
#define KELO_MSG_STOP 0x21u
#define KELO_MSG_FORCE_KEY_FRAME 0x22u
#define KELO_MSG_GET_INFO 0x23u
#define KELO_MSG_GET_SETTINGS 0x25u
#define KELO_MSG_SET_SETTINGS 0x26u
#define KELO_MSG_MARLO_SETTINGS_CHANGED 0x27u
#define KELO_MSG_SET_FRAMERATE 0x29u
#define KELO_MSG_PLAY 0x2fu
#define KELO_MSG_DATA_SWITCH 0x30u
#define KELO_MSG_DATA_REORDER 0x31u
#define KELO_MSG_SET_GOP_LENGTH 0x60u
#define KELO_MSG_SET_BITRATE 0x61u
#define KELO_MSG_SET_QP 0x62u
#define KELO_MSG_ERROR 0x80000000u

/* Flags on top of the type code. */
#define KELO_MSG_FLAG_EXTRA_INFO 0x100u
#define KELO_MSG_FLAG_REPLY 0x40000000u

/* Header flags. */
#define KELO_MSG_HAS_FD 0x1u
#define KELO_MSG_RETURNED_BUFFER 0x2u

/* Slot values of a buffer. */
#define KELO_SLOT_APPLICATION 0xFFFFFFFFu
#define KELO_SLOT_RELEASED 0x80000000u

/* The frame record: a frame object's metadata block and the payload of a
 * buffer message, byte for byte. */
struct KeloStreamVeskData
{
  guint64 offset;
  guint32 stride;
  guint32 stream_id;
  guint32 slot;
  gint32 fd;
  guint64 handle;
  guint64 opaque;
  gint64 timestamp;
  gint64 utc_timestamp;
  gint64 custom_timestamp;
  guint32 sequence_nbr;
  guint16 reserved0;
  gint16 header_size;
  guint32 size;
  guint32 chunk_size[8];
  guint16 chunk_offset[8];
  guint32 frame_flags;
  guint32 frame_type;
  guint32 reserved1;
};

static_assert(sizeof(vesk_message_t) == 24);
static_assert(offsetof(vesk_message_t, type) == 0);
static_assert(offsetof(vesk_message_t, flags) == 4);
static_assert(offsetof(vesk_message_t, fd) == 8);
static_assert(offsetof(vesk_message_t, id) == 12);
static_assert(offsetof(vesk_message_t, arg) == 16);

static_assert(sizeof(KeloStreamVeskData) == 136);
static_assert(offsetof(KeloStreamVeskData, offset) == 0);
static_assert(offsetof(KeloStreamVeskData, stride) == 8);
static_assert(offsetof(KeloStreamVeskData, stream_id) == 12);
static_assert(offsetof(KeloStreamVeskData, slot) == 16);
static_assert(offsetof(KeloStreamVeskData, fd) == 20);
static_assert(offsetof(KeloStreamVeskData, handle) == 24);
static_assert(offsetof(KeloStreamVeskData, opaque) == 32);
static_assert(offsetof(KeloStreamVeskData, timestamp) == 40);
static_assert(offsetof(KeloStreamVeskData, utc_timestamp) == 48);
static_assert(offsetof(KeloStreamVeskData, custom_timestamp) == 56);
static_assert(offsetof(KeloStreamVeskData, sequence_nbr) == 64);
static_assert(offsetof(KeloStreamVeskData, reserved0) == 68);
static_assert(offsetof(KeloStreamVeskData, header_size) == 70);
static_assert(offsetof(KeloStreamVeskData, size) == 72);
static_assert(offsetof(KeloStreamVeskData, chunk_size) == 76);
static_assert(offsetof(KeloStreamVeskData, chunk_offset) == 108);
static_assert(offsetof(KeloStreamVeskData, frame_flags) == 124);
static_assert(offsetof(KeloStreamVeskData, frame_type) == 128);
static_assert(offsetof(KeloStreamVeskData, reserved1) == 132);

/* A buffer message as it travels: header, then the record. */
struct KeloVeskBuffer
{
  vesk_message_t header;
  KeloStreamVeskData buffer_meta;
};
static_assert(sizeof(KeloVeskBuffer) == 160);
static_assert(offsetof(KeloVeskBuffer, buffer_meta) == 24);

/* Payload of a release request under the explicit strategy. */
struct KeloVeskRelease
{
  guint64 offset;
  guint64 reserved0;
  guint64 slot;
  guint64 reserved1;
  guint64 reserved2;
};
static_assert(sizeof(KeloVeskRelease) == 40);

/* A buffer message with KELO_MSG_FLAG_EXTRA_INFO carries a map behind its
 * record: the encoded length at the first offset, the encoding at the
 * second. */
#define KELO_VESK_EXTRA_INFO_LENGTH_OFFSET 136u
#define KELO_VESK_EXTRA_INFO_OFFSET 144u
static_assert(KELO_VESK_EXTRA_INFO_LENGTH_OFFSET == sizeof(KeloStreamVeskData));
static_assert(KELO_VESK_EXTRA_INFO_OFFSET == KELO_VESK_EXTRA_INFO_LENGTH_OFFSET + sizeof(guint64));

/* Sends @message with @extra behind its record, flagged as carrying it;
 * @encoded is the caller's to reuse, so that a sender that keeps it
 * allocates nothing for the encoding in steady state. KELO_ERROR_IO
 * "Serialize qo::map: %s" when the map does not encode, and then nothing
 * is sent; a failed send gives the message library's error. */
gboolean kelo_vesk_send_buffer_extra(vesk_t *endpoint, const KeloVeskBuffer &message,
                                     const qo::map &extra, std::vector<std::uint8_t> &encoded,
                                     GError **error);

/* The encoded extra information in the payload of a flagged buffer
 * message: TRUE with @extra and @length set when the payload holds the
 * length and as many bytes as it says; FALSE, leaving both alone, when it
 * does not. */
gboolean kelo_vesk_extra_info(const void *payload, gsize size, const guint8 **extra,
                              guint64 *length);

/* The error domain of the library, which the service's error messages name
 * too; errors set here are of this domain. */
#define KELO_VESK_ERROR_DOMAIN "kelo-error-quark"
GQuark kelo_vesk_error_quark(void);

/* Sets an error of that domain when @error is not NULL; always FALSE. */
gboolean kelo_vesk_set_error(GError **error, gint code, const char *format, ...)
    G_GNUC_PRINTF(3, 4);

/* TRUE when a message is queued, reading the socket once when none is;
 * KELO_ERROR_NO_DATA "No Message" when still none. */
gboolean kelo_vesk_has_message(vesk_t *endpoint, GError **error);
vesk_message_t *kelo_vesk_peek(vesk_t *endpoint, GError **error);
/* As kelo_vesk_peek(), retrying reads interrupted by a signal, up to ten. */
vesk_message_t *kelo_vesk_peek_retry(vesk_t *endpoint, GError **error);

/* Scalar payloads: the alternative index, then the value in its width. */
gboolean kelo_vesk_send_scalar_u32(vesk_t *endpoint, guint32 type, guint32 value, GError **error);
gboolean kelo_vesk_send_scalar_double(vesk_t *endpoint, guint32 type, gdouble value,
                                      GError **error);
/* The value of a scalar payload of @size bytes; FALSE when it is too short
 * or carries another width than the one asked for. */
gboolean kelo_vesk_read_scalar_u32(const void *payload, gsize size, guint32 *value);
gboolean kelo_vesk_read_scalar_double(const void *payload, gsize size, gdouble *value);

/* A map message of @type; KELO_ERROR_IO "Serialize qo::map: %s" when the map
 * does not encode, and then nothing is sent. */
gboolean kelo_vesk_send_qo(vesk_t *endpoint, guint32 type, const qo::map &map, GError **error);

/* Decodes the payload of a map message (the encoded length, then the
 * encoding) into @map, adding to what it holds; KELO_ERROR_IO "Invalid map
 * payload" or "Deserialize qo::map: %s" when it is none. */
gboolean kelo_vesk_decode_qo(const void *payload, gsize size, qo::map &map, GError **error);

/* Takes the oldest message as a map message into @map; the caller knows one
 * is queued. */
gboolean kelo_vesk_extract_qo(vesk_t *endpoint, qo::map &map, GError **error);

/* The payload of the service's error message: "code", "domain" and
 * "message". */
qo::map kelo_vesk_error_map(gint code, const char *domain, const char *message);

/* Converts the service's error message at the head of @endpoint, keeping
 * its domain, code and text; always FALSE. */
gboolean kelo_error_from_message(vesk_t *endpoint, GError **error);

/* TRUE when the next message is not an error message (it stays queued);
 * otherwise the converted error and FALSE. */
gboolean kelo_message_check_error(vesk_t *endpoint, GError **error);
