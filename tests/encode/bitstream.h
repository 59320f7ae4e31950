/* bitstream.h: just enough H.264, H.265 and AV1 syntax to check what the
 * encoders claim about their access units against the bytes themselves. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace bits {

/* One NAL unit of an Annex-B stream: its start code at @at, its header at
 * @payload, up to @end. */
struct Nal
{
  std::size_t at = 0;
  std::size_t payload = 0;
  std::size_t end = 0;
  unsigned type = 0;
};

inline std::vector<Nal>
split_annexb(const std::uint8_t *p, std::size_t n, bool h265)
{
  std::vector<Nal> nals;
  std::size_t i = 0;
  while (i + 3 <= n) {
    std::size_t sc = 0;
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)
      sc = 3;
    else if (i + 4 <= n && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1)
      sc = 4;
    if (!sc) {
      i++;
      continue;
    }
    if (!nals.empty())
      nals.back().end = i;
    Nal nal;
    nal.at = i;
    nal.payload = i + sc;
    if (nal.payload < n)
      nal.type = h265 ? (p[nal.payload] >> 1) & 0x3F : p[nal.payload] & 0x1F;
    nals.push_back(nal);
    i += sc;
  }
  if (!nals.empty())
    nals.back().end = n;
  return nals;
}

/* Exp-Golomb reader over an RBSP, skipping emulation-prevention bytes. */
class Reader
{
public:
  Reader(const std::uint8_t *p, std::size_t n)
  {
    for (std::size_t i = 0; i < n; i++) {
      if (i >= 2 && p[i] == 3 && p[i - 1] == 0 && p[i - 2] == 0)
        continue;
      rbsp_.push_back(p[i]);
    }
  }
  std::optional<unsigned> bit()
  {
    if (pos_ >= rbsp_.size() * 8)
      return std::nullopt;
    unsigned b = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    pos_++;
    return b;
  }
  std::optional<unsigned> bits(int count)
  {
    unsigned v = 0;
    for (int i = 0; i < count; i++) {
      auto b = bit();
      if (!b)
        return std::nullopt;
      v = (v << 1) | *b;
    }
    return v;
  }
  std::optional<unsigned> ue()
  {
    int zeros = 0;
    for (;;) {
      auto b = bit();
      if (!b || zeros > 31)
        return std::nullopt;
      if (*b)
        break;
      zeros++;
    }
    auto rest = bits(zeros);
    if (!rest)
      return std::nullopt;
    return (1u << zeros) - 1 + *rest;
  }

private:
  std::vector<std::uint8_t> rbsp_;
  std::size_t pos_ = 0;
};

/* H.264 slice_type of a slice NAL (types 1 and 5): 0 P, 1 B, 2 I. */
inline std::optional<unsigned>
h264_slice_type(const std::uint8_t *p, const Nal &nal)
{
  Reader r(p + nal.payload + 1, nal.end - nal.payload - 1);
  if (!r.ue())
    return std::nullopt;
  auto t = r.ue();
  if (!t)
    return std::nullopt;
  return *t % 5;
}

/* H.265 num_extra_slice_header_bits of a PPS NAL. */
inline std::optional<unsigned>
h265_pps_extra_bits(const std::uint8_t *p, const Nal &nal)
{
  Reader r(p + nal.payload + 2, nal.end - nal.payload - 2);
  if (!r.ue() || !r.ue() || !r.bit() || !r.bit())
    return std::nullopt;
  return r.bits(3);
}

/* H.265 slice_type of the first slice segment of a picture: 0 B, 1 P, 2 I. */
inline std::optional<unsigned>
h265_slice_type(const std::uint8_t *p, const Nal &nal, unsigned extra_bits)
{
  Reader r(p + nal.payload + 2, nal.end - nal.payload - 2);
  auto first = r.bit();
  if (!first || !*first)
    return std::nullopt;
  if (nal.type >= 16 && nal.type <= 23 && !r.bit())
    return std::nullopt;
  if (!r.ue())
    return std::nullopt;
  if (extra_bits && !r.bits(static_cast<int>(extra_bits)))
    return std::nullopt;
  return r.ue();
}

/* One AV1 OBU of a temporal unit. */
struct Obu
{
  std::size_t at = 0;
  std::size_t data = 0; /* after header and size */
  std::size_t end = 0;
  unsigned type = 0;
};

inline constexpr unsigned OBU_SEQUENCE_HEADER = 1, OBU_TEMPORAL_DELIMITER = 2, OBU_FRAME_HEADER = 3,
                          OBU_FRAME = 6;

/* The OBUs of @p, or nothing when a size runs past the end. */
inline std::optional<std::vector<Obu>>
split_obus(const std::uint8_t *p, std::size_t n)
{
  std::vector<Obu> obus;
  std::size_t i = 0;
  while (i < n) {
    Obu o;
    o.at = i;
    std::uint8_t h = p[i++];
    o.type = (h >> 3) & 0xF;
    if (h & 0x04)
      i++;
    if (!(h & 0x02))
      return std::nullopt;
    std::uint64_t size = 0;
    for (int shift = 0; i < n; shift += 7) {
      std::uint8_t b = p[i++];
      size |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80))
        break;
    }
    if (i > n || size > n - i)
      return std::nullopt;
    o.data = i;
    o.end = i + size;
    i = o.end;
    obus.push_back(o);
  }
  return obus;
}

/* frame_type of a frame or frame-header OBU of a stream without reduced
 * still-picture headers: 0 KEY, 1 INTER, 2 INTRA_ONLY, 3 SWITCH. */
inline std::optional<unsigned>
av1_frame_type(const std::uint8_t *p, const Obu &o)
{
  if (o.end <= o.data)
    return std::nullopt;
  std::uint8_t b = p[o.data];
  if (b & 0x80) /* show_existing_frame */
    return std::nullopt;
  return (b >> 5) & 3;
}

} // namespace bits
