// A descriptor that is not a regular file, read by the workers' cuts: a read
// waits for the descriptor or for a stop, which breaks it off, so that a
// worker blocked in a read of input slow to come can be joined.
#pragma once

#include "fd_io.hpp"

namespace keyfold {

class StoppableInput final : public Input {
 public:
  StoppableInput(int fd, SystemCalls& calls);
  ~StoppableInput() override;
  StoppableInput(const StoppableInput&) = delete;
  StoppableInput& operator=(const StoppableInput&) = delete;

  ReadResult read(std::span<char> into) override;
  void stop() override;
  // Not where no event descriptor could be made (too many open, or a
  // sandbox that refuses it).
  bool reads_can_be_stopped() const override { return wake_ >= 0; }

 private:
  FdInput input_;
  const int fd_;
  SystemCalls& calls_;
  const int wake_;  // an event descriptor; -1: reads are not broken off
};

}  // namespace keyfold
