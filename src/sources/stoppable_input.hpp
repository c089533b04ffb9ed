// A descriptor that is not a regular file, read by the workers' cuts: once
// prepared, a read waits for the descriptor or for a stop, which breaks it
// off, so that a worker blocked in a read of input slow to come can be
// joined. Until then it is read as it is, with no event descriptor made.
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
  // Makes the event descriptor: false where none can be made (too many
  // open, or a sandbox that refuses it). By the thread that starts the
  // workers, before they read.
  bool prepare_stop() override;

 private:
  FdInput input_;
  const int fd_;
  SystemCalls& calls_;
  // An event descriptor; -1: reads are not broken off. Written by
  // prepare_stop() before any other thread reads; read by the readers.
  int wake_ = -1;
};

}  // namespace keyfold
