/*
 * Writes one RGB picture as a JPEG file with its time and position in an EXIF block. writeStill
 * checks the picture, builds the EXIF data when there is a time or a fix, compresses everything in
 * memory and then writes the file in one call. The EXIF helpers build on addEntry, which makes an
 * entry of the right size for them to fill. Failures inside libjpeg come back through a long jump
 * and become an ExportError only in writeStill.
 */
#include "exporter/Still.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "exporter/ExportError.h"
#include "platform/AtomicFile.h"

extern "C" {
#include <jpeglib.h>
#include <libexif/exif-data.h>
}

namespace q58::exporter {

AngleParts angleParts(double degrees) {
  // Rounded once in the smallest unit, so 59.99996 seconds carry into the next minute.
  constexpr std::uint64_t PER_SECOND = 10000, PER_MINUTE = 60 * PER_SECOND, PER_DEGREE = 60 * PER_MINUTE;
  // The sign is dropped here. For 52.5163 degrees the total is 1890586800 ten-thousandths of a
  // second, which splits into 52 degrees, 30 minutes and 586800, that is 58.68 seconds.
  const auto total = static_cast<std::uint64_t>(std::llround(std::fabs(degrees) * static_cast<double>(PER_DEGREE)));
  return AngleParts{static_cast<std::uint32_t>(total / PER_DEGREE),
                    static_cast<std::uint32_t>(total % PER_DEGREE / PER_MINUTE),
                    static_cast<std::uint32_t>(total % PER_MINUTE)};
}

namespace {

constexpr int JPEG_QUALITY = 92;

struct ExifDataUnref {
  void operator()(ExifData* d) const { exif_data_unref(d); }
};

// A new entry of a directory, with room for components values of format.
ExifEntry* addEntry(ExifData* data, ExifIfd ifd, ExifTag tag, ExifFormat format, unsigned long components) {
  ExifMem* mem = exif_mem_new_default();
  ExifEntry* entry = exif_entry_new_mem(mem);
  // Three rationals of 8 bytes each make 24 bytes, for example. The caller fills them in
  // afterwards through the returned pointer, which stays valid as long as the directory keeps the
  // entry.
  const unsigned int size = exif_format_get_size(format) * static_cast<unsigned int>(components);
  entry->data = static_cast<unsigned char*>(exif_mem_alloc(mem, size));
  entry->size = size;
  entry->tag = tag;
  entry->components = components;
  entry->format = format;
  exif_content_add_entry(data->ifd[ifd], entry);
  // The entry holds its own reference to the allocator, which it needs later to free its data, so
  // the local reference can go.
  exif_mem_unref(mem);
  exif_entry_unref(entry);  // the directory holds it now
  return entry;
}

ExifEntry* addGpsEntry(ExifData* data, ExifTag tag, ExifFormat format, unsigned long components) {
  return addEntry(data, EXIF_IFD_GPS, tag, format, components);
}

void setText(ExifData* data, ExifIfd ifd, ExifTag tag, const std::string& text) {
  // EXIF counts the closing zero byte of a text as part of it, so "N" has two components.
  ExifEntry* e = addEntry(data, ifd, tag, EXIF_FORMAT_ASCII, text.size() + 1);
  std::memcpy(e->data, text.c_str(), text.size() + 1);
}

void setAscii(ExifData* data, ExifTag tag, const std::string& text) {
  ExifEntry* e = addGpsEntry(data, tag, EXIF_FORMAT_ASCII, text.size() + 1);
  std::memcpy(e->data, text.c_str(), text.size() + 1);
}

void setRationals(ExifData* data, ExifTag tag, std::initializer_list<ExifRational> values) {
  ExifEntry* e = addGpsEntry(data, tag, EXIF_FORMAT_RATIONAL, values.size());
  // The numbers are stored in the byte order of the whole block, so that order has to be set
  // before an entry is added; newExif does so.
  const ExifByteOrder order = exif_data_get_byte_order(data);
  std::size_t i = 0;
  for (const ExifRational& r : values) {
    exif_set_rational(e->data + i * exif_format_get_size(EXIF_FORMAT_RATIONAL), order, r);
    ++i;
  }
}

ExifRational rational(double value, ExifLong denominator) {
  // The sign is lost, so callers keep it elsewhere or pass values that are not negative. A speed
  // of 48.3 with denominator 100 becomes 4830/100.
  return ExifRational{static_cast<ExifLong>(std::llround(std::fabs(value) * denominator)), denominator};
}

void setAngle(ExifData* data, ExifTag tag, double degrees) {
  const AngleParts a = angleParts(degrees);
  setRationals(data, tag, {ExifRational{a.degrees, 1}, ExifRational{a.minutes, 1}, ExifRational{a.secondsE4, 10000}});
}

// When the picture was taken, as EXIF keeps it: the wall clock of this machine's zone
// ("2014:05:01 18:30:12") with its offset beside it ("+02:00"), so that readers who know
// the offset get the instant right and those who do not see the local time.
void setTaken(ExifData* d, std::int64_t utcSeconds) {
  const auto t = static_cast<std::time_t>(utcSeconds);
  std::tm local{};
  // A time that cannot be turned into a calendar date leaves both entries out, and the picture is
  // still written.
  if (::localtime_r(&t, &local) == nullptr) return;
  char clock[32];
  std::strftime(clock, sizeof clock, "%Y:%m:%d %H:%M:%S", &local);
  // Zones lie within a day of UTC.
  const int offset = static_cast<int>(std::clamp<long>(local.tm_gmtoff / 60, -24 * 60, 24 * 60));
  char zone[16];
  // The sign is printed once and the parts are taken from the absolute value. An offset of -12600
  // seconds is -210 minutes and gives "-03:30".
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', std::abs(offset) / 60, std::abs(offset) % 60);
  setText(d, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, clock);
  setText(d, EXIF_IFD_EXIF, EXIF_TAG_OFFSET_TIME_ORIGINAL, zone);
}

std::unique_ptr<ExifData, ExifDataUnref> newExif() {
  std::unique_ptr<ExifData, ExifDataUnref> data(exif_data_new());
  exif_data_set_byte_order(data.get(), EXIF_BYTE_ORDER_INTEL);
  exif_data_set_data_type(data.get(), EXIF_DATA_TYPE_COMPRESSED);
  return data;
}

// The GPS directory of the APP1 block: "Exif\0\0" and the TIFF structure.
void addGps(ExifData* d, const Fix& fix, Camera camera) {

  // libexif defines the GPS tags as plain numbers outside its ExifTag enumeration, hence the casts
  // here and below. The version is four byte values, not text.
  ExifEntry* version = addGpsEntry(d, static_cast<ExifTag>(EXIF_TAG_GPS_VERSION_ID), EXIF_FORMAT_BYTE, 4);
  const unsigned char v[4] = {2, 3, 0, 0};
  std::memcpy(version->data, v, 4);
  // The letter carries the sign that setAngle drops: -33.5 becomes "S" with 33 degrees and 30
  // minutes. Zero counts as north, and as east below.
  setAscii(d, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE_REF), fix.latitude < 0 ? "S" : "N");
  setAngle(d, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE), fix.latitude);
  setAscii(d, static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE_REF), fix.longitude < 0 ? "W" : "E");
  setAngle(d, static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE), fix.longitude);

  // GPS time and date are in UTC, unlike the local clock that setTaken writes.
  const auto t = static_cast<std::time_t>(fix.utcSeconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // Seconds carry the milliseconds in thousandths: 12 seconds and 250 ms become 12250/1000.
  setRationals(d, static_cast<ExifTag>(EXIF_TAG_GPS_TIME_STAMP),
               {rational(tm.tm_hour, 1), rational(tm.tm_min, 1), rational(tm.tm_sec + fix.utcMillis / 1000.0, 1000)});
  char date[16];
  std::strftime(date, sizeof date, "%Y:%m:%d", &tm);
  setAscii(d, static_cast<ExifTag>(EXIF_TAG_GPS_DATE_STAMP), date);

  // "K" stands for kilometres per hour, the unit of speedKmh, so the value needs no conversion.
  setAscii(d, static_cast<ExifTag>(EXIF_TAG_GPS_SPEED_REF), "K");
  setRationals(d, static_cast<ExifTag>(EXIF_TAG_GPS_SPEED), {rational(fix.speedKmh, 100)});
  double course = std::fmod(fix.courseDeg, 360.0);
  // fmod keeps the sign of its first argument, so a course of -90 has to be turned into 270 here;
  // rational would otherwise drop the sign and store 90.
  if (course < 0) course += 360.0;
  setAscii(d, static_cast<ExifTag>(EXIF_TAG_GPS_TRACK_REF), "T");
  setRationals(d, static_cast<ExifTag>(EXIF_TAG_GPS_TRACK), {rational(course, 100)});
  // A camera other than the front one is taken to look backwards: with a course of 270 its
  // direction is 90.
  const double facing = camera == Camera::Front ? course : std::fmod(course + 180.0, 360.0);
  setAscii(d, static_cast<ExifTag>(EXIF_TAG_GPS_IMG_DIRECTION_REF), "T");
  setRationals(d, static_cast<ExifTag>(EXIF_TAG_GPS_IMG_DIRECTION), {rational(facing, 100)});
}

