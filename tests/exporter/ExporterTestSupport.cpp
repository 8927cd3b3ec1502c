/*
 * Reads exported files back into plain structures that tests can compare: video as picture hashes,
 * painted numbers and stream facts, JPEG stills as size and number, EXIF tags as numbers and text.
 * Both video paths end in addPicture, so hashes from a container and from raw access units are
 * comparable. decodeFile also counts damage, partly through a process-wide libav log callback that
 * recognises a single decoder by its address, so only one Decoder may be in use at a time.
 */
#include "ExporterTestSupport.h"

#include <cmath>
#include <cstdio>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "H264Encoder.h"

extern "C" {
#include <jpeglib.h>
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libexif/exif-data.h>
}

namespace q58::exporter::test {

namespace {

// Folds the visible bytes of the three planes into one running value by xor and wrapping
// multiplication, so order matters. It expects 8-bit planar 4:2:0 pictures.
std::uint64_t hashPlanes(const AVFrame* frame) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const std::uint8_t* row, int size) {
    for (int i = 0; i < size; ++i) h = (h ^ row[i]) * 1099511628211ull;
  };
  for (int plane = 0; plane < 3; ++plane) {
    // Chroma sizes round up, so a width of 175 gives 88 chroma samples.
    const int w = plane == 0 ? frame->width : (frame->width + 1) / 2;
    const int rows = plane == 0 ? frame->height : (frame->height + 1) / 2;
    // Rows lie linesize apart but only w bytes are hashed; padding bytes would otherwise make
    // equal pictures differ.
    for (int y = 0; y < rows; ++y) mix(frame->data[plane] + static_cast<std::ptrdiff_t>(y) * frame->linesize[plane], w);
  }
  return h;
}

// Adds a decoded picture's hash and painted number.
void addPicture(const AVFrame& frame, DecodedVideo& out) {
  // Hash and number are pushed together, so index i means the same picture in both vectors; the
  // size is simply that of the latest picture.
  out.hashes.push_back(hashPlanes(&frame));
  out.numbers.push_back(q58::testsupport::frameNumberOf(q58::testsupport::rgbOf(frame)));
  out.width = frame.width;
  out.height = frame.height;
}

// The errors libavcodec logs for the one decoder being watched; others are passed on.
std::mutex watchedMutex;
const void* watched = nullptr;  // guarded by watchedMutex
int watchedErrors = 0;          // guarded by watchedMutex

// Lower levels are more severe in libav, so fatal messages count too and warnings do not. The lock
// is released before the message is passed on.
void countErrors(void* avcl, int level, const char* format, va_list args) {
  {
    std::lock_guard lock(watchedMutex);
    if (avcl != nullptr && avcl == watched && level <= AV_LOG_ERROR) ++watchedErrors;
  }
  av_log_default_callback(avcl, level, format, args);
}

// Decodes a file's packets in order; every picture is hashed and its number read.
class Decoder {
 public:
  explicit Decoder(const AVCodecParameters* parameters) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(context_, parameters);
    // With frame threading, libavcodec would log from per-thread context copies whose addresses do
    // not match the watched one.
    context_->thread_count = 1;
    if (avcodec_open2(context_, codec, nullptr) < 0) throw std::runtime_error("no H.264 decoder");
    frame_ = av_frame_alloc();
    std::lock_guard lock(watchedMutex);
    watched = context_;
    watchedErrors = 0;
    av_log_set_callback(&countErrors);
  }
  ~Decoder() {
    {
      std::lock_guard lock(watchedMutex);
      // Cleared before the context is freed, so that a later context allocated at the same address
      // is not taken for this one. The callback itself stays installed and just passes messages
      // on.
      watched = nullptr;
    }
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
  }
  // Takes every picture that is ready after each packet, which keeps room for the next one. A null
  // packet starts the flush; EOF and EAGAIN are decoder states, not damage.
  void send(const AVPacket* packet, DecodedVideo& out) {
    const int sent = avcodec_send_packet(context_, packet);
    if (sent < 0 && sent != AVERROR_EOF && sent != AVERROR(EAGAIN)) ++out.decodeErrors;
    while (avcodec_receive_frame(context_, frame_) == 0) {
      // A picture with both marks counts once, and it is still added to the output.
      if (frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT) != 0) ++out.decodeErrors;
      addPicture(*frame_, out);
    }
  }
  int loggedErrors() const {
    std::lock_guard lock(watchedMutex);
    return watchedErrors;
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
};

}  // namespace

