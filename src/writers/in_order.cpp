#include "in_order.hpp"

#include <algorithm>
#include <cstddef>

namespace keyfold {
namespace {

constexpr std::size_t write_piece = 64 << 10;

}  // namespace

int write_in_order(Output& output, std::span<const char> bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += write_piece) {
    const std::size_t piece = std::min(write_piece, bytes.size() - at);
    if (const int failed = output.write(bytes.subspan(at, piece))) return failed;
  }
  return 0;
}

}  // namespace keyfold
