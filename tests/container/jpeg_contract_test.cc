// JPEG images through a codec plug-in that has nothing but the codec contract (its two
// symbols, the pixels of a YCbCr DIB, 1 as the last argument), found by the library's own
// plug-in lookup: decoding to and encoding from every DIB format, checked against djpeg, and
// the demonstration that stamps a bitmap into the JPEG files of a folder.
#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx/dib.h"
#include "kx/jpeg.h"
#include "tests/container/jpeg_fixture.hpp"
#include "tests/media/codec_clips.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kContractFolder = KX_TEST_BINARY_DIR "/lib/contract";
constexpr int kW = 96, kH = 64;

// Fixture files: a picture with smooth ramps and sharp edges, its JPEG files made by cjpeg
// and djpeg's decodings of them; the plug-in lookup finds the contract's plug-in only.
struct Files : kxjpeg::FixtureFolder {
    Files() : FixtureFolder(kContractFolder) {}
    void prepare(const std::string &dir) override {
        std::string ppm = "P6 " + std::to_string(kW) + " " + std::to_string(kH) + " 255\n";
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                ppm += static_cast<char>(x * 255 / (kW - 1));
                ppm += static_cast<char>(y * 4);
                ppm += static_cast<char>((x / 12 + y / 8) % 2 ? 230 : 20);
            }
        FILE *f = fopen((dir + "/src.ppm").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(fwrite(ppm.data(), 1, ppm.size(), f), ppm.size());
        fclose(f);
    }
    std::vector<std::string> commands(const std::string &dir) override {
        return {
            "cjpeg -quality 90 -sample 1x1 " + dir + "/src.ppm > " + dir + "/444.jpg",
            "cjpeg -quality 90 -sample 2x2 " + dir + "/src.ppm > " + dir + "/420.jpg",
            "djpeg -ppm " + dir + "/444.jpg > " + dir + "/444.ppm",
            "djpeg -grayscale -pnm " + dir + "/444.jpg > " + dir + "/444.pgm",
            "djpeg -nosmooth -ppm " + dir + "/420.jpg > " + dir + "/420.ppm",
        };
    }
};
const auto *const g_files = ::testing::AddGlobalTestEnvironment(new Files);

Bytes file(const std::string &name) {
    return kxclip::read_file(Files::dir + "/" + name);
}

// The pixels behind a PPM or PGM header of kW x kH pictures.
Bytes netpbm_pixels(const std::string &name, size_t bytesPerPixel) {
    const Bytes b = file(name);
    const size_t n = size_t(kW) * kH * bytesPerPixel;
    return b.size() < n ? Bytes() : Bytes(b.end() - static_cast<std::ptrdiff_t>(n), b.end());
}

// A DIB's samples without the padding of its rows, plane after plane.
Bytes samples(const image_dib *d) {
    const size_t row = d->format == IMAGE_DIB_RGB || d->format == IMAGE_DIB_BGR ? d->width * 3 : d->width;
    const size_t rows = d->format == IMAGE_DIB_YCbCr ? d->height * 3 : d->height;
    Bytes out;
    for (size_t r = 0; r < rows; ++r) out.insert(out.end(), d->data + r * d->lineBits, d->data + r * d->lineBits + row);
    return out;
}

double psnr(const Bytes &a, const Bytes &b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return se == 0 ? 99 : 10 * log10(255.0 * 255.0 * double(a.size()) / se);
}

Bytes swap_rb(Bytes rgb) {
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) std::swap(rgb[i], rgb[i + 2]);
    return rgb;
}

image_dib *decode(const std::string &name, int32_t type, uint32_t lineBits) {
    image_jpeg *j = image_jpeg_new_from_file__IO((Files::dir + "/" + name).c_str());
    image_dib *d = j ? image_jpeg_convert_to_dib__IO(j, nullptr, type, 0, 0, 0, lineBits) : nullptr;
    image_jpeg_delete__OI(&j);
    return d;
}