struct JpegError {
  // Has to stay the first member: the error handler gets a pointer to manager and casts it to the
  // whole JpegError to reach jump and message.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Compresses picture into a JPEG in memory, the APP1 block (when given) right after the
// header. libjpeg reports errors by a call that must not return: it jumps back here, so
// this function keeps no object that needs destroying. False with error.message set.
bool compress(const platform::Image& picture, const unsigned char* app1, unsigned int app1Size,
              unsigned char** out, unsigned long* outSize, JpegError& error) {
  jpeg_compress_struct info{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = [](j_common_ptr c) {
    auto* e = reinterpret_cast<JpegError*>(c->err);
    (*c->err->format_message)(c, e->message);
    std::longjmp(e->jump, 1);
  };
  // Set before the first libjpeg call that can fail, as a jump needs a place to land. info starts
  // zeroed, so destroying it is also allowed when creating it failed early.
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  // The caller passes a null buffer, so libjpeg allocates one and enlarges it as the data grows.
  // The final address and size are stored by jpeg_finish_compress.
  jpeg_mem_dest(&info, out, outSize);
  info.image_width = static_cast<JDIMENSION>(picture.width);
  info.image_height = static_cast<JDIMENSION>(picture.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, JPEG_QUALITY, TRUE);
  jpeg_start_compress(&info, TRUE);
  // libjpeg accepts a marker only between the start of compression and the first row of pixels.
  if (app1 != nullptr) jpeg_write_marker(&info, JPEG_APP0 + 1, app1, app1Size);
  // jpeg_write_scanlines moves next_scanline on, which ends the loop. Rows are found by
  // bytesPerRow, so padding after width * 3 bytes is skipped.
  while (info.next_scanline < info.image_height) {
    auto* row = const_cast<JSAMPROW>(picture.rgb.data() + static_cast<std::size_t>(info.next_scanline) *
                                                              static_cast<std::size_t>(picture.bytesPerRow));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

void writeStill(const std::string& path, const std::string& shownAs, const platform::Image& picture,
                const std::optional<Fix>& fix, Camera camera, std::optional<std::int64_t> takenUtc) {
  // compress reads the rows without checks of its own, so the buffer has to hold all of them. A
  // picture of 1920 by 1080 needs at least 5760 bytes a row and 6220800 in all.
  if (picture.width <= 0 || picture.height <= 0 || picture.bytesPerRow < picture.width * 3 ||
      picture.rgb.size() < static_cast<std::size_t>(picture.bytesPerRow) * static_cast<std::size_t>(picture.height)) {
    throw ExportError("cannot write " + shownAs + ": no picture");
  }
  unsigned char* app1 = nullptr;
  unsigned int app1Size = 0;
  // A time given by the caller wins over the fix's for the date taken, while the GPS entries keep
  // the fix's own time. With neither a time nor a fix, app1 stays null and the JPEG gets no EXIF
  // block.
  if (!takenUtc && fix) takenUtc = fix->utcSeconds;
  if (fix || takenUtc) {
    const auto exif = newExif();
    if (takenUtc) setTaken(exif.get(), *takenUtc);
    if (fix) addGps(exif.get(), *fix, camera);
    exif_data_save_data(exif.get(), &app1, &app1Size);
  }
  unsigned char* jpeg = nullptr;
  unsigned long jpegSize = 0;
  JpegError error{};
  const bool ok = compress(picture, app1, app1Size, &jpeg, &jpegSize, error);
  // The block has been copied into the JPEG by now, and it is freed before the result is checked
  // so that the throw below does not leak it.
  std::free(app1);
  std::unique_ptr<unsigned char, decltype(&std::free)> owned(jpeg, &std::free);
  if (!ok) throw ExportError("cannot write " + shownAs + ": JPEG: " + error.message);

  const platform::Status written = platform::writeFileAtomically(
      path, std::string_view(reinterpret_cast<const char*>(jpeg), jpegSize));
  if (!written.ok()) throw ExportError("cannot write " + shownAs + ": " + written.reason());
}

}  // namespace q58::exporter
