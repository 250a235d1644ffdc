// kxrecord against GStreamer's RTSP server and kxserve: the files it writes pass ffprobe and
// mkvmerge and decode picture by picture as the source; SIGTERM and the source's end finish the file
// cleanly, segments start on key frames, a size limit splits the recording into files that each
// start on a key frame and together hold every frame, and a write failure is an error exit
// with a message. H.265 streams are recorded into Matroska and refused for AVI.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/kxserve_process.hpp"
#include "tests/support/media_tools.hpp"
#include "tests/support/rtsp_peer.hpp"
#include "tests/support/wait.hpp"

namespace {

// Every test writes under kWork; work() below creates its parent first, since mkdir makes only one
// level at a time.
const std::string kScript = KX_TEST_SOURCE_DIR "/tests/peers/rtsp_gst_server.py";
const std::string kKxrecord = KX_TEST_BINARY_DIR "/bin/kxrecord";
const std::string kKxserve = KX_TEST_BINARY_DIR "/bin/kxserve";
const std::string kKxplay = KX_TEST_BINARY_DIR "/bin/kxplay";
const std::string kWork = KX_TEST_BINARY_DIR "/player-test/kxrecord";

// An existing folder makes mkdir fail without harm, so every test can call this before it writes.
std::string work() {
    mkdir(KX_TEST_BINARY_DIR "/player-test", 0755);
    mkdir(kWork.c_str(), 0755);
    return kWork;
}

// A file that cannot be stat'ed gives -1; the AVI refusal check below reads -1 as "no file was
// started".
off_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// An empty folder dir.
void fresh_dir(const std::string &dir) {
    // rm -rf clears whatever an earlier run left, so names_in later sees only this run's files;
    // the folder is then made again, empty.
    kxtest::run_process({"/bin/rm", "-rf", dir}, 10000);
    mkdir(dir.c_str(), 0755);
}

// Skips every entry whose name starts with a dot, which covers . and .., and sorts the rest so the
// order does not depend on readdir; a folder that cannot be opened gives an empty list.
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// ffprobe's flag of the first video packet ("K" for a key frame).
std::string first_packet_flags(const std::string &path) {
    // -read_intervals %+#1 reads just the first packet and csv=p=0 prints only its flags; only the
    // first character is kept, so empty output gives an empty string, which fails the comparison
    // with "K".
    const std::string flags = kxtest::tool_output({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                                                   "-read_intervals", "%+#1", "-show_entries", "packet=flags", "-of",
                                                   "csv=p=0", path});
    return flags.substr(0, 1);
}

// mkvmerge -J describes the file as JSON; a clean file here means exit status 0 and empty errors
// and warnings arrays.
void expect_clean_mkv(const std::string &path) {
    int status = -1;
    const std::string json = kxtest::tool_output({"/usr/bin/mkvmerge", "-J", path}, 60000, &status);
    EXPECT_EQ(status, 0) << json;
    EXPECT_NE(json.find("\"errors\": []"), std::string::npos) << json;
    EXPECT_NE(json.find("\"warnings\": []"), std::string::npos) << json;
}

// The recording's pictures are a run of the source's pictures, bit for bit.
void expect_run_of_source(const std::string &path, const std::vector<std::string> &source, size_t atLeast) {
    // One hash per decoded picture; ffprobe's frame count must equal their number, so no packet
    // went undecoded.
    const std::vector<std::string> ours = kxtest::decoded_hashes(path);
    ASSERT_GE(ours.size(), atLeast);
    EXPECT_EQ(kxtest::probe_stream(path, "nb_read_frames", true), std::to_string(ours.size()));
    // The recording may start anywhere in the source, so the first picture's place k is found and
    // the rest must follow it: 90 pictures from k=5 in a 100-picture source need 5+90 <= 100 and
    // must equal source pictures 5 to 94.
    auto first = std::find(source.begin(), source.end(), ours[0]);
    ASSERT_NE(first, source.end()) << "the first picture is none of the source's";
    const size_t k = size_t(first - source.begin());
    ASSERT_LE(k + ours.size(), source.size());
    EXPECT_TRUE(std::equal(ours.begin(), ours.end(), source.begin() + long(k)));
}

// The parameter is the output extension; INSTANTIATE_TEST_SUITE_P below runs each test once with
// mkv and once with avi.
class KxrecordFile : public ::testing::TestWithParam<const char *> {};

// A file source ends after 4 s: the recording ends with it and holds its pictures.
TEST_P(KxrecordFile, RecordsTheSourceBitExactUntilItEnds) {
    std::string why = kxtest::gst_peer_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    // 4 s at 25 frames/s gives 100 source pictures, of which at least 90 must reach the recording.
    const std::string clip = kxtest::small_clip(work(), "clip_160x120_25fps_4s", "160x120", 25, 4);
    ASSERT_FALSE(clip.empty());
    kxtest::RtspPeer peer;
    std::string error;
    ASSERT_TRUE(peer.start(kScript, {"--source", "file", "--clip", clip, "--lifetime", "60"}, &error)) << error;
    const std::string out = kWork + "/file." + GetParam();
    unlink(out.c_str());
    ASSERT_EQ(kxtest::run_process({kKxrecord, "--quiet", "--idle", "2", peer.url(), out}, 60000), 0);
    expect_run_of_source(out, kxtest::decoded_hashes(clip), 90);
    EXPECT_EQ(kxtest::probe_stream(out, "width,height"), "160\n120");
    EXPECT_EQ(kxtest::probe_stream(out, "r_frame_rate"), "25/1");
    // Only Matroska goes through mkvmerge; the AVI run is checked with ffprobe alone.
    if (std::string(GetParam()) == "mkv") expect_clean_mkv(out);
}

// A size limit of about two groups of pictures: the recording goes into several files named by
// their time, each at most the limit, each starting on a key frame and valid for ffprobe (and
// mkvmerge), and their pictures one after the other are the source's without a gap; the frame
// counts add up to the frames kxrecord says it recorded.
TEST_P(KxrecordFile, MaxSizeSplitsOnKeyFramesWithoutLosingFrames) {
    std::string why = kxtest::gst_peer_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string clip = kxtest::small_clip(work(), "clip_160x120_25fps_4s", "160x120", 25, 4);
    ASSERT_FALSE(clip.empty());
    const std::vector<std::string> source = kxtest::decoded_hashes(clip);
    // Every source picture must be distinct, or finding a file's first picture in the source could
    // give the wrong place.
    ASSERT_EQ(std::set<std::string>(source.begin(), source.end()).size(), source.size()) << "pictures repeat";
    kxtest::RtspPeer peer;
    std::string error;
    ASSERT_TRUE(peer.start(kScript, {"--source", "file", "--clip", clip, "--lifetime", "60"}, &error)) << error;
    const std::string ext = GetParam(), dir = work() + "/max-size-" + ext;
    fresh_dir(dir);
    // Each file must stay at or under this many bytes.
    const off_t limit = 60000;
    int status = -1;
    // kxrecord's own summary gives the frames recorded and the number of files, which the files on
    // disk must match.
    const std::string said = kxtest::tool_output(
        {kKxrecord, "--quiet", "--idle", "2", "--max-size", std::to_string(limit), peer.url(), dir + "/cam." + ext},
        60000, &status);
    ASSERT_EQ(status, 0) << said;
    unsigned long long recorded = 0, files = 0;
    // Both numbers must be read; a summary in any other form fails here and prints what was said.
    ASSERT_EQ(sscanf(said.c_str(), "kxrecord: %llu frames in %llu file", &recorded, &files), 2) << said;
    EXPECT_EQ(said.find("dropped"), std::string::npos) << said;

    const std::vector<std::string> names = names_in(dir);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names.size(), files);
    // Exactly one file keeps the given name cam.ext; the regex below also admits cam- plus eight
    // and six digits and an optional -number.
    EXPECT_EQ(std::count(names.begin(), names.end(), "cam." + ext), 1) << "the first file has the given name";
    // Files by their first picture's place in the source.
    std::vector<std::pair<size_t, std::vector<std::string>>> parts;
    unsigned long long counted = 0;
    for (const std::string &n : names) {
        SCOPED_TRACE(n);
        const std::string path = dir + "/" + n;
        EXPECT_TRUE(std::regex_match(n, std::regex("cam(-[0-9]{8}-[0-9]{6}(-[0-9]+)?)?\\." + ext))) << n;
        EXPECT_LE(file_size(path), limit);
        EXPECT_EQ(first_packet_flags(path), "K");
        if (ext == "mkv") expect_clean_mkv(path);
        std::vector<std::string> pictures = kxtest::decoded_hashes(path);
        ASSERT_FALSE(pictures.empty());
        EXPECT_EQ(kxtest::probe_stream(path, "nb_read_frames", true), std::to_string(pictures.size()));
        counted += pictures.size();
        // find gives the end when the picture is not in the source, which makes at equal
        // source.size() and fails the next check.
        const size_t at = size_t(std::find(source.begin(), source.end(), pictures[0]) - source.begin());
        ASSERT_LT(at, source.size()) << "the first picture is none of the source's";
        parts.emplace_back(at, std::move(pictures));
    }
    EXPECT_EQ(counted, recorded);
    // Pairs sort by their first element, so the files go into source order whatever their names;
    // their pictures are then joined.
    std::sort(parts.begin(), parts.end());
    std::vector<std::string> all;
    for (const auto &p : parts) all.insert(all.end(), p.second.begin(), p.second.end());
    // Across all files at least 75 of the 100 source pictures must arrive.
    ASSERT_GE(all.size(), 75u);
    // The joined pictures must be one unbroken run from the earliest file's place: a gap or an
    // overlap between files shifts every later picture and breaks the equality.
    ASSERT_LE(parts[0].first + all.size(), source.size());
    EXPECT_TRUE(std::equal(all.begin(), all.end(), source.begin() + long(parts[0].first)))
        << "the files together are not the source's pictures one after the other";
}