DecodedVideo decodeFile(const std::string& path) {
  DecodedVideo out;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) throw std::runtime_error("cannot open " + path);
  avformat_find_stream_info(format, nullptr);
  out.format = format->iformat->name;
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) throw std::runtime_error("no video in " + path);
  const AVStream* stream = format->streams[index];
  out.rateNum = stream->r_frame_rate.num;
  out.rateDen = stream->r_frame_rate.den;
  out.avgRateNum = stream->avg_frame_rate.num;
  out.avgRateDen = stream->avg_frame_rate.den;
  if (const AVDictionaryEntry* e = av_dict_get(format->metadata, "creation_time", nullptr, 0)) out.creationTime = e->value;
  {
    Decoder decoder(stream->codecpar);
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0) {
      if (packet->stream_index == index) {
        ++out.packets;
        decoder.send(packet, out);
      }
      av_packet_unref(packet);
    }
    // Flushes the pictures the decoder still holds back; the logged errors are read only
    // afterwards, so those raised by the flush are included. One damaged spot may be counted by
    // several of the checks.
    decoder.send(nullptr, out);
    out.decodeErrors += decoder.loggedErrors();
    av_packet_free(&packet);
  }
  // Sets aside the last picture's size before the header's replaces it. If nothing was decoded
  // this is 0 by 0, which also ends as -1 against a real header size.
  const int width = out.width, height = out.height;
  out.width = stream->codecpar->width;
  out.height = stream->codecpar->height;
  if (width != out.width || height != out.height) out.width = out.height = -1;  // pictures disagree with the header
  avformat_close_input(&format);
  return out;
}

// Fills only hashes, numbers, size and packets; rates, format and decodeErrors keep their
// defaults.
DecodedVideo decodeFrames(const std::vector<fixtures::EncodedFrame>& frames) {
  DecodedVideo out;
  q58::testsupport::decodeH264(frames, [&](const AVFrame& frame) { addPicture(frame, out); });
  out.packets = static_cast<std::int64_t>(frames.size());
  return out;
}

std::optional<JpegInfo> readJpeg(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  unsigned char head[2] = {};
  // Checked before libjpeg sees the file, because its standard error handler exits the process
  // when the data is not a JPEG.
  const bool soi = std::fread(head, 1, 2, file) == 2 && head[0] == 0xff && head[1] == 0xd8;
  std::rewind(file);
  if (!soi) {
    std::fclose(file);
    return std::nullopt;
  }
  jpeg_decompress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  // Must come after jpeg_read_header, which sets the default colour space, and before
  // decompression starts; the stride of three bytes per pixel relies on it.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  JpegInfo out{static_cast<int>(info.output_width), static_cast<int>(info.output_height)};
  const int stride = out.width * 3;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(stride) * out.height);
  while (info.output_scanline < info.output_height) {
    // jpeg_read_scanlines advances output_scanline, which therefore serves as both row index and
    // loop counter.
    JSAMPROW row = rgb.data() + static_cast<std::size_t>(info.output_scanline) * stride;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  out.number = fixtures::readTestPictureNumber(rgb.data(), stride, out.width, out.height);
  std::fclose(file);
  return out;
}

