/*
 * Refills the window of masks as the caller moves forward.
 */
#include "line_masks.hpp"

#include <algorithm>

namespace keyfold {

void LineMasks::start(const char* data, std::size_t size) {
  data_ = data;
  size_ = size;
  // An empty window makes the next access classify the new range.
  window_begin_ = window_end_ = 0;
}

void LineMasks::slide_to(std::size_t w) {
  window_begin_ = w;
  window_end_ = std::min(w + window_words, words());
  classify_(data_ + w * 64, window_end_ - window_begin_, window_.data());
}

}  // namespace keyfold