INSTANTIATE_TEST_SUITE_P(Formats, KxrecordFile, ::testing::Values("mkv", "avi"));

// kxserve --live loops an H.264 file: the recording starts on one of its key frames and follows
// the looped source picture by picture; kxserve --root serves the recording and kxplay's
// pictures of it are those again, bit for bit.
TEST(Kxrecord, RecordingFromKxservePlaysBackThroughKxserveRootBitExact) {
    const std::string clip = kxtest::small_clip(work(), "clip_160x120_25fps_4s", "160x120", 25, 4);
    ASSERT_FALSE(clip.empty());
    // kxserve --live is given a raw Annex B stream, so the clip's video is copied out with
    // h264_mp4toannexb and no re-encoding, keeping every picture the same.
    const std::string annexB = kWork + "/clip_160x120_25fps_4s.h264";
    ASSERT_EQ(kxtest::run_process({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", clip, "-c:v",
                                   "copy", "-bsf:v", "h264_mp4toannexb", "-f", "h264", annexB},
                                  60000),
              0);
    const std::vector<std::string> source = kxtest::decoded_hashes(clip);
    // 100 pictures: 4 s at 25 frames/s.
    ASSERT_EQ(source.size(), 100u);
    const std::string dir = work() + "/served";
    fresh_dir(dir);
    kxtest::KxServe live;
    // Port 0 lets the system pick a free port; port() reports the one bound, and the URL is built
    // from it.
    ASSERT_TRUE(live.start(kKxserve, {"--listen", "127.0.0.1:0", "--live", "/cam=" + annexB, "--quiet"}))
        << live.output();
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(live.port()) + "/cam";
    // Longer than the clip, so the loop's seam is inside the recording.
    ASSERT_EQ(kxtest::run_process({kKxrecord, "--quiet", "--seconds", "5", url, dir + "/rec.mkv"}, 60000), 0);
    EXPECT_EQ(live.stop(), 0);
    expect_clean_mkv(dir + "/rec.mkv");
    const std::vector<std::string> recorded = kxtest::decoded_hashes(dir + "/rec.mkv");
    // 5 s at 25 frames/s is about 125 pictures; requiring 110, more than the clip's 100, means the
    // recording runs past the loop's seam.
    ASSERT_GE(recorded.size(), 110u);
    EXPECT_EQ(kxtest::probe_stream(dir + "/rec.mkv", "nb_read_frames", true), std::to_string(recorded.size()));
    const size_t start = size_t(std::find(source.begin(), source.end(), recorded[0]) - source.begin());
    ASSERT_LT(start, source.size()) << "the first picture is none of the source's";
    // The check takes the source's key frames to be every 25th picture, so a start on one is a
    // place divisible by 25.
    EXPECT_EQ(start % 25, 0u) << "the recording does not start on a key frame";
    // The modulo wraps the index across the loop: with start 75, recorded picture 30 must be
    // source picture (75+30)%100 = 5.
    for (size_t i = 0; i < recorded.size(); ++i)
        ASSERT_EQ(recorded[i], source[(start + i) % source.size()]) << "picture " << i;

    kxtest::KxServe files;
    // A second kxserve serves the folder with --root, so the recording is reached as /rec.mkv.
    ASSERT_TRUE(files.start(kKxserve, {"--listen", "127.0.0.1:0", "--root", dir, "--quiet"})) << files.output();
    const std::string y4m = kWork + "/served.y4m";
    unlink(y4m.c_str());
    int status = -1;
    const std::string report = kxtest::tool_output(
        {kKxplay, "--timeout", "15", "--quiet", "--frames", std::to_string(recorded.size()), "--y4m", y4m,
         "rtsp://127.0.0.1:" + std::to_string(files.port()) + "/rec.mkv"},
        60000, &status);
    EXPECT_EQ(status, 0) << report;
    EXPECT_EQ(kxtest::decoded_hashes(y4m), recorded) << report;
    EXPECT_EQ(files.stop(), 0);
}

