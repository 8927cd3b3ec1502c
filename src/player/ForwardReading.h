#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "player/ForwardPriming.h"
#include "player/FrameAssembler.h"
#include "player/PageFile.h"
#include "player/PlaybackContext.h"

namespace q58::player {

// Forward play: reads the file in order, hands each stream's frames to its decoder (the
// main stream to the sink's pipeline when it has one), paces the pictures, keeps the main
// groups it shows in the cache for reverse play and steps back, and publishes the frame
// numbers. A forward skip decodes a second's worth of frames unseen.
// Thread: the playback thread.
class ForwardReading {
 public:
  ForwardReading(PlaybackContext& context, ForwardPriming& priming) : c_(context), priming_(priming) {}

  // Reads from the file's offset (a recording file from its lead-in's end at the
  // earliest), or from the frames after the pictures shown when a pause or a step left
  // them, with fresh frame assemblers, until the direction leaves forward play, playback
  // stops, a seek is asked for, or the file ends (an edge).
  void play(PageFile& file);

  // Forgets the frames handed to the pipeline and not shown yet (a seek jumps away).
  void forgetPipeline() { pipelineFrames_.clear(); }

 private:
  // A main frame forward play handed to the pipeline, waiting for its picture.
  struct PipelinedFrame {
    std::uint64_t ticket = 0;
    FramePosition at;
    bool isKey = false;
    std::optional<FramePosition> after;  // what the pipeline had decoded before it
    bool noDrops = false;                // no frame was dropped between them
    bool show = false;
    std::optional<std::int64_t> number;  // the frame number to publish, once known
  };
  // A sub frame forward play read after a main frame still in the pipeline.
  struct HeldSubFrame {
    std::uint64_t afterTicket = 0;
    std::vector<std::uint8_t> bytes;
    FramePosition at;
    bool isKey = false;
    std::uint64_t dropped = 0;
    bool show = false;
  };

  template <class Assembler>
  void noteForwardDecode(StreamId stream, const Assembler& assembler, bool shown);
  void noteForwardDecode(StreamId stream, const FramePosition& at, bool isKey, std::uint64_t dropped, bool shown);
  void holdSubFrame(const FrameAssembler& assembler, const std::uint8_t* frame, std::int32_t length, bool show);
  void releaseSubFrames(std::optional<std::uint64_t> ticket);
  void decodeMainForward(const FrameAssembler& assembler, const std::uint8_t* frame, std::int32_t length, bool show);
  bool decodeMainPipelined(const FrameAssembler& assembler, const std::uint8_t* frame, std::int32_t length, bool show,
                           std::optional<std::int64_t> number);
  bool showPipelined();
  bool showPipelinedFrame(const PipelinedFrame& frame, std::optional<KeptPicture> picture);
  bool finishPipeline();
  void keepForward(const FramePosition& at, bool isKey, bool continues, std::optional<KeptPicture> picture);
  // Forward play passes over a stream's frames up to passUpTo (after a pause or a step).
  bool passedOver(StreamId stream, const FrameAssembler& frames);

  PlaybackContext& c_;
  ForwardPriming& priming_;
  PerStream<std::uint64_t> dropsSeen_;  // frames the assemblers dropped
  // The main groups forward play keeps: the one it shows and the one before it.
  std::optional<FramePosition> forwardGroup_;
  std::optional<FramePosition> forwardGroupBefore_;
  std::deque<PipelinedFrame> pipelineFrames_;  // handed in, picture not shown yet
  std::uint64_t nextTicket_ = 1;               // 0 is for frames decoded only for their references
  std::deque<HeldSubFrame> heldSub_;
  std::vector<std::vector<std::uint8_t>> spareSubBytes_;  // buffers of released frames, for reuse
};

}  // namespace q58::player
