// The entry points every harness under fuzz/ defines (the second one only
// when it needs one-time setup). libFuzzer calls them in the fuzz build;
// the replay driver calls them in the test build.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
