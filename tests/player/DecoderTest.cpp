// The two decoders: sizes, scalers, decoding with and without showing, images.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "PlayerTestSupport.h"
#include "player/FrameDecoder.h"
#include "player/PictureConverter.h"

namespace q58::player::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

class DecoderTest : public testing::Test {
 protected:
  void SetUp() override { decoder.initFFMpeg(); }

  // Hands a frame over in a buffer of exactly its size.
  void decodeMain(const fixtures::EncodedFrame& frame, bool show) {
    // The copy has no spare bytes behind the frame, so a read past its end leaves the allocation
    // and a memory checker can see it. FFmpeg expects padding after its input, which the decoder
    // therefore has to supply itself.
    const Bytes exact = frame.bytes;
    decoder.makeH264MainFrames(exact.data(), static_cast<std::int32_t>(exact.size()), show);
  }
  void decodeSub(const fixtures::EncodedFrame& frame, bool show) {
    const Bytes exact = frame.bytes;
    decoder.makeH264SubFrames(exact.data(), static_cast<std::int32_t>(exact.size()), show);
  }

  // Declared before the decoder, which is built with it; members are destroyed in reverse order,
  // so the bridge outlives the decoder.
  RecordingBridge bridge;
  FrameDecoder decoder{bridge};
};

// These sizes hold after initFFMpeg alone, before a frame has arrived or a size was set.
TEST_F(DecoderTest, StartsAtTheCameraSizes) {
  EXPECT_TRUE(decoder.initialized());
  EXPECT_EQ(decoder.mainOutputWidth(), 1280);
  EXPECT_EQ(decoder.mainOutputHeight(), 720);
  EXPECT_EQ(decoder.subOutputWidth(), 640);
  EXPECT_EQ(decoder.subOutputHeight(), 480);
}

TEST_F(DecoderTest, PicturesOfBothStreamsMatchAnIndependentDecode) {
  const fixtures::SdRecording& recording = smallRecording(12, 4);
  const auto mainReference = referenceDecode(recording.main.frames);
  const auto subReference = referenceDecode(recording.sub.frames);
  ASSERT_EQ(mainReference.size(), 12u);
  decoder.setMainAvCodecContextWidth(176, 144);
  decoder.setSubAvCodecContextWidth(160, 120);
  // The streams are fed in turn, frame by frame, so any state shared between the two decoders
  // would show up as wrong pictures.
  for (std::size_t i = 0; i < 12; ++i) {
    decodeMain(recording.main.frames[i], true);
    decodeSub(recording.sub.frames[i], true);
  }
  const auto mainImages = bridge.mainImages();
  const auto subImages = bridge.subImages();
  ASSERT_EQ(mainImages.size(), 12u);
  ASSERT_EQ(subImages.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const platform::Image& m = mainImages[i];
    EXPECT_EQ(m.width, 176);
    EXPECT_EQ(m.height, 144);
    // A row holds 176 * 3 = 528 bytes of pixels and may be padded beyond that, so code that walks
    // the rows must step by bytesPerRow and not by the width.
    EXPECT_GE(m.bytesPerRow, 176 * 3);
    EXPECT_EQ(m.rgb.size(), static_cast<std::size_t>(m.bytesPerRow) * 144);
    // A mean difference is allowed and not exact equality, because the reference is converted on a
    // path of its own.
    EXPECT_LT(pictureDifference(m, mainReference[i]), 1.0);
    // The number painted into each picture proves the order, which neighbouring pictures that look
    // alike might not.
    EXPECT_EQ(frameNumberOf(m), static_cast<int>(i));

    const platform::Image& s = subImages[i];
    EXPECT_EQ(s.width, 160);
    EXPECT_EQ(s.height, 120);
    EXPECT_LT(pictureDifference(s, subReference[i]), 1.0);
    EXPECT_EQ(frameNumberOf(s), static_cast<int>(i));
  }
  EXPECT_EQ(decoder.mainCounters().decodeCalls, 12u);
  EXPECT_EQ(decoder.mainCounters().shown, 12u);
}

// H.264 frames are coded as changes to earlier ones. Frame 2 matches the reference only if frames
// 0 and 1 really went through the decoder, so hiding a frame must not mean skipping it.
TEST_F(DecoderTest, FramesDecodedUnseenChangeNoPictureButTheNextShownOneBuildsOnThem) {
  const fixtures::SdRecording& recording = smallRecording(12, 4);
  const auto reference = referenceDecode(recording.main.frames);
  decoder.setMainAvCodecContextWidth(176, 144);
  decodeMain(recording.main.frames[0], false);
  decodeMain(recording.main.frames[1], false);
  EXPECT_TRUE(bridge.mainImages().empty());
  // Hidden frames must not cause any other call to the page either.
  EXPECT_TRUE(bridge.events().empty());
  decodeMain(recording.main.frames[2], true);
  ASSERT_EQ(bridge.mainImages().size(), 1u);
  EXPECT_LT(pictureDifference(bridge.mainImages()[0], reference[2]), 1.0);
  EXPECT_EQ(decoder.mainCounters().decodeCalls, 3u);
  EXPECT_EQ(decoder.mainCounters().shown, 1u);
}

