/*
 * Keeps a fixed ring of samples, wrapping the write index back to slot zero after the last.
 */
#include "utils/circularBuffer/uint64.h"

namespace revozad::circularBuffer {

Buffer::Buffer(std::size_t size) : buf_(size == 0 ? 1 : size, 0), size_(buf_.size()) {}

void Buffer::Push(std::uint64_t v) {
  buf_[head_] = v;
  if (++head_ == size_) head_ = 0;
}

}  // namespace revozad::circularBuffer
