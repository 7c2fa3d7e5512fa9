#pragma once
// A property of a fuzz target: when it does not hold, the target says which one and stops, so
// that libFuzzer keeps the input.

#include <cstdio>

#define KELVORA_FUZZ_REQUIRE(...)                                                               \
  do {                                                                                          \
    if (!(__VA_ARGS__)) {                                                                       \
      std::fprintf(stderr, "property failed at %s:%d: %s\n", __FILE__, __LINE__, #__VA_ARGS__); \
      __builtin_trap();                                                                         \
    }                                                                                           \
  } while (false)
