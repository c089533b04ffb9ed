// In-memory inputs and outputs for driving the engines.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "io.hpp"
#include "line_engine.hpp"

namespace keyfold::testing {

// Serves `data` in reads of the planned sizes (cycled), then fails with
// `error` if it is set, else ends. Lending() makes it lend a first part in
// windows instead, as a mapped file does.
class ScriptedInput final : public Input {
 public:
  explicit ScriptedInput(std::string data, std::vector<std::size_t> plan = {},
                         int error = 0)
      : data_(std::move(data)), plan_(std::move(plan)), error_(error) {}

  // Lends the first `bytes` in windows of the planned sizes (cycled), each
  // in a buffer of its own so that AddressSanitizer sees a read past one.
  // Window number `vanishing` (from 1) vanishes before it is used, as the
  // pages of a file that shrank.
  ScriptedInput& lending(std::size_t bytes, std::vector<std::size_t> windows,
                         std::size_t vanishing = 0) {
    lend_end_ = std::min(bytes, data_.size());
    windows_ = std::move(windows);
    vanishing_ = vanishing;
    return *this;
  }

  std::span<const char> lend() override {
    if (windows_.empty() || offset_ >= lend_end_) return {};
    const std::size_t size = std::min(windows_[lent_ % windows_.size()], lend_end_ - offset_);
    ++lent_;
    window_.reset(new char[size]);
    std::memcpy(window_.get(), data_.data() + offset_, size);
    window_start_ = offset_;
    offset_ += size;
    return {window_.get(), size};
  }

  bool use_lent(void (*use)(void*), void* context, const std::size_t& used) override {
    if (lent_ != vanishing_) {
      use(context);
      return true;
    }
    offset_ = window_start_ + used;
    windows_.clear();
    return false;
  }

  ReadResult read(std::span<char> into) override {
    if (offset_ == data_.size()) return {0, error_};
    std::size_t want = plan_.empty() ? into.size() : plan_[step_++ % plan_.size()];
    want = std::min({want, into.size(), data_.size() - offset_});
    std::memcpy(into.data(), data_.data() + offset_, want);
    offset_ += want;
    return {want, 0};
  }

 private:
  std::string data_;
  std::vector<std::size_t> plan_;
  int error_;
  std::size_t offset_ = 0, step_ = 0;
  std::size_t lend_end_ = 0, vanishing_ = 0, lent_ = 0, window_start_ = 0;
  std::vector<std::size_t> windows_;
  std::unique_ptr<char[]> window_;
};

// Collects everything; fails with `error` once `limit` bytes were taken.
class CollectingOutput final : public Output {
 public:
  explicit CollectingOutput(std::size_t limit = std::string::npos, int error = 0)
      : limit_(limit), error_(error) {}

  int write(std::span<const char> bytes) override {
    const std::size_t room = limit_ - std::min(limit_, text.size());
    text.append(bytes.data(), std::min(room, bytes.size()));
    ++writes;
    return bytes.size() > room ? error_ : 0;
  }

  std::string text;
  std::size_t writes = 0;

 private:
  std::size_t limit_;
  int error_;
};

// What keyfold writes for `text`, by the line-at-a-time engine.
inline std::string expected_output(Mode mode, std::string text) {
  ScriptedInput input(std::move(text));
  CollectingOutput output;
  run_line_engine(mode, input, output);
  return output.text;
}

// Random text rich in what the field rules care about.
inline std::string random_text(std::mt19937_64& rng, std::size_t size) {
  static constexpr char alphabet[] = "  \t\t\n\n\r\0AZaz09Mm-\x80\xC4\xFF";
  std::string text;
  text.reserve(size);
  std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
  std::uniform_int_distribution<int> shape(0, 99);
  while (text.size() < size) {
    const int kind = shape(rng);
    if (kind < 2) {  // a long run of one class: field bytes or blanks
      const char fill = kind == 0 ? 'Q' : ' ';
      text.append(std::uniform_int_distribution<std::size_t>(1, 200000)(rng), fill);
    } else {
      text.push_back(alphabet[pick(rng)]);
    }
  }
  text.resize(size);
  return text;
}

// Read sizes from one byte to more than a block.
inline std::vector<std::size_t> random_plan(std::mt19937_64& rng) {
  std::vector<std::size_t> plan(std::uniform_int_distribution<std::size_t>(1, 16)(rng));
  for (auto& step : plan) {
    const int scale = std::uniform_int_distribution<int>(0, 3)(rng);
    const std::size_t top = scale == 0 ? 1 : scale == 1 ? 100 : scale == 2 ? 70000 : 300000;
    step = std::uniform_int_distribution<std::size_t>(1, top)(rng);
  }
  return plan;
}

}  // namespace keyfold::testing