// ffmpeg's first n pictures of an RTSP URL (over TCP), one MD5 each.
std::vector<std::string> rtsp_pictures(const std::string &url, size_t n) {
    // framemd5 writes one line per picture with the hash as its last comma-separated field; header
    // lines start with #.
    std::istringstream in(kxtest::tool_output({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport",
                                               "tcp", "-i", url, "-map", "0:v:0", "-frames:v", std::to_string(n),
                                               "-pix_fmt", "yuv420p", "-f", "framemd5", "-"},
                                              60000));
    std::vector<std::string> hashes;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // rfind(',') + 1 takes the text after the last comma, from which spaces are removed; a
        // line with no comma gives npos, and +1 wraps it to 0, keeping the whole line.
        std::string h = line.substr(line.rfind(',') + 1);
        h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
        hashes.push_back(h);
    }
    return hashes;
}

// kxserve --live loops a libx265 file (an IDR picture a second): the recording is H.265 in
// Matroska that mkvmerge takes, starts on one of the key frames and follows the looped source
// picture by picture; kxserve --root serves it back and ffmpeg's pictures of it are those
// again. The same stream into an .avi file ends with a message and leaves no file.
TEST(Kxrecord, RecordsH265FromKxserveAndServesItBackBitExact) {
    const std::string clip = work() + "/x265_160x120_25fps_4s.h265";
    // keyint=25 gives a key frame every 25 pictures, which the start % 25 check relies on, and
    // bframes=0 keeps decode order equal to display order.
    ASSERT_TRUE(kxtest::ffmpeg_once(clip, {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-frames:v", "100",
                                           "-c:v", "libx265", "-x265-params", "keyint=25:bframes=0:log-level=error",
                                           "-f", "hevc"}));
    const std::vector<std::string> source = kxtest::decoded_hashes(clip);
    ASSERT_EQ(source.size(), 100u);
    const std::string dir = work() + "/served265";
    fresh_dir(dir);
    kxtest::KxServe live;
    ASSERT_TRUE(live.start(kKxserve, {"--listen", "127.0.0.1:0", "--live", "/cam=" + clip, "--quiet"}))
        << live.output();
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(live.port()) + "/cam";
    ASSERT_EQ(kxtest::run_process({kKxrecord, "--quiet", "--seconds", "5", url, dir + "/rec.mkv"}, 60000), 0);
    int status = -1;
    // sh -c adds 2>&1 so the refusal message is in the output; each argument is wrapped in single
    // quotes for the shell.
    const std::string said = kxtest::tool_output(
        {"/bin/sh", "-c", "'" + kKxrecord + "' --quiet --seconds 5 '" + url + "' '" + dir + "/rec.avi' 2>&1"}, 60000,
        &status);
    // Exit status 1, a message naming H.265 and .mkv, and no rec.avi on disk together make the
    // expected refusal.
    EXPECT_EQ(status, 1) << said;
    EXPECT_NE(said.find("H.265"), std::string::npos) << said;
    EXPECT_NE(said.find(".mkv"), std::string::npos) << said;
    EXPECT_EQ(file_size(dir + "/rec.avi"), -1) << "an AVI file was started";
    EXPECT_EQ(live.stop(), 0);

    const std::string rec = dir + "/rec.mkv";
    expect_clean_mkv(rec);
    // mkvmerge must name the track's codec as HEVC as well as ffprobe's hevc below.
    EXPECT_NE(kxtest::tool_output({"/usr/bin/mkvmerge", "-J", rec}).find("\"codec\": \"HEVC/H.265/MPEG-H\""),
              std::string::npos);
    EXPECT_EQ(kxtest::probe_stream(rec, "codec_name,width,height"), "hevc\n160\n120");
    EXPECT_EQ(kxtest::probe_stream(rec, "r_frame_rate"), "25/1");
    const std::vector<std::string> recorded = kxtest::decoded_hashes(rec);
    ASSERT_GE(recorded.size(), 110u);
    EXPECT_EQ(kxtest::probe_stream(rec, "nb_read_frames", true), std::to_string(recorded.size()));
    const size_t start = size_t(std::find(source.begin(), source.end(), recorded[0]) - source.begin());
    ASSERT_LT(start, source.size()) << "the first picture is none of the source's";
    EXPECT_EQ(start % 25, 0u) << "the recording does not start on a key frame";
    for (size_t i = 0; i < recorded.size(); ++i)
        ASSERT_EQ(recorded[i], source[(start + i) % source.size()]) << "picture " << i;

    kxtest::KxServe files;
    ASSERT_TRUE(files.start(kKxserve, {"--listen", "127.0.0.1:0", "--root", dir, "--quiet"})) << files.output();
    // Only the first 60 pictures are pulled through ffmpeg over TCP and compared with the start of
    // the recording.
    const std::vector<std::string> served =
        rtsp_pictures("rtsp://127.0.0.1:" + std::to_string(files.port()) + "/rec.mkv", 60);
    EXPECT_EQ(served, std::vector<std::string>(recorded.begin(), recorded.begin() + 60));
    EXPECT_EQ(files.stop(), 0);
}