// mainImage gives the waiting picture and uses it up: none before the first frame, one after a
// hidden decode, then none again. The sub stream has its own waiting picture, so it stays empty
// throughout.
TEST_F(DecoderTest, AWaitingPictureIsConvertedOnlyOnce) {
  const fixtures::SdRecording& recording = smallRecording(12, 4);
  decoder.setMainAvCodecContextWidth(176, 144);
  EXPECT_FALSE(decoder.mainImage());
  decodeMain(recording.main.frames[0], false);
  EXPECT_TRUE(decoder.mainImage());
  EXPECT_FALSE(decoder.mainImage());
  EXPECT_FALSE(decoder.subImage());
}

TEST_F(DecoderTest, TheResolutionSetsThePictureAndImageSize) {
  fixtures::H264EncoderOptions options;
  options.width = 640;
  options.height = 480;
  const auto frames = fixtures::encodeH264(options, 2, [](int i, fixtures::YuvPicture& p) {
    // Numbers start at 40, so the second picture must read as 41; a leftover from another test's
    // recording would carry a different number.
    fixtures::paintTestPicture(p, 40 + i, 0);
  });
  decoder.setMainAvCodecContextWidth(640, 480);
  EXPECT_EQ(decoder.mainOutputWidth(), 640);
  EXPECT_EQ(decoder.mainOutputHeight(), 480);
  decodeMain(frames[0], true);
  decodeMain(frames[1], true);
  const auto images = bridge.mainImages();
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[1].width, 640);
  EXPECT_EQ(images[1].height, 480);
  EXPECT_EQ(images[1].rgb.size(), static_cast<std::size_t>(images[1].bytesPerRow) * 480);
  EXPECT_EQ(frameNumberOf(images[1]), 41);
}

// The output size follows what was set last, not the stream. The scaler has to take its source
// size from the decoded frame, or 320x240 would read beyond the 176x144 planes.
TEST_F(DecoderTest, APageSizeThatDisagreesWithTheStreamScalesInsteadOfOverrunning) {
  // The stream is 176x144; the pages claim 320x240, then 160x120.
  const fixtures::SdRecording& recording = smallRecording(12, 4);
  decoder.setMainAvCodecContextWidth(320, 240);
  decodeMain(recording.main.frames[0], true);
  decoder.setMainAvCodecContextWidth(160, 120);
  decodeMain(recording.main.frames[1], true);
  const auto images = bridge.mainImages();
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].width, 320);
  EXPECT_EQ(images[0].height, 240);
  EXPECT_EQ(images[1].width, 160);
  EXPECT_EQ(images[1].height, 120);
}

TEST_F(DecoderTest, ImagesOwnTheirBytes) {
  const fixtures::SdRecording& recording = smallRecording(12, 4);
  decoder.setMainAvCodecContextWidth(176, 144);
  decodeMain(recording.main.frames[0], true);
  // A copy taken before the decoder goes on, to compare with the image the bridge still holds at
  // the end.
  const platform::Image first = bridge.mainImages().at(0);
  decodeMain(recording.main.frames[1], true);
  decoder.setMainAvCodecContextWidth(352, 288);  // rebuilds the RGB picture and scaler
  decodeMain(recording.main.frames[2], true);
  EXPECT_EQ(bridge.mainImages().at(0).rgb, first.rgb);
  EXPECT_EQ(frameNumberOf(bridge.mainImages().at(0)), 0);

  // Two rows of 4 pixels at 3 bytes each, without padding: 24 bytes in all.
  std::vector<std::uint8_t> plane(12 * 2, 7);
  RgbPicture picture;
  picture.data[0] = plane.data();
  picture.linesize[0] = 12;
  const platform::Image image = FrameDecoder::imageFromAVPicture(picture, 4, 2);
  // Overwriting the source after the conversion shows whether the image copied the bytes or only
  // points at them.
  plane.assign(plane.size(), 9);
  EXPECT_EQ(image.bytesPerRow, 12);
  EXPECT_EQ(image.rgb, std::vector<std::uint8_t>(24, 7));
}

