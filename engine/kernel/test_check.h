// The check macro and the runner of the kernel's C++ test programs.
#pragma once
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace cx::kernel::testing {

// Both counters are inline variables, so every file that includes this header shares one total
// across the whole program.
inline int failures = 0;
inline long checks = 0;

// The condition is evaluated once, and the message arguments only when a failure is printed.
// Failures past the twentieth are still counted but stay silent, so the exit status remains right.
// The do/while makes the macro one statement, usable under an if without braces.
#define CHECK(cond, ...)                                                              \
  do {                                                                                \
    ++::cx::kernel::testing::checks;                                                  \
    if (!(cond) && ++::cx::kernel::testing::failures <= 20) {                         \
      std::fprintf(stderr, "%s:%d: CHECK(%s) failed: ", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                              \
      std::fprintf(stderr, "\n");                                                     \
    }                                                                                 \
  } while (0)

// Runs each named test, printing its outcome and time; the exit status of main.
template <size_t N>
int run(const std::pair<const char*, void (*)()> (&tests)[N]) {
  for (auto [name, test] : tests) {
    // The counter is never reset, so a test has failed if the total moved while it ran.
    const int before = failures;
    const auto t0 = std::chrono::steady_clock::now();
    test();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    std::printf("%-32s %-6s %6.2f s\n", name, failures == before ? "ok" : "FAILED", took.count());
    // Flushed so that finished tests stay visible if a later one aborts.
    std::fflush(stdout);
  }
  std::printf("%ld checks, %d failures\n", checks, failures);
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace cx::kernel::testing
