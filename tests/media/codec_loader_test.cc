// Plug-in loader of libkxlib (KX_LINK_SHARED; KX_THREADED for the concurrent first load).
// A loaded plug-in stays for the life of the process, so each case runs in a child process
// (gtest death-test machinery) that reports failures on stderr and by its exit code.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kx/codec.h"
#include "kx/global.h"
#include "kx/h265.h"
#include "kx/objectlist.h"
#include "tests/media/codec_clips.hpp"
#include "tests/support/child_check.hpp"
#include "tests/support/stdout_capture.hpp"

namespace {

const std::string kLibDir = std::string(KX_TEST_BINARY_DIR) + "/lib";

using kxtest::child_exit;

// The two decoder plug-ins and their wrappers.
struct Decoder {
    const char *plugin;     // file name without .so
    const char *hook;       // release record
    const char *newSymbol;  // first required symbol
    void *(*create)(uint32_t, uint32_t);
    void (*destroy)(void *);
};
const Decoder kAvc{"libavcsink", "video_h264_private_decode_unload_lib", "h264_decode_new", video_h264_decode_new,
                   video_h264_decode_delete};
const Decoder kHevc{"libhevcsink", "video_h265_private_decode_unload_lib", "h265_decode_new__IO",
                    video_h265_decode_new, video_h265_decode_delete};
const Decoder &decoder_named(const char *plugin) { return strcmp(plugin, kHevc.plugin) == 0 ? kHevc : kAvc; }

// Release records registered under name in globalParameterList (callback records: header,
// callback, argument, then the name).
int hooks_named(const char *name) {
    int n = 0;
    pthread_mutex_lock(&globalParameterMutex);
    if (globalParameterList != nullptr) {
        for (uint32_t i = 0; i < globalParameterList->count; ++i) {
            auto *r = static_cast<kx_globalParameter *>(globalParameterList->array[globalParameterList->start + i]);
            if ((r->n & 0xff) != 0) continue;
            const char *recordName = reinterpret_cast<const char *>(r + 1) + 2 * sizeof(void *);
            n += strcmp(recordName, name) == 0;
        }
    }
    pthread_mutex_unlock(&globalParameterMutex);
    return n;
}

// Lines of /proc/self/maps naming file.
std::vector<std::string> mapped(const std::string &file) {
    std::vector<std::string> out;
    for (const std::string &l : kxclip::lines("cat /proc/" + std::to_string(getpid()) + "/maps"))
        if (l.find(file) != std::string::npos) out.push_back(l.substr(l.find('/')));
    return out;
}

// Fresh empty working directory for a child, removed by child_exit().
std::string enter_temp_dir() { return kxtest::child_enter_temp_dir("kxloader"); }

void copy_file(const std::string &from, const std::string &to) {
    std::string cmd = "cp '" + from + "' '" + to + "'";
    CHILD_CHECK(system(cmd.c_str()) == 0, "%s", cmd.c_str());
}

// No candidate exists: every new call logs and returns null, and nothing is registered.
void missing_plugins() {
    std::string dir = enter_temp_dir();
    video_h264_private_plugin_folder_set(dir.c_str());
    for (int round = 0; round < 2; ++round) {
        kxtest::StdoutCapture cap;
        void *d = video_h264_decode_new(320, 240);
        void *e = video_h264_encode_new(320, 240, 2000, 25.0f);
        void *hevc = video_h265_decode_new(320, 240);
        std::string text = kxtest::strip_colours(cap.text());
        cap.restore();
        CHILD_CHECK(d == nullptr && e == nullptr && hevc == nullptr, "round %d", round);
        CHILD_CHECK(text.find("--Can not find libavcsink.\n") != std::string::npos, "%s", text.c_str());
        CHILD_CHECK(text.find("--Can not find libavcforge.\n") != std::string::npos, "%s", text.c_str());
        CHILD_CHECK(text.find("--Can not find libhevcsink.\n") != std::string::npos, "%s", text.c_str());
    }
    CHILD_CHECK(hooks_named("video_h264_private_decode_unload_lib") == 0, "hook registered");
    CHILD_CHECK(hooks_named("video_h264_private_encode_unload_lib") == 0, "hook registered");
    CHILD_CHECK(hooks_named("video_h265_private_decode_unload_lib") == 0, "hook registered");
    CHILD_CHECK(mapped("libavcsink.so").empty() && mapped("libavcforge.so").empty() && mapped("libhevcsink.so").empty(),
                "plug-in mapped");
    // Without a plug-in no handle exists: the other wrappers refuse without touching anything.
    uint32_t w = 320, h = 240;
    int64_t tag = 0;
    const unsigned char unit[6] = {0, 0, 0, 1, 0x26, 0x01};
    CHILD_CHECK(video_h265_decode(nullptr, nullptr, 320, 2, &w, &h, sizeof unit, unit) == -1, "decode");
    CHILD_CHECK(video_h265_decode_tagged(nullptr, nullptr, 320, 2, &w, &h, sizeof unit, unit, 1, &tag) == -1 && tag == 0,
                "tagged decode");
    video_h265_decode_delete(nullptr);
    child_exit();
}

TEST(CodecLoader, MissingPluginLogsAndReturnsNull) {
    EXPECT_EXIT(missing_plugins(), ::testing::ExitedWithCode(0), "");
}

// Candidate order: a candidate that exists wins over later ones; one that exists but does
// not open is logged and passed over.
struct OrderCase {
    const char *name;
    const char *plugin;           // libavcsink / libhevcsink / libavcforge
    std::vector<const char *> copies;  // relative paths (in the working directory) given a real copy
    const char *garbage;          // relative path given a file that does not open, or null
    const char *expectedDir;      // "cwd", "cwd/sub" or "lib": where the loaded file must come from
    const char *expectedFile;     // relative to expectedDir
};

void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }

void candidate_order(const OrderCase &c) {
    std::string dir = enter_temp_dir();
    CHILD_CHECK(system("mkdir -p sub bin") == 0, "mkdir");
    // Work from sub/ so that ../bin is inside the temporary folder.
    CHILD_CHECK(chdir("sub") == 0, "chdir");
    for (const char *rel : c.copies) copy_file(kLibDir + "/" + c.plugin + ".so", rel);
    if (c.garbage) {
        FILE *f = fopen(c.garbage, "w");
        if (f) {
            fputs("not a shared object\n", f);
            fclose(f);
        }
    }
    kxtest::StdoutCapture cap;
    const bool decoder = strcmp(c.plugin, "libavcforge") != 0;
    const Decoder &api = decoder_named(c.plugin);
    void *h = decoder ? api.create(320, 240) : video_h264_encode_new(320, 240, 500, 25.0f);
    std::string text = kxtest::strip_colours(cap.text());
    cap.restore();
    CHILD_CHECK(h != nullptr, "%s", text.c_str());
    std::string expected = (strcmp(c.expectedDir, "lib") == 0 ? kLibDir : dir + "/" + c.expectedDir) + "/" +
                           c.expectedFile;
    std::vector<std::string> maps = mapped(std::string(c.plugin) + ".so");
    CHILD_CHECK(!maps.empty(), "not mapped");
    for (const std::string &m : maps) {
        char real[4096];
        std::string want = realpath(expected.c_str(), real) ? real : expected;
        CHILD_CHECK(m == want, "mapped %s, expected %s", m.c_str(), want.c_str());
    }
    if (c.garbage) {
        std::string msg = std::string("--Open lib:\"") + c.garbage + "\" error:\"";
        CHILD_CHECK(text.find(msg) != std::string::npos, "%s", text.c_str());
    }
    CHILD_CHECK(text.find("Can not find") == std::string::npos, "%s", text.c_str());
    if (h) decoder ? api.destroy(h) : video_h264_encode_delete(h);
    child_exit();
}

class CodecLoaderOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(CodecLoaderOrder, FirstUsableCandidateWins) {
    EXPECT_EXIT(candidate_order(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodecLoaderOrder,
    ::testing::Values(
        // ./ comes before ../bin and the library folder.
        OrderCase{"DecoderCwdBeforeBin", "libavcsink", {"libavcsink.so", "../bin/libavcsink.so"}, nullptr, "sub",
                  "libavcsink.so"},
        OrderCase{"DecoderBinBeforeLibFolder", "libavcsink", {"../bin/libavcsink.so"}, nullptr, "bin", "libavcsink.so"},
        OrderCase{"DecoderBrokenCwdFallsThrough", "libavcsink", {}, "./libavcsink.so", "lib", "libavcsink.so"},
        // The HEVC decoder is looked for as the H.264 one.
        OrderCase{"HevcCwdBeforeBin", "libhevcsink", {"libhevcsink.so", "../bin/libhevcsink.so"}, nullptr, "sub",
                  "libhevcsink.so"},
        OrderCase{"HevcBinBeforeLibFolder", "libhevcsink", {"../bin/libhevcsink.so"}, nullptr, "bin",
                  "libhevcsink.so"},
        OrderCase{"HevcBrokenCwdFallsThrough", "libhevcsink", {}, "./libhevcsink.so", "lib", "libhevcsink.so"},
        // Encoder: ../bin comes before ./.
        OrderCase{"EncoderBinBeforeCwd", "libavcforge", {"libavcforge.so", "../bin/libavcforge.so"}, nullptr, "bin",
                  "libavcforge.so"},
        OrderCase{"EncoderBrokenBinFallsThrough", "libavcforge", {"libavcforge.so"}, "../bin/libavcforge.so", "sub",
                  "libavcforge.so"}),
    [](const ::testing::TestParamInfo<OrderCase> &i) { return std::string(i.param.name); });

// A decoder plug-in without its symbols is refused, logged, and not kept loaded.
void incomplete_plugin() {
    enter_temp_dir();
    // The encoder plug-in under each decoder's name: it has none of the decoders' symbols.
    for (const Decoder *d : {&kAvc, &kHevc}) {
        copy_file(kLibDir + "/libavcforge.so", std::string(d->plugin) + ".so");
        const std::string record = std::string("--Get the function:\"") + d->newSymbol + "\"error:\"";
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Nothing is kept bound: the next attempt tries the candidates again and fails the same way.
            kxtest::StdoutCapture cap;
            void *h = d->create(320, 240);
            std::string text = kxtest::strip_colours(cap.text());
            cap.restore();
            CHILD_CHECK(h == nullptr, "%s: handle from an incomplete plug-in", d->plugin);
            CHILD_CHECK(text.find(record) != std::string::npos, "%s", text.c_str());
        }
        CHILD_CHECK(hooks_named(d->hook) == 0, "%s: hook registered", d->plugin);
    }
    child_exit();
}

TEST(CodecLoader, MissingSymbolUnloads) { EXPECT_EXIT(incomplete_plugin(), ::testing::ExitedWithCode(0), ""); }

// Two threads making their first decoders together load the plug-in once; globalRelease
// runs the hook, which unloads it.
void concurrent_first_load(const Decoder &d) {
    enter_temp_dir();
    std::atomic<int> ready{0};
    void *handles[2] = {nullptr, nullptr};
    std::thread threads[2];
    for (int t = 0; t < 2; ++t)
        threads[t] = std::thread([&, t] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            handles[t] = d.create(320, 240);
        });
    for (auto &th : threads) th.join();
    CHILD_CHECK(handles[0] != nullptr && handles[1] != nullptr && handles[0] != handles[1], "handles");
    CHILD_CHECK(hooks_named(d.hook) == 1, "hooks: %d", hooks_named(d.hook));
    CHILD_CHECK(!mapped(std::string(d.plugin) + ".so").empty(), "not mapped");
    for (void *h : handles)
        if (h) d.destroy(h);
    {
        kxtest::StdoutCapture cap;
        globalRelease();
        std::string text = kxtest::strip_colours(cap.text());
        cap.restore();
        CHILD_CHECK(text.find(std::string(",") + d.hook + ",0,") != std::string::npos, "%s", text.c_str());
    }
    // The binding is gone with the release (the code itself stays mapped): the next decoder
    // binds the plug-in again and registers a new hook.
    CHILD_CHECK(hooks_named(d.hook) == 0, "hook left after globalRelease");
    void *again = d.create(320, 240);
    CHILD_CHECK(again != nullptr, "no decoder after globalRelease");
    CHILD_CHECK(hooks_named(d.hook) == 1, "hook not registered again");
    d.destroy(again);
    child_exit();
}

TEST(CodecLoader, TwoThreadsLoadOnce) {
    for (const Decoder *d : {&kAvc, &kHevc}) {
        SCOPED_TRACE(d->plugin);
        EXPECT_EXIT(concurrent_first_load(*d), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