TEST_F(DecoderTest, DamagedAndOverlongFramesShowNothing) {
  Bytes garbage{0x00, 0x00, 0x00, 0x01, 0x41, 0x9a, 0x12, 0x34, 0x56, 0x78};
  decoder.makeH264MainFrames(garbage.data(), static_cast<std::int32_t>(garbage.size()), true);
  EXPECT_TRUE(bridge.mainImages().empty());

  // One byte more than the frame buffer holds. It must be turned away before the decoder, which is
  // why decodeCalls stays at the 1 counted for the damaged frame.
  Bytes overlong(MAIN_FRAME_BUFFER_SIZE + 1, 0x55);
  decoder.makeH264MainFrames(overlong.data(), static_cast<std::int32_t>(overlong.size()), true);
  EXPECT_TRUE(bridge.mainImages().empty());
  EXPECT_EQ(decoder.mainCounters().decodeCalls, 1u);
}

// The RGB bytes of a picture converted the way the decoder always has: into a buffer from
// av_image_alloc (rows aligned to 32 bytes), then copied out.
platform::Image allocatedConversion(const AVFrame& frame, int width, int height) {
  std::uint8_t* data[4] = {};
  int lines[4] = {};
  EXPECT_GE(av_image_alloc(data, lines, width, height, AV_PIX_FMT_RGB24, 32), 0);
  // The scaling method has to match the decoder's, because the results are compared pixel for
  // pixel and another method would round differently.
  SwsContext* sws = sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), width, height,
                                   AV_PIX_FMT_RGB24, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  sws_scale(sws, frame.data, frame.linesize, 0, frame.height, data, lines);
  sws_freeContext(sws);
  platform::Image image;
  image.width = width;
  image.height = height;
  image.bytesPerRow = lines[0];
  image.rgb.assign(data[0], data[0] + static_cast<std::size_t>(lines[0]) * static_cast<std::size_t>(height));
  // av_image_alloc makes one block that starts at data[0], so freeing this pointer releases the
  // whole picture; av_freep takes its address in order to clear it.
  av_freep(static_cast<void*>(&data[0]));
  return image;
}

// The pixels of two images (their rows' padding aside) and their line sizes are the same.
::testing::AssertionResult samePixels(const platform::Image& a, const platform::Image& b) {
  // Checked first, so that the row loop below stays inside both buffers.
  if (a.width != b.width || a.height != b.height || a.bytesPerRow != b.bytesPerRow) {
    return ::testing::AssertionFailure() << a.width << "x" << a.height << "/" << a.bytesPerRow << " against "
                                         << b.width << "x" << b.height << "/" << b.bytesPerRow;
  }
  for (int y = 0; y < a.height; ++y) {
    const auto row = static_cast<std::ptrdiff_t>(y) * a.bytesPerRow;
    // Only width * 3 bytes of a row are compared, since the padding behind them carries no
    // picture.
    if (!std::equal(a.rgb.begin() + row, a.rgb.begin() + row + a.width * 3, b.rgb.begin() + row)) {
      return ::testing::AssertionFailure() << "row " << y << " differs";
    }
  }
  return ::testing::AssertionSuccess();
}

// Fresh pictures, pictures given out by a flush and kept pictures shown again, converted
// on the caller's thread or by the converter thread: the same pictures, in the same
// order, pixel for pixel as the conversion through an av_image_alloc buffer gives them.
TEST(DecoderConversion, TheConverterThreadHandsOnThePicturesOfTheDecoderThreadUnchanged) {
  const fixtures::SdRecording& recording = smallRecording(12, 4);
  // The frame numbers in the order they must be shown: 0 to 7, then 5, 2, 7, then 8, twelve in
  // all. The shown count and the comparison with the reference both go by this list.
  std::vector<int> order;
  for (int i = 0; i < 8; ++i) order.push_back(i);
  for (const int i : {5, 2, 7}) order.push_back(i);  // kept ones shown again
  order.push_back(8);                                // shown by the flush
  struct Size {
    int width, height;
  } sizes[] = {{176, 144}, {320, 240}, {150, 100}, {2, 2}};
  // The first size needs no scaling, and the others stretch or shrink. At 150 pixels a row is 450
  // bytes, no multiple of 32, so padding comes into play; 2x2 is the smallest tried.
  for (const Size size : sizes) {
    SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
    std::vector<platform::Image> reference;
    // All frames are converted once for each size, and the list is indexed by frame number, not by
    // the order of showing.
    testsupport::decodeH264(recording.main.frames, [&](const AVFrame& frame) {
      reference.push_back(allocatedConversion(frame, size.width, size.height));
    });
    std::vector<platform::Image> results[2];
    for (const bool threaded : {false, true}) {
      RecordingBridge bridge;
      FrameDecoder decoder(bridge);
      decoder.initFFMpeg();
      if (threaded) decoder.startMainConverter();
      decoder.setMainAvCodecContextWidth(size.width, size.height);
      std::vector<KeptPicture> kept;
      for (int i = 0; i < 8; ++i) {
        const auto& bytes = recording.main.frames[static_cast<std::size_t>(i)].bytes;
        // value() throws if a frame gives no picture at once, so the test relies on a stream that
        // yields one picture per frame.
        kept.push_back(decoder
                           .makeH264FramesKeeping(StreamId::Main, bytes.data(), static_cast<std::int32_t>(bytes.size()),
                                                  true)
                           .value());
      }
      // Shown again without decoding, out of order and after later frames, so a kept picture must
      // not be overwritten while decoding goes on.
      for (const int i : {5, 2, 7}) decoder.showKeptPicture(StreamId::Main, kept[static_cast<std::size_t>(i)]);
      const auto& last = recording.main.frames[8].bytes;
      // Decoded but not shown, so the picture is still waiting when the flush gives it out as the
      // last entry of the order.
      decoder.makeH264MainFrames(last.data(), static_cast<std::int32_t>(last.size()), false);
      decoder.flushFrames(StreamId::Main, true);
      // With the converter thread, pictures may still be queued here. Reading the counters or
      // images before catching up could miss the last ones.
      decoder.catchUp();
      EXPECT_EQ(decoder.mainCounters().shown, order.size());
      // Copied out now, as both the bridge and the decoder end with this pass of the loop.
      results[threaded ? 1 : 0] = bridge.mainImages();
      if (threaded) decoder.stopMainConverter();
    }
    for (const std::vector<platform::Image>& images : results) {
      ASSERT_EQ(images.size(), order.size());
      for (std::size_t n = 0; n < order.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(samePixels(images[n], reference.at(static_cast<std::size_t>(order[n]))));
        // The painted number is read only at the recorded size; a picture shrunk to 2x2 could not
        // hold it.
        if (size.width == 176) {
          EXPECT_EQ(frameNumberOf(images[n]), order[n]);
        }
      }
    }
  }
}

