#pragma once
// Generated raw recordings for tests, and their pictures decoded independently of the
// player with libavcodec, to compare what the code under test shows or writes.
#include <functional>
#include <string>
#include <vector>

#include "SdRecording.h"
#include "platform/Image.h"

struct AVFrame;

namespace q58::testsupport {

// A short recording of small pictures (176x144 front, 160x120 rear), quick to make; the
// rest as the fixtures' defaults.
fixtures::SdRecordingOptions smallOptions(int frames, int gop = 30, int fps = 30);

// One recording per set of options, made once per test program: encoding the pictures is
// the slow part of a test. Thread: any.
const fixtures::SdRecording& cachedRecording(const fixtures::SdRecordingOptions& options);

// Writes the recording's pages as a card unit's chunk file: pages from the first byte,
// filled up to one data unit.
void writeChunkFile(const std::string& path, const fixtures::SdRecording& recording);

// Decodes access units in the camera's form, in order, on one thread; picture() sees every
// decoded picture, the last ones after the decoder is drained.
void decodeH264(const std::vector<fixtures::EncodedFrame>& frames, const std::function<void(const AVFrame&)>& picture);

// A decoded picture as packed RGB, rows of width * 3 bytes.
platform::Image rgbOf(const AVFrame& frame);

// The frame number painted into a picture by the fixtures; -1 when none reads back.
int frameNumberOf(const platform::Image& image);

}  // namespace q58::testsupport