GpsTags readGpsTags(const std::string& path) {
  GpsTags tags;
  ExifData* data = exif_data_new_from_file(path.c_str());
  if (data == nullptr) return tags;
  const ExifByteOrder order = exif_data_get_byte_order(data);
  ExifContent* gps = data->ifd[EXIF_IFD_GPS];
  // Captures gps by reference, so the helpers read whichever directory it points to at the time of
  // the call. A missing, empty or non-ASCII entry gives an empty string.
  auto text = [&](int tag) {
    ExifEntry* e = exif_content_get_entry(gps, static_cast<ExifTag>(tag));
    if (e == nullptr || e->format != EXIF_FORMAT_ASCII || e->size == 0) return std::string();
    // Stops at the first NUL or at the entry's size, so unterminated text is not overrun.
    return std::string(reinterpret_cast<const char*>(e->data), strnlen(reinterpret_cast<const char*>(e->data), e->size));
  };
  auto rationals = [&](int tag) {
    std::vector<double> values;
    ExifEntry* e = exif_content_get_entry(gps, static_cast<ExifTag>(tag));
    if (e == nullptr || e->format != EXIF_FORMAT_RATIONAL) return values;
    for (unsigned long i = 0; i < e->components; ++i) {
      // Each rational is two 32-bit numbers, hence the step of 8 bytes; a zero denominator is read
      // as 0.
      const ExifRational r = exif_get_rational(e->data + i * 8, order);
      values.push_back(r.denominator == 0 ? 0.0 : static_cast<double>(r.numerator) / r.denominator);
    }
    return values;
  };
  // Needs exactly degrees, minutes and seconds: 51, 30, 36 gives 51 + 0.5 + 0.01 = 51.51.
  auto degrees = [&](int tag) -> std::optional<double> {
    const auto v = rationals(tag);
    if (v.size() != 3) return std::nullopt;
    return v[0] + v[1] / 60.0 + v[2] / 3600.0;
  };
  auto one = [&](int tag) -> std::optional<double> {
    const auto v = rationals(tag);
    if (v.size() != 1) return std::nullopt;
    return v[0];
  };
  tags.latitudeRef = text(EXIF_TAG_GPS_LATITUDE_REF);
  tags.longitudeRef = text(EXIF_TAG_GPS_LONGITUDE_REF);
  tags.latitude = degrees(EXIF_TAG_GPS_LATITUDE);
  tags.longitude = degrees(EXIF_TAG_GPS_LONGITUDE);
  if (tags.latitude && tags.latitudeRef == "S") *tags.latitude = -*tags.latitude;
  if (tags.longitude && tags.longitudeRef == "W") *tags.longitude = -*tags.longitude;
  tags.speedRef = text(EXIF_TAG_GPS_SPEED_REF);
  tags.speed = one(EXIF_TAG_GPS_SPEED);
  tags.track = one(EXIF_TAG_GPS_TRACK);
  tags.imageDirection = one(EXIF_TAG_GPS_IMG_DIRECTION);
  tags.dateStamp = text(EXIF_TAG_GPS_DATE_STAMP);
  const auto time = rationals(EXIF_TAG_GPS_TIME_STAMP);
  // 16, 30, 5 gives 57600 + 1800 + 5 = 59405 seconds.
  if (time.size() == 3) tags.timeOfDay = time[0] * 3600 + time[1] * 60 + time[2];
  // Redirects the text helper to the EXIF directory, so every GPS tag has to be read before this
  // line.
  gps = data->ifd[EXIF_IFD_EXIF];
  tags.taken = text(EXIF_TAG_DATE_TIME_ORIGINAL);
  tags.takenOffset = text(EXIF_TAG_OFFSET_TIME_ORIGINAL);
  exif_data_unref(data);
  return tags;
}

// Splits at commas, keeping empty fields so that positions hold. Latitude has two degree digits
// and longitude three, the rest being minutes: "5130.600" gives 51.51, and "00007.200" with "W"
// gives -0.12. Too few fields or a non-numeric one throws.
SentencePosition positionOf(const std::string& sentence) {
  std::vector<std::string> f;
  std::stringstream in(sentence);
  for (std::string piece; std::getline(in, piece, ',');) f.push_back(piece);
  SentencePosition p;
  p.latitude = std::stod(f.at(3).substr(0, 2)) + std::stod(f.at(3).substr(2)) / 60.0;
  p.longitude = std::stod(f.at(5).substr(0, 3)) + std::stod(f.at(5).substr(3)) / 60.0;
  if (f.at(4) == "S") p.latitude = -p.latitude;
  if (f.at(6) == "W") p.longitude = -p.longitude;
  return p;
}

// Binary mode keeps the bytes exact for comparison; a file that cannot be opened gives an empty
// string.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace q58::exporter::test
