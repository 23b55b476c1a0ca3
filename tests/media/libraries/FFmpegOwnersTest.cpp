#include "core/media/libraries/FFmpegOwners.h"

#include <gtest/gtest.h>

#include <string>

#include "core/media/libraries/FFmpegApi.h"
#include "core/media/libraries/LocalMediaInput.h"
#include "core/media/libraries/ffcompat/ResamplerOptions.h"
#include "media/MediaTestSupport.h"

namespace qen {
namespace {

const FFmpegApi* Api() {
    return FFmpegBinding::TryGet();
}

// What an FFmpeg call leaves behind its T** decides what the owner holds: the
// same object, a new one, or nothing when the call freed it. A wrong hand-back
// is a leak or a double free (the sanitizer build reports both).
TEST(FFmpegOwnersTest, OutParamTakesBackWhatTheCallLeft) {
    const FFmpegApi* ff = Api();
    if (ff == nullptr)
        GTEST_SKIP() << "FFmpeg libraries not loadable";

    OwnedAvDictionary dictionary;
    ff->av_dict_set(OutParam(dictionary), "first", "1", 0);  // allocates
    ASSERT_NE(dictionary, nullptr);
    ff->av_dict_set(OutParam(dictionary), "second", "2", 0);  // grows in place
    for (const char* key : {"first", "second"})
        EXPECT_NE(ff->av_dict_get(dictionary.get(), key, nullptr, 0), nullptr) << key;

    OwnedAvFrame frame(ff->av_frame_alloc());
    ASSERT_NE(frame, nullptr);
    const auto freeing = [ff](AVFrame** slot) { ff->av_frame_free(slot); };
    freeing(OutParam(frame));
    EXPECT_EQ(frame, nullptr);

    AVFrame* replacement = ff->av_frame_alloc();
    const auto replacing = [replacement](AVFrame** slot) { *slot = replacement; };
    replacing(OutParam(frame));
    EXPECT_EQ(frame.get(), replacement);

    // swr_alloc_set_opts2 frees the context it was given when it fails.
    OwnedSwrContext resampler(ff->swr_alloc());
    ASSERT_NE(resampler, nullptr);
    AVChannelLayout mono{};
    ff->av_channel_layout_default(&mono, 1);
    const int failed = ffcompat::SwrAllocSetOpts2(
        *ff, OutParam(resampler), &mono, AV_SAMPLE_FMT_S16, -5, &mono, AV_SAMPLE_FMT_S16, 44100);
    ff->av_channel_layout_uninit(&mono);
    EXPECT_LT(failed, 0);
    EXPECT_EQ(resampler, nullptr);
}

// A file FFmpeg cannot open: avformat_open_input frees the context, and the
// opener must neither keep nor free it again.
TEST(FFmpegOwnersTest, FailedOpenLeavesNothingBehind) {
    const FFmpegApi* ff = Api();
    if (ff == nullptr)
        GTEST_SKIP() << "FFmpeg libraries not loadable";
    test::ScratchFolder folder;
    test::WriteFile(folder / "garbage.mp4", std::string(5000, 'x'));
    const AVIOInterruptCB none{nullptr, nullptr};
    for (const auto& name : {"garbage.mp4", "missing.mp4"})
        EXPECT_ANY_THROW({ LocalMediaInput input(*ff, folder / name, none); }) << name;
}

}  // namespace
}  // namespace qen