// Runs argv[0] as a path, since posix_spawn does no PATH search, with stdout sent to /dev/null and
// stderr left as it is; args points into argv's strings, which outlive the call. Gives -1 if
// spawning fails.
pid_t spawn(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Polls waitpid without blocking every 10 ms for up to 30 s; a child still running then is killed
// and reaped so it leaves no zombie, and -1 is returned. A child ended by a signal also gives -1,
// so only a normal exit yields its code.
int exit_status(pid_t pid) {
    int status = 0;
    bool done = kxtest::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30),
                                   std::chrono::milliseconds(10));
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Kxrecord, SigtermFinishesTheFileCleanly) {
    std::string why = kxtest::gst_peer_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    kxtest::RtspPeer peer;
    std::string error;
    ASSERT_TRUE(peer.start(kScript, {"--source", "live", "--lifetime", "60"}, &error)) << error;
    const std::string out = work() + "/live.mkv";
    unlink(out.c_str());
    // spawn rather than run_process, so the test can send SIGTERM while kxrecord is still
    // recording.
    pid_t pid = spawn({kKxrecord, "--quiet", peer.url(), out});
    ASSERT_GT(pid, 0);
    // Some frames are in the file (beyond its head and tracks), then the program is told to stop.
    ASSERT_TRUE(kxtest::eventually([&] { return file_size(out) > 20000; }, std::chrono::seconds(30),
                                   std::chrono::milliseconds(20)));
    // After SIGTERM the exit code must be 0, mkvmerge must find the file clean, and the decoded
    // and probed frame counts must agree.
    kill(pid, SIGTERM);
    ASSERT_EQ(exit_status(pid), 0);
    expect_clean_mkv(out);
    const std::vector<std::string> pictures = kxtest::decoded_hashes(out);
    EXPECT_GT(pictures.size(), 0u);
    EXPECT_EQ(kxtest::probe_stream(out, "nb_read_frames", true), std::to_string(pictures.size()));
}

