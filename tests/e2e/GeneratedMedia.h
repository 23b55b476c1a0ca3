#pragma once
// A small library for the end-to-end runs, made with ffmpeg's lavfi sources
// once per build tree and copied into each test's own folder: a video and
// its re-encode at twice the size, an image and its resized copy, and one
// unrelated file of each kind.

#include <filesystem>
#include <string>
#include <vector>

#include "media/MediaTestSupport.h"

namespace qen::test {

struct GeneratedMedia {
    std::string Videos;  // folder holding Clip, ClipCopy, OtherVideo
    std::string Images;  // folder holding Photo, PhotoCopy, OtherImage
    std::string Clip, ClipCopy, OtherVideo;
    std::string Photo, PhotoCopy, OtherImage;
};

// The source files in the build tree; empty paths when ffmpeg is missing.
inline const std::vector<std::string>& GeneratedMediaSources() {
    static const std::vector<std::string> sources = [] {
        const std::string clip =
            MakeMedia("e2e-clip.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=6", "-c:v",
                                       "libx264", "-pix_fmt", "yuv420p"});
        const std::string copy =
            clip.empty()
                ? ""
                : MakeMedia("e2e-clip-640.mp4", {"-i", clip, "-vf", "scale=640:480", "-c:v",
                                                 "libx264", "-pix_fmt", "yuv420p"});
        const std::string other =
            MakeMedia("e2e-other.mp4", {"-f", "lavfi", "-i", "mandelbrot=s=320x240:r=25", "-t", "6",
                                        "-c:v", "libx264", "-pix_fmt", "yuv420p"});
        const std::string photo = MakeMedia(
            "e2e-photo.png", {"-f", "lavfi", "-i", "testsrc=s=400x300", "-frames:v", "1"});
        const std::string photoCopy =
            photo.empty() ? ""
                          : MakeMedia("e2e-photo-small.jpg", {"-i", photo, "-vf", "scale=200:150"});
        const std::string otherImage =
            MakeMedia("e2e-other.png",
                      {"-f", "lavfi", "-i", "life=s=400x300:seed=7:mold=10", "-frames:v", "1"});
        return std::vector<std::string>{clip, copy, other, photo, photoCopy, otherImage};
    }();
    return sources;
}

inline bool HaveGeneratedMedia() {
    for (const std::string& source : GeneratedMediaSources())
        if (source.empty())
            return false;
    return true;
}

// Copies the library into <folder>/videos and <folder>/images.
inline GeneratedMedia CopyGeneratedMedia(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    const auto& s = GeneratedMediaSources();
    GeneratedMedia m;
    m.Videos = (folder / "videos").string();
    m.Images = (folder / "images").string();
    fs::create_directories(m.Videos);
    fs::create_directories(m.Images);
    const auto place = [](const std::string& source, const std::string& target) {
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        return target;
    };
    m.Clip = place(s[0], m.Videos + "/clip.mp4");
    m.ClipCopy = place(s[1], m.Videos + "/clip-640.mp4");
    m.OtherVideo = place(s[2], m.Videos + "/other.mp4");
    m.Photo = place(s[3], m.Images + "/photo.png");
    m.PhotoCopy = place(s[4], m.Images + "/photo-small.jpg");
    m.OtherImage = place(s[5], m.Images + "/other.png");
    return m;
}

}  // namespace qen::test
