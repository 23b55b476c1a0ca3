/*
 * Checks how a duplicate item is built from a catalogue entry and its media streams, and the texts
 * it computes. The helpers build video and audio streams and an entry with a fixed folder, a
 * 4242-byte catalogue size and a 90 s duration. The tests check which streams the constructor
 * describes and how missing texts and missing media show. They also check that images take their
 * format from the extension and their size from the file on disk, that bit rates round half to
 * even, and that a path change notifies only when the text differs.
 */
#include "core/engine/model/DuplicateItem.h"

#include <gtest/gtest.h>

#include "core/catalogue/FileEntry.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

using Stream = MediaInfo::StreamInfo;

// attached marks a cover-art stream, which SelectVideoStream ranks below real video.
Stream Video(std::string codec, int width, int height, bool attached = false) {
    Stream s;
    s.CodecType = "video";
    s.CodecName = std::move(codec);
    s.Width = width;
    s.Height = height;
    s.IsAttachedPicture = attached;
    return s;
}

Stream Audio(std::string codec, int channels, std::int64_t bitRate = 0) {
    Stream s;
    // Audio streams here carry "Audio" while video carries "video", and the item tests still
    // expect these streams to be described as audio.
    s.CodecType = "Audio";
    s.CodecName = std::move(codec);
    s.Channels = channels;
    s.BitRate = bitRate;
    // Six channels give the "5.1" layout, the text AudioChannel must show for the ac3 stream.
    s.ChannelLayout = channels == 6 ? "5.1" : "stereo";
    return s;
}

// 4242 is only the catalogue's size. An item built from a path that exists on disk reports the
// file's real length instead.
FileEntry EntryWith(std::string path, std::vector<Stream> streams, bool image = false) {
    FileEntry entry;
    entry._Path = std::move(path);
    entry.Folder = "/media";
    entry.FileSize = 4242;
    entry.SetIsImage(image);
    MediaInfo info;
    info.Streams = std::move(streams);
    info.Duration = TimeSpan::FromSeconds(90);
    entry.mediaInfo = info;
    return entry;
}