TEST(JpegContract, ThePluginBuiltToTheContractIsTheOneLoaded) {
    image_dib *d = decode("444.jpg", IMAGE_DIB_YCbCr, 0);
    ASSERT_NE(d, nullptr);
    image_dib_delete__OI(&d);
    std::string maps;
    FILE *f = fopen("/proc/self/maps", "r");
    ASSERT_NE(f, nullptr);
    for (int c; (c = fgetc(f)) != EOF;) maps += static_cast<char>(c);
    fclose(f);
    EXPECT_NE(maps.find(kContractFolder + "/libpicpress.so"), std::string::npos);
    EXPECT_EQ(maps.find(KX_TEST_BINARY_DIR "/lib/libpicpress.so"), std::string::npos);
    // It takes 1 as its last argument and nothing else.
    void *lib = dlopen((kContractFolder + "/libpicpress.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto decompress =
        reinterpret_cast<int (*)(const uint8_t *, uint32_t, uint8_t *, size_t, uint32_t *, uint32_t *, int)>(
            dlsym(lib, "Decompress"));
    ASSERT_NE(decompress, nullptr);
    const Bytes jpeg = file("444.jpg");
    Bytes out(size_t(kW) * kH * 3);
    uint32_t w = 0, h = 0;
    EXPECT_EQ(decompress(jpeg.data(), uint32_t(jpeg.size()), out.data(), out.size(), &w, &h, 1), 0);
    EXPECT_NE(decompress(jpeg.data(), uint32_t(jpeg.size()), out.data(), out.size(), &w, &h, IMAGE_DIB_YCbCr), 0);
    dlclose(lib);
}

TEST(JpegContract, DecodesToEveryFormatAsDjpeg) {
    const Bytes rgb = netpbm_pixels("444.ppm", 3), luma = netpbm_pixels("444.pgm", 1);
    ASSERT_FALSE(rgb.empty());
    ASSERT_FALSE(luma.empty());
    // A 4:4:4 file: the plug-in's planes are exactly libjpeg's, and so are the library's
    // conversions from them.
    struct Case {
        int32_t type;
        uint32_t lineBits;
        Bytes want;  // all of it, or the first plane of YCbCr
    } cases[] = {{IMAGE_DIB_RGB, 0, rgb},        {IMAGE_DIB_RGB, kW * 3 + 5, rgb}, {IMAGE_DIB_BGR, 0, swap_rb(rgb)},
                 {IMAGE_DIB_Gray, 0, luma},      {IMAGE_DIB_YCbCr, 0, luma},       {0, 0, luma},
                 {IMAGE_DIB_YCbCr, kW + 3, luma}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << "/" << c.lineBits);
        image_dib *d = decode("444.jpg", c.type, c.lineBits);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->format, c.type == 0 ? IMAGE_DIB_YCbCr : c.type);
        EXPECT_EQ(d->lineBits,
                  c.lineBits ? c.lineBits : (c.type == IMAGE_DIB_RGB || c.type == IMAGE_DIB_BGR ? kW * 3 : kW));
        Bytes got = samples(d);
        if (d->format == IMAGE_DIB_YCbCr) got.resize(size_t(kW) * kH);
        EXPECT_EQ(got, c.want);
        image_dib_delete__OI(&d);
    }
    // A 4:2:0 file: this plug-in repeats each chroma sample over its block, as djpeg does
    // without smoothing.
    image_dib *d = decode("420.jpg", IMAGE_DIB_RGB, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(samples(d), netpbm_pixels("420.ppm", 3));
    image_dib_delete__OI(&d);
}

TEST(JpegContract, EncodesFromEveryFormat) {
    const Bytes rgb = netpbm_pixels("444.ppm", 3);
    image_dib *source = image_dib_new__IO(kW, kH, IMAGE_DIB_RGB, 0);
    memcpy(source->data, rgb.data(), rgb.size());
    const struct Case {
        int32_t type;
        uint32_t lineBits;
    } cases[] = {{IMAGE_DIB_RGB, 0},
                 {IMAGE_DIB_BGR, kW * 3 + 7},
                 {IMAGE_DIB_YCbCr, 0},
                 {IMAGE_DIB_YCbCr, kW + 1},
                 {IMAGE_DIB_Gray, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << "/" << c.lineBits);
        image_dib *in = image_dib_new_from_dib__IO(source, c.type, c.lineBits);
        ASSERT_NE(in, nullptr);
        image_jpeg *j = image_jpeg_new_from_dib__IO(in, 90);
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(image_jpeg_analyseTag_all(j), 1);
        // Back through the same plug-in, in the same format.
        image_dib *back = image_jpeg_convert_to_dib__IO(j, nullptr, c.type, 0, 0, 0, c.lineBits);
        ASSERT_NE(back, nullptr);
        EXPECT_GT(psnr(samples(back), samples(in)), 35);
        // And by djpeg, which knows nothing of the library's conversions.
        const std::string path = Files::dir + "/encoded.jpg";
        ASSERT_EQ(image_jpeg_save_to_file(j, path.c_str()), 1);
        ASSERT_EQ(system(("djpeg -ppm " + path + " > " + path + ".ppm").c_str()), 0);
        image_dib *inRgb = image_dib_new_from_dib__IO(in, IMAGE_DIB_RGB, 0);
        EXPECT_GT(psnr(netpbm_pixels("encoded.jpg.ppm", 3), samples(inRgb)), 33);
        image_dib_delete__OI(&inRgb);
        image_dib_delete__OI(&back);
        image_jpeg_delete__OI(&j);
        image_dib_delete__OI(&in);
    }
    image_dib_delete__OI(&source);
}

// ---- the demonstration ----

// Runs in folder for its lifetime.
struct InFolder {
    std::string saved;
    explicit InFolder(const std::string &folder) {
        char cwd[4096];
        EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved = cwd;
        EXPECT_EQ(chdir(folder.c_str()), 0);
    }
    ~InFolder() { EXPECT_EQ(chdir(saved.c_str()), 0); }
};

// A JPEG file of one YCbCr colour.
void write_plain_jpeg(const std::string &path, uint32_t w, uint32_t h, const uint8_t ycc[3]) {
    image_dib *d = image_dib_new__IO(w, h, IMAGE_DIB_YCbCr, 0);
    for (int p = 0; p < 3; ++p) memset(d->data + size_t(p) * w * h, ycc[p], size_t(w) * h);
    image_jpeg *j = image_jpeg_new_from_dib__IO(d, 90);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(image_jpeg_save_to_file(j, path.c_str()), 1);
    image_jpeg_delete__OI(&j);
    image_dib_delete__OI(&d);
}

// Largest difference between the samples of the YCbCr picture d in the square of side 8 at
// (x, y) and the colour of stamp's pixel (0, 0) (or ycc when stamp is null).
int block_difference(const image_dib *d, uint32_t x, uint32_t y, const image_dib *stamp, const uint8_t *ycc) {
    int worst = 0;
    for (int p = 0; p < 3; ++p) {
        const int want = stamp ? stamp->data[size_t(p) * stamp->height * stamp->lineBits] : ycc[p];
        for (uint32_t r = y; r < y + 8; ++r)
            for (uint32_t i = x; i < x + 8; ++i)
                worst = std::max(worst, abs(d->data[size_t(p) * d->height * d->lineBits + r * d->lineBits + i] - want));
    }
    return worst;
}

TEST(JpegDemo, StampsTheBitmapIntoEveryJpgFileOfTheFolder) {
    const std::string demo = Files::dir + "/demo", folder = demo + "/" IMAGE_JPEG_TEST_FOLDER;
    ASSERT_EQ(mkdir(demo.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const uint8_t base[3] = {100, 110, 150};
    write_plain_jpeg(folder + "/a.jpg", 64, 48, base);
    write_plain_jpeg(folder + "/b.jpg", 24, 24, base);  // the stamp is cut at its edges
    const Bytes original = kxclip::read_file(folder + "/a.jpg");
    const std::string others[] = {folder + "/c.jpeg", folder + "/a.jpg.txt"};
    for (const std::string &o : others) {
        FILE *f = fopen(o.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(original.data(), 1, original.size(), f);
        fclose(f);
    }
    {
        InFolder in(demo);
        EXPECT_EQ(image_jpeg_test(16, 16), -1) << "no bitmap yet";
    }
    EXPECT_EQ(kxclip::read_file(folder + "/a.jpg"), original);

    image_dib *red = image_dib_new__IO(16, 16, IMAGE_DIB_RGB, 0);
    for (size_t i = 0; i < red->dataLenth; i += 3) {
        red->data[i] = 200;
        red->data[i + 1] = 40;
        red->data[i + 2] = 40;
    }
    ASSERT_EQ(image_dib_svae_to_file(red, (demo + "/" IMAGE_JPEG_TEST_BITMAP).c_str()), 1);
    image_dib_delete__OI(&red);
    image_dib *stamp = image_dib_new_from_file__IO((demo + "/" IMAGE_JPEG_TEST_BITMAP).c_str(), IMAGE_DIB_YCbCr, 0);
    ASSERT_NE(stamp, nullptr);
    {
        InFolder in(demo);
        EXPECT_EQ(image_jpeg_test(16, 16), 2);
    }
    // The stamp and the pictures meet on 8 x 8 blocks: each block keeps one colour.
    image_jpeg *a = image_jpeg_new_from_file__IO((folder + "/a.jpg").c_str());
    image_jpeg *b = image_jpeg_new_from_file__IO((folder + "/b.jpg").c_str());
    image_dib *da = a ? image_jpeg_convert_to_dib__IO(a, nullptr, IMAGE_DIB_YCbCr, 0, 0, 0, 0) : nullptr;
    image_dib *db = b ? image_jpeg_convert_to_dib__IO(b, nullptr, IMAGE_DIB_YCbCr, 0, 0, 0, 0) : nullptr;
    ASSERT_NE(da, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(da->width, 64u);
    EXPECT_EQ(db->width, 24u);
    for (uint32_t y : {16u, 24u})
        for (uint32_t x : {16u, 24u}) EXPECT_LE(block_difference(da, x, y, stamp, nullptr), 3) << x << "," << y;
    EXPECT_LE(block_difference(db, 16, 16, stamp, nullptr), 3);
    for (const auto &[x, y] : {std::pair{0u, 0u}, std::pair{8u, 16u}, std::pair{32u, 16u}, std::pair{16u, 32u}})
        EXPECT_LE(block_difference(da, x, y, nullptr, base), 3) << x << "," << y;
    EXPECT_LE(block_difference(db, 8, 16, nullptr, base), 3);
    EXPECT_LE(block_difference(db, 16, 8, nullptr, base), 3);
    for (const std::string &o : others) EXPECT_EQ(kxclip::read_file(o), original) << o;
    image_dib_delete__OI(&da);
    image_dib_delete__OI(&db);
    image_jpeg_delete__OI(&a);
    image_jpeg_delete__OI(&b);
    image_dib_delete__OI(&stamp);

    // A bitmap without the folder.
    ASSERT_EQ(system(("rm -rf '" + folder + "'").c_str()), 0);
    InFolder in(demo);
    EXPECT_EQ(image_jpeg_test(0, 0), -2);
}

}  // namespace