TEST(Kxrecord, SegmentsStartOnKeyFrames) {
    std::string why = kxtest::gst_peer_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    kxtest::RtspPeer peer;
    std::string error;
    ASSERT_TRUE(peer.start(kScript, {"--source", "live", "--lifetime", "60"}, &error)) << error;
    const std::string dir = work() + "/segments";
    fresh_dir(dir);
    // One-second segments over 3.5 s must leave at least two files.
    ASSERT_EQ(kxtest::run_process({kKxrecord, "--quiet", "--segment", "1", "--seconds", "3.5", peer.url(),
                                   dir + "/cam.mkv"},
                                  60000),
              0);
    const std::vector<std::string> names = names_in(dir);
    ASSERT_GE(names.size(), 2u);
    for (const std::string &n : names) {
        EXPECT_EQ(n.compare(0, 4, "cam-"), 0) << n;
        // A name is cam-, eight digits, a dash, six digits and .mkv, so its length equals the
        // pattern's 23 characters.
        EXPECT_EQ(n.size(), strlen("cam-YYYYmmdd-HHMMSS.mkv")) << n;
        const std::string path = dir + "/" + n;
        expect_clean_mkv(path);
        EXPECT_EQ(first_packet_flags(path), "K") << n;
        EXPECT_FALSE(kxtest::decoded_hashes(path).empty()) << n;
    }
}