// -1 means no video stream. A png still loses to h264 even when larger, and an attached picture
// loses to real video. When only a cover and an mjpeg remain, the larger area wins whatever the
// codec's case. Equal areas, 640x480 against 480x640, keep the first stream. A 0x0 video is still
// chosen over none.
TEST(DuplicateItemTest, SelectVideoStreamPrefersRealVideoOverCoversAndStillCodecs) {
    const struct {
        const char* name;
        std::vector<Stream> streams;
        int expected;
    } cases[] = {
        {"no streams", {}, -1},
        {"audio only", {Audio("aac", 2)}, -1},
        {"real video beats larger png cover",
         {Video("png", 3000, 3000), Video("h264", 640, 480)},
         1},
        {"real video beats attached picture",
         {Video("h264", 320, 240), Video("mjpeg", 1920, 1080, true)},
         0},
        {"only cover and mjpeg: larger wins",
         {Video("mjpeg", 100, 100, true), Video("MJPEG", 200, 200)},
         1},
        {"first of equal areas", {Video("h264", 640, 480), Video("hevc", 480, 640)}, 0},
        {"0x0 stream still chosen", {Audio("aac", 2), Video("h264", 0, 0)}, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DuplicateItem::SelectVideoStream(c.streams), c.expected) << c.name;
}

// The video is the third stream, after two audio streams, so the chosen index is not simply 0. Bit
// rates arrive in bits: 1500 and 2500 both round to 2 kb/s. FrameSizeInt is width plus height,
// 1920 + 1080 = 3000. The difference 0.25 becomes a similarity of (1 - 0.25) x 100 = 75.
TEST(DuplicateItemTest, VideoEntryDescribesChosenStreams) {
    Stream video = Video("h264", 1920, 1080);
    video.BitRate = 1500;
    video.FrameRate = 29.97f;
    video.HdrFormat = "HDR10";
    FileEntry entry = EntryWith("/media/none/clip.mp4",
                                {Audio("ac3", 6, 2500), Audio("aac", 2), video, Audio("mp3", 6)});
    const Guid group = Guid::NewGuid();
    const DuplicateItem item(entry, 0.25f, group, DuplicateFlags::PHashMatched);

    EXPECT_EQ(item.GroupId, group);
    EXPECT_EQ(item.Flags, DuplicateFlags::PHashMatched);
    EXPECT_EQ(item.Path(), "/media/none/clip.mp4");
    EXPECT_EQ(item.Folder, "/media");
    EXPECT_EQ(item.Duration, TimeSpan::FromSeconds(90));
    EXPECT_EQ(item.Format, "h264");
    EXPECT_EQ(item.FrameSize, "1920x1080");
    EXPECT_EQ(item.FrameSizeInt, 3000);
    EXPECT_EQ(item.BitRateKbs, 2);
    EXPECT_FLOAT_EQ(item.Fps, 29.97f);
    EXPECT_EQ(item.HdrFormat, "HDR10");
    EXPECT_EQ(item.HdrFormatRank(), 2);
    // Of two 6-channel streams the first one is described.
    EXPECT_EQ(item.AudioFormat, "ac3");
    EXPECT_EQ(item.AudioChannel, "5.1");
    EXPECT_EQ(item.AudioBitRateKbs, 2);
    EXPECT_EQ(item.SizeLong, 4242);  // the file does not exist: the catalogue's size
    EXPECT_FLOAT_EQ(item.Similarity, 75.0f);
    EXPECT_FALSE(item.IsImage);
    // The expected depths match the number of separators in each tested path: 3 here, 2 for
    // C:\a\b.mp4, and 0 for an empty path.
    EXPECT_EQ(item.FolderDepth(), 3);
}

// Streams without a codec name or channel layout give "<Unknown>". The HDR text stays empty
// because the stream set none.
TEST(DuplicateItemTest, MissingTextsBecomeUnknownAndAbsentMediaLeavesTextsAbsent) {
    Stream video = Video("", 10, 10);
    video.CodecName.reset();
    Stream audio = Audio("", 2);
    audio.CodecName.reset();
    audio.ChannelLayout.reset();
    const DuplicateItem described(EntryWith("/m/a.mkv", {video, audio}), 0, Guid{},
                                  DuplicateFlags::None);
    EXPECT_EQ(described.Format, "<Unknown>");
    EXPECT_EQ(described.AudioFormat, "<Unknown>");
    EXPECT_EQ(described.AudioChannel, "<Unknown>");
    EXPECT_EQ(described.HdrFormat, "");

    FileEntry bare = EntryWith("/m/b.mkv", {});
    const DuplicateItem empty(bare, 0, Guid{}, DuplicateFlags::None);
    EXPECT_FALSE(empty.FrameSize.has_value());
    EXPECT_FALSE(empty.Format.has_value());
    EXPECT_FALSE(empty.AudioFormat.has_value());
    // The duration comes out zero although EntryWith gave the media info 90 s, so an entry with no
    // streams does not pass its duration on. A difference of 0 gives a similarity of 100.
    EXPECT_EQ(empty.Duration, TimeSpan());
    EXPECT_FLOAT_EQ(empty.Similarity, 100.0f);
    bare.mediaInfo.reset();
    // With no media info at all the frame size stays absent, as it does with an empty stream list.
    EXPECT_FALSE(DuplicateItem(bare, 0, Guid{}, DuplicateFlags::None).FrameSize.has_value());
}

// The format is the extension in its own case, "JPG", not the codec. The frame size comes from the
// first stream, and 800 + 600 = 1400. Images get no duration, and their size is the file's present
// length.
TEST(DuplicateItemTest, ImageTakesFirstStreamSizeExtensionAndCurrentLength) {
    test::ScratchFolder scratch;
    const std::string path = scratch.Write("Photo.JPG", std::string(10, 'x'));
    const DuplicateItem item(
        EntryWith(path, {Video("mjpeg", 800, 600), Video("png", 10, 10)}, true), 0.5f, Guid{},
        DuplicateFlags::GrayscaleMatched);
    EXPECT_TRUE(item.IsImage);
    EXPECT_EQ(item.Format, "JPG");
    EXPECT_EQ(item.FrameSize, "800x600");
    EXPECT_EQ(item.FrameSizeInt, 1400);
    EXPECT_EQ(item.Duration, TimeSpan());
    EXPECT_EQ(item.SizeLong, 10);  // the file's present length, not the catalogue's 4242
    EXPECT_FALSE(item.AudioFormat.has_value());

    const DuplicateItem noExtension(EntryWith(scratch / "README", {}, true), 0, Guid{},
                                    DuplicateFlags::None);
    EXPECT_EQ(noExtension.Format, "");
}

// Bits are divided by 1000 and halves go to the even neighbour: 500 -> 0, 1500 -> 2, 2500 -> 2,
// 3500 -> 4. Negative values round the same way, so -1500 -> -2.
TEST(DuplicateItemTest, BitRatesRoundHalvesToEven) {
    const struct {
        std::int64_t bits, kbs;
    } cases[] = {{0, 0},    {499, 0},  {500, 0},      {501, 1},   {1500, 2},
                 {2500, 2}, {3500, 4}, {128000, 128}, {-1500, -2}};
    for (const auto& c : cases)
        EXPECT_EQ(DuplicateItem::BitsToKbsRounded(c.bits), c.kbs) << c.bits;
}

// The offset shows only with the PartialClip flag and a non-zero offset. Hours wrap at 24: 26 h 7
// s shows as 02:00:07.
TEST(DuplicateItemTest, ComputedTexts) {
    DuplicateItem item;
    const struct {
        DuplicateFlags flags;
        std::int64_t seconds;
        const char* expected;
    } offsets[] = {
        {DuplicateFlags::None, 65, ""},
        {DuplicateFlags::PartialClip, 0, ""},
        {DuplicateFlags::PartialClip, 65, "@ 00:01:05"},
        {DuplicateFlags::PartialClip | DuplicateFlags::AiMatched, 26 * 3600 + 7, "@ 02:00:07"},
    };
    for (const auto& c : offsets) {
        item.Flags = c.flags;
        item.PartialClipOffset = TimeSpan(c.seconds * TimeSpan::kTicksPerSecond);
        EXPECT_EQ(item.PartialClipOffsetDisplay(), c.expected) << c.seconds;
    }
    // Flags still hold the last row's value, which includes AiMatched.
    EXPECT_TRUE(item.IsAiMatched());

    const struct {
        const char* hdr;
        int rank;
    } ranks[] = {{"Dolby Vision", 4}, {"HDR10+", 3}, {"HDR10", 2},
                 {"HLG", 1},          {"hdr10", 0},  {"", 0}};
    for (const auto& c : ranks) {
        item.HdrFormat = c.hdr;
        EXPECT_EQ(item.HdrFormatRank(), c.rank) << c.hdr;
    }
    EXPECT_EQ(DuplicateItem().FolderDepth(), 0);
}

// Setting the same text again raises nothing, but a change of letter case counts as a change, so
// three calls give two "Path" events. The sender passed is the item itself.
TEST(DuplicateItemTest, PathNotifiesOnlyOnChange) {
    DuplicateItem item;
    std::vector<std::string> names;
    const ViewModelBase* sender = nullptr;
    item.PropertyChanged.Subscribe([&](const ViewModelBase& s, const std::string& name) {
        sender = &s;
        names.push_back(name);
    });
    item.SetPath("C:\\a\\b.mp4");
    item.SetPath("C:\\a\\b.mp4");
    item.SetPath("C:\\a\\B.mp4");
    EXPECT_EQ(names, (std::vector<std::string>{"Path", "Path"}));
    EXPECT_EQ(sender, &item);
    EXPECT_EQ(item.FolderDepth(), 2);

    DuplicateItem copy = item;  // a copy starts without subscribers
    copy.SetPath("/x");
    EXPECT_EQ(names.size(), 2u);
}

}  // namespace
}  // namespace qen
