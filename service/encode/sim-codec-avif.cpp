/* sim-codec-avif.cpp: AVIF stills through libavif, one complete file per
 * picture. */
#include <cmath>

#include <avif/avif.h>

#include "kelo-enums.h"
#include "sim-codec.h"

namespace {

// Encodes each picture as a complete 8-bit AVIF file with a fixed quantiser. The constructor
// derives that quantiser from the quality setting, and encode() builds a fresh image and encoder
// for each call, so no picture depends on an earlier one. The image borrows the caller's planes,
// libavif writes into a buffer of its own, and the result is copied to the destination. The
// deleters release the image and encoder on every return path.
struct ImageFree
{
  void operator()(avifImage *i) const { avifImageDestroy(i); }
};
struct EncoderFree
{
  void operator()(avifEncoder *e) const { avifEncoderDestroy(e); }
};

class AvifCodec final : public SimCodec
{
public:
  // Maps quality linearly onto libavif's 0 to 63 scale: 100 gives 0, and 85 gives 9.45, rounded to
  // 9.
  explicit AvifCodec(const SimEncodeConfig &c)
  {
    /* Quality 100 is the finest quantiser, 1 nearly the coarsest. */
    quantizer_
        = static_cast<int>(std::lround((100 - c.quality) * AVIF_QUANTIZER_WORST_QUALITY / 100.0));
  }

  bool reconfigure(const SimEncodeConfig &, std::string *) override { return true; }

  bool encode(const SimPicture &pic, bool, std::uint8_t *dst, std::size_t capacity,
              SimEncodedFrame *out, std::string *why) override
  {
    std::unique_ptr<avifImage, ImageFree> image(
        avifImageCreate(pic.width, pic.height, 8, AVIF_PIXEL_FORMAT_YUV420));
    std::unique_ptr<avifEncoder, EncoderFree> enc(avifEncoderCreate());
    if (!image || !enc) {
      *why = "libavif out of memory";
      return false;
    }
    /* The planes are borrowed for this call only. */
    image->yuvRange = AVIF_RANGE_FULL;
    // Without ownership, destroying the image does not free the caller's planes.
    image->imageOwnsYUVPlanes = AVIF_FALSE;
    image->yuvPlanes[AVIF_CHAN_Y] = const_cast<std::uint8_t *>(pic.y);
    image->yuvPlanes[AVIF_CHAN_U] = const_cast<std::uint8_t *>(pic.u);
    image->yuvPlanes[AVIF_CHAN_V] = const_cast<std::uint8_t *>(pic.v);
    image->yuvRowBytes[AVIF_CHAN_Y] = pic.width;
    image->yuvRowBytes[AVIF_CHAN_U] = image->yuvRowBytes[AVIF_CHAN_V] = pic.width / 2;
    enc->speed = AVIF_SPEED_FASTEST;
    enc->maxThreads = 2;
    // Equal bounds leave the encoder no choice of quantiser.
    enc->minQuantizer = enc->maxQuantizer = quantizer_;
    avifRWData file = AVIF_DATA_EMPTY;
    avifResult r = avifEncoderWrite(enc.get(), image.get(), &file);
    for (auto &p : image->yuvPlanes)
      p = nullptr;
    if (r != AVIF_RESULT_OK) {
      *why = std::string("libavif failed: ") + avifResultToString(r);
      return false;
    }
    bool ok = sim_codec_put(dst, capacity, file.data, file.size, why);
    SimEncodedFrame f;
    // The size must be read before the free below, which resets it; the copy's result is checked
    // after that, so the buffer is released either way.
    f.size = file.size;
    avifRWDataFree(&file);
    if (!ok)
      return false;
    f.frame_type = KELO_FRAME_TYPE_AVIF;
    f.key = true;
    *out = f;
    return true;
  }

private:
  int quantizer_ = 25;
};

} // namespace

std::unique_ptr<SimCodec>
sim_codec_avif_new(const SimEncodeConfig &config, std::string *)
{
  return std::make_unique<AvifCodec>(config);
}
