/*
 * Keeps decoded frames in groups, each named by its stream and key frame position, within a byte
 * limit. The list runs from most to least recently used: find and append move a group to the
 * front, and append evicts from the back.
 */
#include "player/GroupCache.h"

#include <algorithm>

namespace q58::player {

std::list<GroupCache::Group>::iterator GroupCache::locate(StreamId stream, const FramePosition& keyFrame) {
  return std::find_if(groups_.begin(), groups_.end(),
                      [&](const Group& g) { return g.stream == stream && g.keyFrame == keyFrame; });
}

void GroupCache::touch(std::list<Group>::iterator group) { groups_.splice(groups_.begin(), groups_, group); }

const GroupCache::Frame* GroupCache::find(StreamId stream, const FramePosition& position) {
  for (auto g = groups_.begin(); g != groups_.end(); ++g) {
    if (g->stream != stream || g->frames.empty() || position < g->frames.front().position ||
        g->frames.back().position < position) {
      continue;
    }
    // The binary search needs each group's frames appended in rising position order.
    const auto f = std::lower_bound(g->frames.begin(), g->frames.end(), position,
                                    [](const Frame& frame, const FramePosition& p) { return frame.position < p; });
    if (f != g->frames.end() && f->position == position) {
      touch(g);
      return &*f;
    }
  }
  return nullptr;
}

GroupCache::Group* GroupCache::group(StreamId stream, const FramePosition& keyFrame) {
  const auto g = locate(stream, keyFrame);
  return g == groups_.end() ? nullptr : &*g;
}

bool GroupCache::wouldFit(StreamId stream, std::size_t count) const {
  // Counts only this stream's last picture size, since append can evict other groups: with 30
  // bytes and a cap of 100, three fit and four do not.
  return lastPictureBytes_[stream] * count <= cap_;
}

bool GroupCache::append(StreamId stream, const FramePosition& keyFrame, Frame frame) {
  auto g = locate(stream, keyFrame);
  if (g == groups_.end()) {
    groups_.push_front(Group{stream, keyFrame, {}, 0});
    g = groups_.begin();
  } else {
    touch(g);
  }
  const std::size_t size = frame.picture ? frame.picture->bytes : 0;
  if (frame.picture) lastPictureBytes_[stream] = size;
  // A group too big by itself goes entirely, new frame included; false tells the caller.
  if (g->bytes + size > cap_) {
    drop(stream, keyFrame);
    return false;
  }
  // Least recently used others go until the picture fits.
  while (bytes_ + size > cap_ && groups_.size() > 1) {
    bytes_ -= groups_.back().bytes;
    groups_.pop_back();
  }
  g->bytes += size;
  bytes_ += size;
  g->frames.push_back(std::move(frame));
  return true;
}

void GroupCache::drop(StreamId stream, const FramePosition& keyFrame) {
  const auto g = locate(stream, keyFrame);
  if (g == groups_.end()) return;
  bytes_ -= g->bytes;
  groups_.erase(g);
}

void GroupCache::clear() {
  groups_.clear();
  bytes_ = 0;
}

}  // namespace q58::player