// A caller finds room for at most QUEUE_LENGTH pictures not yet handed on: a picture
// queued when the queue is full waits until an earlier one has been handed on.
TEST(DecoderConversion, TheConverterQueueHoldsAtMostItsLengthAndKeepsTheOrder) {
  const fixtures::SdRecording& recording = smallRecording(12, 4);
  std::vector<std::shared_ptr<const DecodedPicture>> pictures;
  testsupport::decodeH264(recording.main.frames, [&](const AVFrame& frame) {
    // The clone holds its own reference to the frame's buffers, so the picture stays valid after
    // the callback returns and the decoder moves on.
    pictures.push_back(std::make_shared<const DecodedPicture>(av_frame_clone(&frame)));
  });
  ASSERT_EQ(pictures.size(), 12u);
  // Atomic because this thread reads it while the converter thread is still counting.
  std::atomic<std::size_t> handed{0};
  std::vector<int> numbers;  // written by the converter thread, read after drain()
  std::vector<std::size_t> handedWhenQueued;
  {
    // Runs on the converter thread, once per picture. The number is stored before the count goes
    // up, so a picture that counts as handed on has already been recorded.
    ConverterThread converter([&](platform::Image image) {
      // Slower than queueing, so that a queue without a bound would run ahead.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      numbers.push_back(frameNumberOf(image));
      ++handed;
    });
    for (const auto& picture : pictures) {
      converter.convert(picture, 176, 144);
      // Read as soon as convert returns, which is the moment the new picture has found room.
      handedWhenQueued.push_back(handed.load());
    }
    converter.drain();
    EXPECT_EQ(handed.load(), pictures.size());
    // A second round with no drain, so that the converter is destroyed while pictures may be
    // waiting. All 24 must still arrive, and in order.
    for (const auto& picture : pictures) converter.convert(picture, 176, 144);
  }  // the end hands on what is queued
  EXPECT_EQ(handed.load(), 2 * pictures.size());
  for (std::size_t n = 0; n < pictures.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(numbers.at(n), static_cast<int>(n));
    EXPECT_EQ(numbers.at(n + pictures.size()), static_cast<int>(n));
    // Picture n (from 0) finds room once no more than QUEUE_LENGTH - 1 earlier ones wait.
    EXPECT_GE(handedWhenQueued[n] + ConverterThread::QUEUE_LENGTH, n + 1);
  }
}

// Without initFFMpeg a frame is ignored: the call must neither crash nor leave a waiting picture
// behind. A caller that forgets the set-up sees no pictures and can tell from initialized().
TEST(FrameDecoderWithoutSetUp, DecodesNothing) {
  RecordingBridge bridge;
  FrameDecoder decoder(bridge);
  EXPECT_FALSE(decoder.initialized());
  const fixtures::SdRecording& recording = smallRecording(12, 4);
  decoder.makeH264MainFrames(recording.main.frames[0].bytes.data(),
                             static_cast<std::int32_t>(recording.main.frames[0].bytes.size()), true);
  EXPECT_TRUE(bridge.mainImages().empty());
  EXPECT_FALSE(decoder.mainImage());
}

}  // namespace
}  // namespace q58::player::test
