/* kelo-ctl-annexb.cpp: H.264 and H.265 access units as an Annex-B byte
 * stream, the form that players read from a plain file. */
#include "kelo-ctl-container.h"

bool
kelo_ctl_is_annexb(const std::uint8_t *data, std::size_t size)
{
  if (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1)
    return true;
  return size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
}

bool
kelo_ctl_length_prefixed_to_annexb(const std::uint8_t *data, std::size_t size,
                                   std::vector<std::uint8_t> &out)
{
  static const std::uint8_t start_code[] = { 0, 0, 0, 1 };
  out.clear();
  std::size_t pos = 0;
  while (pos < size) {
    std::size_t n = 0;
    if (size - pos >= 4)
      n = static_cast<std::size_t>(data[pos]) << 24 | data[pos + 1] << 16 | data[pos + 2] << 8
          | data[pos + 3];
    if (n == 0 || n > size - pos - 4) {
      out.clear();
      return false;
    }
    pos += 4;
    out.insert(out.end(), start_code, start_code + 4);
    out.insert(out.end(), data + pos, data + pos + n);
    pos += n;
  }
  return size > 0;
}
