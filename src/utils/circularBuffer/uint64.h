// A fixed ring of unsigned 64-bit samples. The connection's speed meter pushes
// the byte counters into it once per tick and reads the oldest sample back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace revozad::circularBuffer {

class Buffer {
 public:
  // A ring of `size` slots, all zero, writing first into slot 0. A ring of
  // no slots is taken as one slot, so Push and Head stay defined.
  explicit Buffer(std::size_t size);

  // Stores `v` in the next slot, overwriting the oldest sample.
  void Push(std::uint64_t v);

  // The slot that the next Push overwrites: after a push into a full ring,
  // the oldest sample.
  std::uint64_t Head() const { return buf_[head_]; }

  std::size_t Size() const { return size_; }

 private:
  std::vector<std::uint64_t> buf_;
  std::size_t head_ = 0;
  std::size_t size_;
};

}  // namespace revozad::circularBuffer
