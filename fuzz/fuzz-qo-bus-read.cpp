/* fuzz-qo-bus-read.cpp: qo::sd_bus_message_read() on arbitrary message
 * bodies, as a peer on the bus can send them.
 *
 * The target writes a well-framed D-Bus signal (a valid header, the body
 * from the input) through the socket pair of fuzz-bus-pair.h, so that a bus
 * connection reads it exactly as it reads the service's replies. The body's
 * signature is "a{sv}" or, when the input asks for it, a signature taken
 * from the input, so that sd-bus's own checks of header and signature are
 * part of the path. A map that reads is appended to a new message and read
 * back, and the two must encode to the same bytes.
 *
 * Input: byte 0 flags (bit 0 big-endian, bit 1 signature from the input);
 * with bit 1, byte 1 is the signature's length and the signature follows;
 * the rest is the body. */
#include <cstdlib>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include "fuzz-bus-pair.h"
#include "kelo-map-beve.h"
#include "qo-bus.h"

namespace {

void on_message(sd_bus_message *m);

fuzz::BusPair pair(on_message);

/* The message the client received: read the map, then check it against a
 * copy that sd-bus wrote itself. */
void
on_message(sd_bus_message *m)
{
  qo::map map;
  if (qo::sd_bus_message_read(m, map) < 0)
    return;

  sd_bus_message *copy = nullptr;
  if (sd_bus_message_new_signal(pair.client(), &copy, "/a", "a.b", "c") < 0)
    std::abort();
  qo::map again;
  if (qo::sd_bus_message_append(copy, map) < 0 || sd_bus_message_seal(copy, 1, 0) < 0
      || sd_bus_message_rewind(copy, 1) < 0 || qo::sd_bus_message_read(copy, again) < 0)
    std::abort();
  sd_bus_message_unref(copy);

  std::vector<std::uint8_t> first, second;
  if (kelo_beve_encode(map, first) != KELO_BEVE_OK
      || kelo_beve_encode(again, second) != KELO_BEVE_OK || first != second)
    std::abort();
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  if (size < 1)
    return 0;
  const bool big = data[0] & 1;
  std::string signature = "a{sv}";
  std::size_t at = 1;
  if (data[0] & 2) {
    if (size < 2)
      return 0;
    std::size_t n = data[1];
    if (size < 2 + n)
      return 0;
    signature.assign(reinterpret_cast<const char *>(data + 2), n);
    at = 2 + n;
  }
  const std::uint8_t *body = data + at;
  const std::size_t body_size = size - at;

  /* A signal: nothing is ever sent back. */
  fuzz::MessageWriter w(big);
  w.begin(fuzz::MESSAGE_SIGNAL, std::uint32_t(body_size), pair.next_serial());
  w.string_field(fuzz::FIELD_PATH, 'o', "/a");
  w.string_field(fuzz::FIELD_INTERFACE, 's', "a.b");
  w.string_field(fuzz::FIELD_MEMBER, 's', "c");
  if (body_size > 0 || !signature.empty())
    w.signature_field(signature);
  w.finish(body, body_size);
  pair.deliver(w.out, nullptr, 0);
  return 0;
}
