/*
 * Turns H.264 frames into RGB images for the page bridge, with libavcodec doing the decoding. A
 * frame goes through sendFrame into its stream's decoder, and the newest picture that comes out
 * waits in Stream::frame until it is shown, kept or flushed. Showing converts it on the caller's
 * thread, or queues it for the converter thread if the main stream has one; both ways end in
 * hand(). The main pipeline bypasses the waiting picture and returns its pictures by ticket, to be
 * shown later through showKeptPicture. Until initFFMpeg has opened a decoder, frames for that
 * stream are ignored.
 */
#include "player/FrameDecoder.h"

#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
}

#include "player/PictureConverter.h"

namespace q58::player {
namespace {

// The libavcodec free functions take the address of a pointer and null it, so these deleters pass
// their own parameter; unique_ptr has already let go of its copy.
struct ContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Hands one frame to a decoder through packet, which points into buffer (the frame and the
// zeroed padding the decoder may read past it). receive takes the pictures out: first when
// the decoder is full, then after the frame went in. The decoder copies a packet that is not
// reference counted, so buffer is free again on return. Errors are silent: no picture.
template <class Receive>
void sendFrame(AVCodecContext* ctx, AVPacket* packet, std::vector<std::uint8_t>& buffer, const std::uint8_t* frame,
               std::int32_t length, std::int64_t pts, Receive receive) {
  // The callers have checked length against capacity(), so the frame and the padding after it both
  // fit in buffer.
  std::memcpy(buffer.data(), frame, static_cast<std::size_t>(length));
  std::memset(buffer.data() + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  packet->data = buffer.data();
  packet->size = length;
  // The decoder copies pts to the picture it makes from this packet, which is how a pipeline
  // ticket finds its way back.
  packet->pts = pts;
  // EAGAIN means the packet was not taken because pictures must be read first. Since receive reads
  // until none is left, the second send finds room.
  if (avcodec_send_packet(ctx, packet) == AVERROR(EAGAIN)) {
    receive();
    avcodec_send_packet(ctx, packet);
  }
  receive();
  // The packet does not own these bytes, so it keeps no pointer to them between calls.
  packet->data = nullptr;
  packet->size = 0;
  packet->pts = AV_NOPTS_VALUE;
}

// Memory a decoded picture holds.
std::size_t pictureBytes(const AVFrame& picture) {
  // Adds whole buffers rather than visible pixels, so alignment and edge space count too. Planes
  // may share one buffer, which leaves later entries null.
  std::size_t bytes = 0;
  for (const AVBufferRef* buffer : picture.buf) {
    if (buffer != nullptr) bytes += buffer->size;
  }
  return bytes;
}

}  // namespace

// One stream's decoder, its waiting picture and its output size. The pointers stay null until
// initFFMpeg fills them; packetBuffer is larger than the longest accepted frame by the padding,
// which capacity() takes off again.
struct FrameDecoder::Stream {
  Stream(StreamId which, std::size_t capacity) : id(which), packetBuffer(capacity + AV_INPUT_BUFFER_PADDING_SIZE, 0) {}
  ~Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::size_t capacity() const { return packetBuffer.size() - AV_INPUT_BUFFER_PADDING_SIZE; }

  StreamId id;
  std::unique_ptr<AVCodecContext, ContextFree> ctx;
  std::unique_ptr<AVCodecContext, ContextFree> pipeline;  // main stream only; none when it did not open
  std::unique_ptr<AVFrame, FrameFree> frame;              // the decoded picture waiting to be shown
  std::unique_ptr<AVFrame, FrameFree> received;           // what avcodec_receive_frame fills
  std::unique_ptr<AVPacket, PacketFree> packet;
  // Set only after avcodec_open2 succeeded, by which time frame, received and packet exist as
  // well; decode and flushFrames rely on that instead of checking each pointer.
  bool opened = false;
  // True while frame holds a picture nobody has shown or converted yet.
  bool pictureWaiting = false;

  // The packet bytes, followed by the zeroed padding the decoder may read past the end.
  std::vector<std::uint8_t> packetBuffer;

  RgbConverter converter;  // used when no converter thread is set
  // The size asked for; pictureWidth and pictureHeight below hold it only once setupScaler has
  // accepted it.
  int outputWidth = 0;
  int outputHeight = 0;
  int pictureWidth = 0;  // size the images are made at; 0 when the output size is not one
  int pictureHeight = 0;

  // Atomic because hand() may count on the converter thread while another thread reads the
  // counters.
  std::atomic<std::uint64_t> decodeCalls{0};
  std::atomic<std::uint64_t> shown{0};
};

FrameDecoder::FrameDecoder(platform::PageBridge& bridge)
    : bridge_(bridge),
      main_(std::make_unique<Stream>(StreamId::Main, MAIN_FRAME_BUFFER_SIZE)),
      sub_(std::make_unique<Stream>(StreamId::Sub, SUB_FRAME_BUFFER_SIZE)) {}

// The converter thread's callback uses main_ and bridge_, so it is joined while both still exist.
FrameDecoder::~FrameDecoder() { stopMainConverter(); }

// True once the context is allocated, even if opening it failed; decoding checks opened instead.
bool FrameDecoder::initialized() const { return main_->ctx != nullptr; }

void FrameDecoder::initFFMpeg() {
  // Damaged frames are part of normal playback (a group entered in the middle); the
  // decoder's complaints about them are not wanted in the log.
  av_log_set_level(AV_LOG_FATAL);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return;
  main_->ctx.reset(avcodec_alloc_context3(codec));
  sub_->ctx.reset(avcodec_alloc_context3(codec));
  if (!main_->ctx || !sub_->ctx) return;
  // Both streams get their frames and packet before either decoder is opened, so a failed
  // allocation leaves both closed.
  for (Stream* s : {main_.get(), sub_.get()}) {
    s->frame.reset(av_frame_alloc());
    s->received.reset(av_frame_alloc());
    s->packet.reset(av_packet_alloc());
    if (!s->frame || !s->received || !s->packet) return;
  }
  for (Stream* s : {main_.get(), sub_.get()}) {
    // Thread count and flags are read by avcodec_open2, so they have to be set before it.
    s->ctx->thread_count = 1;
    s->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(s->ctx.get(), codec, nullptr) < 0) return;
    s->opened = true;
  }
  // Frame threads give each picture some frames late, which only forward play can use.
  main_->pipeline.reset(avcodec_alloc_context3(codec));
  if (main_->pipeline) {
    main_->pipeline->thread_count = PIPELINE_THREADS;
    main_->pipeline->thread_type = FF_THREAD_FRAME;
    // Without a pipeline decodesPipelined() is false, and the main decoder works on unaffected.
    if (avcodec_open2(main_->pipeline.get(), codec, nullptr) < 0) main_->pipeline.reset();
  }
  main_->ctx->width = 1280;
  main_->ctx->height = 720;
  sub_->ctx->width = 640;
  sub_->ctx->height = 480;
  main_->ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  sub_->ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  // Width goes before height because the height setter builds the picture size from both. In the
  // other order 720 would be paired with width 0, and 1280 would wait for another height call.
  setMainOutputWidth(main_->ctx->width);
  setMainOutputHeight(main_->ctx->height);
  setSubOutputWidth(sub_->ctx->width);
  setSubOutputHeight(sub_->ctx->height);
}

void FrameDecoder::setContextSize(Stream& s, int width, int height) {
  // The sub stream has no pipeline, and before initFFMpeg there are no contexts at all, hence the
  // null check.
  for (AVCodecContext* ctx : {s.ctx.get(), s.pipeline.get()}) {
    if (ctx != nullptr) {
      ctx->width = width;
      ctx->height = height;
    }
  }
  s.outputWidth = width;
  setOutputHeight(s, height);
}

// A width set alone takes effect at the next height. Setting the size the picture
// already has keeps the picture and scaler.
void FrameDecoder::setOutputHeight(Stream& s, int height) {
  // At 1280x720, setting width 1920 and then height 720 still rebuilds, because the width is
  // compared too. After a refused size pictureWidth is 0, so the next height is tried even if it
  // is the same.
  const bool same = s.pictureWidth > 0 && height == s.pictureHeight && s.outputWidth == s.pictureWidth;
  s.outputHeight = height;
  if (!same) setupScaler(s);
}

void FrameDecoder::setMainAvCodecContextWidth(int width, int andHeight) { setContextSize(*main_, width, andHeight); }
void FrameDecoder::setSubAvCodecContextWidth(int width, int andHeight) { setContextSize(*sub_, width, andHeight); }
void FrameDecoder::setMainOutputWidth(int width) { main_->outputWidth = width; }
void FrameDecoder::setSubOutputWidth(int width) { sub_->outputWidth = width; }
void FrameDecoder::setMainOutputHeight(int height) { setOutputHeight(*main_, height); }
void FrameDecoder::setSubOutputHeight(int height) { setOutputHeight(*sub_, height); }

int FrameDecoder::mainOutputWidth() const { return main_->outputWidth; }
int FrameDecoder::mainOutputHeight() const { return main_->outputHeight; }
int FrameDecoder::subOutputWidth() const { return sub_->outputWidth; }
int FrameDecoder::subOutputHeight() const { return sub_->outputHeight; }

// Unlike the height setters, these two rebuild even when the size is unchanged.
void FrameDecoder::setupMainContextScaler() { setupScaler(*main_); }
void FrameDecoder::setupSubContextScaler() { setupScaler(*sub_); }

void FrameDecoder::setupScaler(Stream& s) {
  // The picture size is cleared first, so a size that lineSize refuses leaves it at 0. Decoding
  // then goes on, but pictures are dropped instead of converted.
  s.converter.reset();
  s.pictureWidth = 0;
  s.pictureHeight = 0;
  if (!RgbConverter::lineSize(s.outputWidth, s.outputHeight)) return;
  s.pictureWidth = s.outputWidth;
  s.pictureHeight = s.outputHeight;
}

void FrameDecoder::makeH264MainFrames(const std::uint8_t* frame, std::int32_t withLength, bool andShow) {
  decode(*main_, frame, withLength, andShow);
}
void FrameDecoder::makeH264SubFrames(const std::uint8_t* frame, std::int32_t withLength, bool andShow) {
  decode(*sub_, frame, withLength, andShow);
}

std::optional<KeptPicture> FrameDecoder::makeH264FramesKeeping(StreamId id, const std::uint8_t* frame,
                                                               std::int32_t withLength, bool andShow) {
  std::optional<KeptPicture> kept;
  decode(stream(id), frame, withLength, andShow, &kept);
  return kept;
}

// Leaves the stream's waiting picture and decoder alone, so a kept picture can be shown between
// two decodes without disturbing either.
void FrameDecoder::showKeptPicture(StreamId id, const KeptPicture& picture) {
  if (!picture.yuv) return;
  Stream& s = stream(id);
  if (ConverterThread* thread = converterThread(s)) {
    if (s.pictureWidth > 0) thread->convert(picture.yuv, s.pictureWidth, s.pictureHeight);
    return;
  }
  if (std::optional<platform::Image> image = convert(s, *picture.yuv->frame)) hand(s, std::move(*image));
}

void FrameDecoder::decode(Stream& s, const std::uint8_t* frame, std::int32_t length, bool show,
                          std::optional<KeptPicture>* keep) {
  // A longer frame would overrun packetBuffer. Refused frames are not counted as decode calls.
  if (!s.opened || length <= 0 || static_cast<std::size_t>(length) > s.capacity()) return;
  ++s.decodeCalls;
  // Whatever picture came out before a frame that gives none is still shown.
  sendFrame(s.ctx.get(), s.packet.get(), s.packetBuffer, frame, length, AV_NOPTS_VALUE, [&s] {
    // If several pictures come out, each replaces the one before and only the last waits. The
    // unref is needed because av_frame_move_ref overwrites its target without releasing what it
    // held.
    while (avcodec_receive_frame(s.ctx.get(), s.received.get()) == 0) {
      av_frame_unref(s.frame.get());
      av_frame_move_ref(s.frame.get(), s.received.get());
      s.pictureWaiting = true;
    }
  });

  // What showing would use: the waiting picture, even one left by an earlier frame.
  if (keep != nullptr && s.pictureWaiting && s.frame->width > 0) {
    // The clone refers to the same buffers, so no pixels are copied. It is taken before showing,
    // which empties s.frame.
    if (AVFrame* copy = av_frame_clone(s.frame.get())) {
      KeptPicture kept;
      kept.bytes = pictureBytes(*copy);
      kept.yuv = std::make_shared<const DecodedPicture>(copy);
      // One counter serves both streams and the pipeline, so a serial is not given twice by this
      // decoder; it starts at 1, leaving 0 for a picture without one.
      kept.serial = nextSerial_++;
      *keep = std::move(kept);
    }
  }
  if (show) showWaiting(s);
}

// Also the gate of the three pipeline calls below, which do nothing while it is false.
bool FrameDecoder::decodesPipelined() const { return pipelineOn_ && main_->opened && main_->pipeline != nullptr; }

void FrameDecoder::decodeMainPipelined(const std::uint8_t* frame, std::int32_t length, std::uint64_t ticket,
                                       std::vector<PipelinedPicture>& out) {
  Stream& s = *main_;
  if (!decodesPipelined() || length <= 0 || static_cast<std::size_t>(length) > s.capacity()) return;
  ++s.decodeCalls;
  // The ticket travels as the packet's pts. With three frame threads, the picture for ticket 7
  // comes out at about the time ticket 9 goes in.
  sendFrame(s.pipeline.get(), s.packet.get(), s.packetBuffer, frame, length, static_cast<std::int64_t>(ticket),
            [&] { receivePipelined(out); });
}

void FrameDecoder::receivePipelined(std::vector<PipelinedPicture>& out) {
  Stream& s = *main_;
  while (avcodec_receive_frame(s.pipeline.get(), s.received.get()) == 0) {
    std::unique_ptr<AVFrame, FrameFree> moved(av_frame_alloc());
    if (!moved) {
      // Without memory for a frame this picture is lost, but the loop goes on so that the decoder
      // is still emptied.
      av_frame_unref(s.received.get());
      continue;
    }
    av_frame_move_ref(moved.get(), s.received.get());
    PipelinedPicture picture;
    picture.ticket = moved->pts == AV_NOPTS_VALUE ? 0 : static_cast<std::uint64_t>(moved->pts);
    picture.picture.bytes = pictureBytes(*moved);
    picture.picture.serial = nextSerial_++;
    // Comes last because release() empties moved, which the lines above still read.
    picture.picture.yuv = std::make_shared<const DecodedPicture>(moved.release());
    out.push_back(std::move(picture));
  }
}

void FrameDecoder::drainMainPipeline(std::vector<PipelinedPicture>& out) {
  if (!decodesPipelined()) return;
  // A null packet starts draining, which makes the decoder give out what it holds. It then refuses
  // new packets until the flush below.
  if (avcodec_send_packet(main_->pipeline.get(), nullptr) == 0) receivePipelined(out);
  avcodec_flush_buffers(main_->pipeline.get());
}

void FrameDecoder::flushMainPipeline() {
  if (decodesPipelined()) avcodec_flush_buffers(main_->pipeline.get());
}

void FrameDecoder::hand(Stream& s, platform::Image picture) {
  ++s.shown;
  if (s.id == StreamId::Main) {
    bridge_.setMainImage(std::move(picture));
  } else {
    bridge_.setSubImage(std::move(picture));
  }
}

void FrameDecoder::flushFrames(StreamId stream, bool show) {
  Stream& s = stream == StreamId::Main ? *main_ : *sub_;
  if (!s.opened) return;
  // Frames decoded out of order (reverse play) can make the decoder hold a picture back;
  // draining hands it out.
  if (avcodec_send_packet(s.ctx.get(), nullptr) == 0) {
    while (avcodec_receive_frame(s.ctx.get(), s.received.get()) == 0) {
      av_frame_unref(s.frame.get());
      av_frame_move_ref(s.frame.get(), s.received.get());
      s.pictureWaiting = true;
    }
  }
  if (show) showWaiting(s);
  // With show false the drained picture must not turn up after the jump, so it is given up here.
  // The flush then ends draining and forgets the reference pictures.
  s.pictureWaiting = false;
  avcodec_flush_buffers(s.ctx.get());
}

std::optional<platform::Image> FrameDecoder::mainImage() { return image(*main_); }
std::optional<platform::Image> FrameDecoder::subImage() { return image(*sub_); }

std::optional<platform::Image> FrameDecoder::image(Stream& s) {
  if (!s.pictureWaiting) return std::nullopt;
  // Cleared before converting, so a picture that cannot be converted is dropped rather than tried
  // again.
  s.pictureWaiting = false;
  std::optional<platform::Image> picture = convert(s, *s.frame);
  av_frame_unref(s.frame.get());
  return picture;
}

void FrameDecoder::showWaiting(Stream& s) {
  ConverterThread* thread = converterThread(s);
  if (thread == nullptr) {
    if (std::optional<platform::Image> picture = image(s)) hand(s, std::move(*picture));
    return;
  }
  if (!s.pictureWaiting) return;
  s.pictureWaiting = false;
  if (s.pictureWidth > 0 && s.frame->width > 0) {
    // The converter gets the decoder's buffers by reference; nothing is copied.
    std::unique_ptr<AVFrame, FrameFree> moved(av_frame_alloc());
    if (moved) {
      av_frame_move_ref(moved.get(), s.frame.get());
      auto picture = std::make_shared<const DecodedPicture>(moved.get());
      // Ownership passes only once DecodedPicture exists; if make_shared throws, moved still frees
      // the frame.
      moved.release();
      thread->convert(std::move(picture), s.pictureWidth, s.pictureHeight);
    }
  }
  // After a move the frame is already blank and this does nothing; otherwise it releases the
  // picture that could not be shown.
  av_frame_unref(s.frame.get());
}

std::optional<platform::Image> FrameDecoder::convert(Stream& s, const AVFrame& frame) {
  if (s.pictureWidth <= 0) return std::nullopt;
  return s.converter.convert(frame, s.pictureWidth, s.pictureHeight);
}

// Null means convert on the caller's thread: always so for the sub stream, and for the main stream
// while no converter runs.
ConverterThread* FrameDecoder::converterThread(const Stream& s) const {
  return s.id == StreamId::Main ? mainThread_.get() : nullptr;
}

void FrameDecoder::startMainConverter() {
  if (mainThread_) return;
  // The callback runs on the converter thread and holds this, so the thread must not outlive the
  // decoder.
  mainThread_ = std::make_unique<ConverterThread>([this](platform::Image image) { hand(*main_, std::move(image)); });
}

void FrameDecoder::stopMainConverter() { mainThread_.reset(); }

// Without a converter thread showing has already handed the image on before it returns, so there
// is nothing to wait for.
void FrameDecoder::catchUp() {
  if (mainThread_) mainThread_->drain();
}

platform::Image FrameDecoder::imageFromAVPicture(const RgbPicture& picture, int width, int height) {
  platform::Image image;
  image.width = width;
  image.height = height;
  image.bytesPerRow = picture.linesize[0];
  // Line size may exceed width * 3. At width 100, a line size of 320 and height 10, 3200 bytes are
  // copied, padding included, and bytesPerRow tells readers where each row starts.
  const std::size_t size = static_cast<std::size_t>(picture.linesize[0]) * static_cast<std::size_t>(height);
  image.rgb.assign(picture.data[0], picture.data[0] + size);
  return image;
}

// The two values are loaded one after the other, so they need not belong to the same moment.
FrameDecoder::Counters FrameDecoder::mainCounters() const {
  return Counters{main_->decodeCalls.load(), main_->shown.load()};
}
FrameDecoder::Counters FrameDecoder::subCounters() const {
  return Counters{sub_->decodeCalls.load(), sub_->shown.load()};
}

}  // namespace q58::player
