// Each kernel on its own, with capitals and separators at every byte of a
// 64-byte word, so that a kernel whose masks do not follow the bytes' order in
// memory is caught on any machine it runs on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fields.hpp"
#include "kernels.hpp"
#include "test_streams.hpp"

namespace keyfold {
namespace {

// Room past the text for the kernels' whole-word reads and writes.
constexpr std::size_t slack = 256;

std::string lowercased(const Kernel& kernel, const std::string& text) {
  std::vector<char> from(text.size() + slack), to(text.size() + slack);
  std::copy(text.begin(), text.end(), from.begin());
  kernel.lowercase_first_fields(to.data(), from.data(), text.size(), true);
  return {to.data(), text.size()};
}

// The output of the whole lines, and whether the kernel took all of them.
std::string rotated(const Kernel& kernel, const std::string& lines, bool& took_all) {
  std::vector<char> data(lines.size() + slack), out(2 * lines.size() + slack);
  std::copy(lines.begin(), lines.end(), data.begin());
  const RotateProgress done = kernel.rotate_lines(out.data(), data.data(), lines.size());
  took_all = done.line == lines.size();
  return {out.data(), done.out};
}

// Short lines whose capitals, separators and newlines fall on every byte of
// a word, the cases of the first report among them. Each separator is also
// followed by the byte one above it ("\t\b", "\n\v", " !"), which a
// byte-wise zero test with a borrow between bytes takes for one more.
std::vector<std::string> word_position_cases() {
  std::vector<std::string> cases = {"\n", "A B\n", "Key Value\r\n", "  Alpha\tBeta Gamma \n",
                                    "Key !Value\n", "Key\t\bValue\n", "\n\vKey Value\n"};
  for (std::size_t shift = 0; shift < 64; ++shift) {
    cases.push_back(std::string(shift, 'q') + "\nAB CD\r\n" + std::string(shift % 7, ' ') +
                    "Key\tVALUE one\n");
    cases.push_back(std::string(shift, 'q') + "\nKEY !VALUE\t\bONE\n\vTWO\n !A\n");
  }
  return cases;
}

TEST(Kernels, ChoiceFollowsTheBuild) {
  const auto kernels = available_kernels();
  EXPECT_STREQ(kernels.back().name, "portable");  // the differential tests' other side
#if KEYFOLD_HAVE_NEON
  EXPECT_STREQ(kernels.front().name, "neon");  // every aarch64 processor has NEON
#endif
#if KEYFOLD_HAVE_AVX2
  // The processor's own report, asked here apart from the kernels' choice.
  const bool has_avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                        __builtin_cpu_supports("bmi2");
  EXPECT_STREQ(kernels.front().name, has_avx2 ? "avx2" : "portable");
  EXPECT_EQ(kernels.size(), has_avx2 ? 2u : 1u);
#endif
  EXPECT_EQ(&fastest_kernel(), &kernels.front());
}

TEST(Kernels, LowercaseFirstFieldsAtEveryBytePosition) {
  for (const Kernel& kernel : available_kernels()) {
    for (const std::string& text : word_position_cases()) {
      EXPECT_EQ(lowercased(kernel, text), testing::expected_output(Mode::plain, text))
          << kernel.name << " on " << ::testing::PrintToString(text);
    }
  }
}

TEST(Kernels, RotateLinesAtEveryBytePosition) {
  for (const Kernel& kernel : available_kernels()) {
    for (const std::string& text : word_position_cases()) {
      bool took_all = false;
      EXPECT_EQ(rotated(kernel, text, took_all), testing::expected_output(Mode::rotate, text))
          << kernel.name << " on " << ::testing::PrintToString(text);
      EXPECT_TRUE(took_all) << kernel.name << " on " << ::testing::PrintToString(text);
    }
  }
}

}  // namespace
}  // namespace keyfold
