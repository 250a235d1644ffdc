// The JPEG tests' fixture folder: a private folder made once per process and filled by
// shell commands (cjpeg, djpeg, ffmpeg), removed at the end together with everything the
// library loaded on the way; the plug-in lookup is pointed at the test's plug-in folder.
#pragma once

#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kx/global.h"
#include "media/plugin_loader.hpp"

namespace kxjpeg {

struct FixtureFolder : ::testing::Environment {
    static inline std::string dir;

    explicit FixtureFolder(std::string pluginFolder) : pluginFolder_(std::move(pluginFolder)) {}
    // Writes what the commands need into folder (nothing by default).
    virtual void prepare(const std::string &folder) { (void)folder; }
    // The commands that make the fixture files in folder.
    virtual std::vector<std::string> commands(const std::string &folder) = 0;

    void SetUp() override {
        kx::plugin::set_folder(pluginFolder_.c_str());
        char tmpl[] = "/tmp/kxjpegXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        prepare(dir);
        for (const std::string &c : commands(dir)) ASSERT_EQ(system(c.c_str()), 0) << c;
    }
    void TearDown() override {
        if (!dir.empty()) {
            EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        }
        globalRelease();
    }

  private:
    std::string pluginFolder_;
};

}  // namespace kxjpeg