TEST(Kxrecord, WriteFailureIsAnErrorExitWithAMessage) {
    std::string why = kxtest::gst_peer_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    kxtest::RtspPeer peer;
    std::string error;
    ASSERT_TRUE(peer.start(kScript, {"--source", "live", "--lifetime", "60"}, &error)) << error;
    const std::string full = work() + "/full.mkv";
    unlink(full.c_str());
    // Writes to /dev/full fail with no space left, so through this link kxrecord must exit with
    // status 1 and a message containing "failed".
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    int status = -1;
    const std::string said = kxtest::tool_output(
        {"/bin/sh", "-c", "'" + kKxrecord + "' --quiet --seconds 20 '" + peer.url() + "' '" + full + "' 2>&1"}, 60000,
        &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(said.find("failed"), std::string::npos) << said;
    // Removing the link lets a later run's symlink call succeed, as symlink fails on an existing
    // name.
    unlink(full.c_str());
}

TEST(Kxrecord, HelpAndUsage) {
    const std::string help = kxtest::tool_output({kKxrecord, "--help"});
    EXPECT_NE(help.find("--segment"), std::string::npos);
    EXPECT_NE(help.find("--max-size"), std::string::npos);
    // Each command line must give exit status 2: an .mp4 output, a size of zero, negative or in
    // exponent form, or --max-size with no value.
    const std::vector<std::vector<std::string>> wrong = {
        {"rtsp://127.0.0.1/x", "out.mp4"},
        {"--max-size", "0", "rtsp://127.0.0.1/x", "out.mkv"},
        {"--max-size", "-1", "rtsp://127.0.0.1/x", "out.mkv"},
        {"--max-size", "1e6", "rtsp://127.0.0.1/x", "out.mkv"},
        {"rtsp://127.0.0.1/x", "out.mkv", "--max-size"},
    };
    for (const std::vector<std::string> &args : wrong) {
        std::vector<std::string> argv{kKxrecord};
        argv.insert(argv.end(), args.begin(), args.end());
        int status = -1;
        kxtest::tool_output(argv, 10000, &status);
        // The first two arguments are printed to tell the failing row apart.
        EXPECT_EQ(status, 2) << args[0] << " " << args[1];
    }
}

}  // namespace
