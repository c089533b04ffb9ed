// How fast a fresh file takes 1 GB from slots that threads fill, by who
// writes them: the measure of keyfold's one-writer design against the ones
// it could move to, with the pass replaced by memset.
//
//   writer_model FILE alone   SLOT_KIB             one thread fills one slot and writes it
//   writer_model FILE writer  SLOT_KIB FILLERS     fillers fill a ring, one writer writes in order
//   writer_model FILE in-turn SLOT_KIB FILLERS     each filler writes its own slot when the one
//                                                  before it is out
//
// Prints the seconds from the first fill to the last write; remove FILE
// before each run. Waits spin with sched_yield.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t total_bytes = 1000000000;

void write_all(int fd, const char* bytes, std::size_t size) {
  if (write(fd, bytes, size) != static_cast<ssize_t>(size)) {
    std::perror("write");
    std::exit(1);
  }
}

void wait_until(const std::atomic<long>& counter, long at_least) {
  while (counter.load(std::memory_order_acquire) < at_least) std::this_thread::yield();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: writer_model FILE alone|writer|in-turn SLOT_KIB [FILLERS]\n");
    return 2;
  }
  const std::string how = argv[2];
  const std::size_t slot_bytes = std::strtoul(argv[3], nullptr, 10) << 10;
  const long fillers = argc > 4 ? std::strtol(argv[4], nullptr, 10) : 1;
  if (slot_bytes == 0 || fillers < 1 || (how != "alone" && how != "writer" && how != "in-turn")) {
    std::fprintf(stderr, "writer_model: bad arguments\n");
    return 2;
  }
  const int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  const long slots = static_cast<long>(total_bytes / slot_bytes);
  const long ring = how == "alone" ? 1 : 2 * fillers + 2;
  std::vector<std::unique_ptr<char[]>> ring_slots;
  for (long i = 0; i < ring; ++i) {
    ring_slots.emplace_back(new char[slot_bytes]);
    std::memset(ring_slots.back().get(), 'a', slot_bytes);
  }
  auto fill = [&](long slot) { std::memset(ring_slots[slot % ring].get(), 'a' + (slot & 7), slot_bytes); };

  std::atomic<long> filled{-1};   // the last slot filled in order
  std::atomic<long> written{-1};  // the last slot written
  const auto start = std::chrono::steady_clock::now();
  if (how == "alone") {
    for (long slot = 0; slot < slots; ++slot) {
      fill(slot);
      write_all(fd, ring_slots[0].get(), slot_bytes);
    }
  } else {
    std::vector<std::thread> threads;
    for (long first = 0; first < fillers; ++first) {
      threads.emplace_back([&, first] {
        for (long slot = first; slot < slots; slot += fillers) {
          wait_until(written, slot - ring);
          fill(slot);
          wait_until(how == "in-turn" ? written : filled, slot - 1);
          if (how == "in-turn") {
            write_all(fd, ring_slots[slot % ring].get(), slot_bytes);
            written.store(slot, std::memory_order_release);
          } else {
            filled.store(slot, std::memory_order_release);
          }
        }
      });
    }
    if (how == "writer") {
      for (long slot = 0; slot < slots; ++slot) {
        wait_until(filled, slot);
        write_all(fd, ring_slots[slot % ring].get(), slot_bytes);
        written.store(slot, std::memory_order_release);
      }
    }
    for (std::thread& thread : threads) thread.join();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%s, slots of %zu KiB, %ld filler(s): %.3f s\n", how.c_str(), slot_bytes >> 10, fillers,
              took.count());
  close(fd);
  return 0;
}
