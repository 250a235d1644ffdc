// HLS of one recorded Matroska file (VOD), apart from sockets: the playlists are made from the
// file's shared index (serve/file_index.hpp) alone, and a segment's frames are read from the
// file when it is asked for, so no file is read whole into memory.
//
// Segments begin at the main video track's key frames: each ends at the first key frame at or
// past segmentSeconds from its start (the last one at the end of the file). Their media
// sequence numbers count from 0. The AAC tracks fed beside the video go along, each frame
// into the segment of its time.
//
// Resources, named as for live paths (serve/hls_live.hpp): "index.m3u8" (multivariant),
// "stream.m3u8" (EXT-X-PLAYLIST-TYPE:VOD, EXT-X-ENDLIST, a PROGRAM-DATE-TIME from the file's
// absolute time), "init.mp4", "seg<M>.m4s". Files whose main track is audio are not offered
// (notFound).
#pragma once

#include <stdio.h>

#include <string_view>

#include "serve/file_index.hpp"
#include "serve/hls_live.hpp"

namespace kx::hls {

// The resource name of the file ix indexes (open as file, read with pread-like seeks by this
// call only). ready, notFound (no such resource, a segment number out of range, a frame that
// cannot be read: logged) or bad (a malformed name); never wait. Media is immutable.
Reply vodGet(const filestream::FileIndex &ix, FILE *file, std::string_view name, double segmentSeconds = 2.0);

}  // namespace kx::hls
