// The bit count of the frame conversion service through the names libkxlib exports for it
// (KX_LINK_SHARED: this program links the shared library).
#include <dlfcn.h>

#include <bit>
#include <cstdint>

#include <gtest/gtest.h>

#include "kx/frameconvert.h"

namespace {

TEST(CountOne, ExportedUnderBothNamesAsOneFunction) {
    // The library's own definitions, not whatever the program's linker made of the names.
    Dl_info info = {};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&frameConvert_CountOne), &info), 0);
    void *lib = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr) << info.dli_fname;
    void *shortName = dlsym(lib, "CountOne");
    ASSERT_NE(shortName, nullptr);
    EXPECT_EQ(shortName, dlsym(lib, "frameConvert_CountOne"));
    dlclose(lib);
    const uint32_t values[] = {0u, 1u, 6u, 0x80000000u, 0xffffffffu, 0x55555555u, 0xf0f0f0f1u, 0x12345678u};
    for (uint32_t v : values) EXPECT_EQ(CountOne(v), uint32_t(std::popcount(v))) << std::hex << v;
}

}  // namespace
