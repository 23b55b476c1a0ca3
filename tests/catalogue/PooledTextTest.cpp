#include "core/catalogue/PooledText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qen {
namespace {

// Every kind of value answers as the std::optional<std::string> it stands
// for, through every way of making and copying it.
TEST(PooledTextTest, ReadsAsAnOptionalText) {
    const std::string longText(PooledText::kMaxPooledLength + 1, 'x');
    const std::optional<std::string> cases[] = {std::nullopt,  "",       "h264",
                                                "yuv420p10le", longText, std::string("a\0b", 3)};
    for (const auto& expected : cases) {
        const std::string name = expected ? "\"" + *expected + "\"" : "absent";
        const PooledText made(expected);
        PooledText assigned;
        assigned = expected ? PooledText(*expected) : PooledText(std::nullopt);
        const PooledText copied(made);
        PooledText moveSource(made);
        const PooledText moved(std::move(moveSource));
        for (const PooledText* text :
             {&made, static_cast<const PooledText*>(&assigned), &copied, &moved}) {
            EXPECT_EQ(text->has_value(), expected.has_value()) << name;
            EXPECT_EQ(static_cast<bool>(*text), expected.has_value()) << name;
            EXPECT_EQ(text->ToOptional(), expected) << name;
            EXPECT_TRUE(*text == expected) << name;
            EXPECT_EQ(text->value_or("fallback"), expected.value_or("fallback")) << name;
            EXPECT_EQ(*text == std::nullopt, !expected) << name;
            if (expected) {
                EXPECT_EQ(**text, *expected) << name;
                EXPECT_EQ((*text)->size(), expected->size()) << name;
                EXPECT_EQ(text->value(), *expected) << name;
                EXPECT_TRUE(*text == *expected) << name;
            } else {
                EXPECT_THROW(text->value(), std::bad_optional_access) << name;
            }
            EXPECT_TRUE(*text == made) << name;
        }
    }
}

TEST(PooledTextTest, EqualityKeepsAbsentEmptyAndTextsApart) {
    const std::string longA(100, 'a');
    const PooledText values[] = {PooledText(),      PooledText(""),    PooledText("aac"),
                                 PooledText("aad"), PooledText(longA), PooledText(longA + "b")};
    for (std::size_t i = 0; i < std::size(values); ++i) {
        for (std::size_t j = 0; j < std::size(values); ++j)
            EXPECT_EQ(values[i] == values[j], i == j) << i << " " << j;
    }
    // Separately made long texts are separate blocks, equal by their text.
    EXPECT_TRUE(PooledText(longA) == PooledText(std::string(longA)));
    EXPECT_FALSE(PooledText("") == std::nullopt);
    EXPECT_FALSE(PooledText() == "");
}

TEST(PooledTextTest, ShortTextsShareOneCopy) {
    const PooledText a("matroska,webm");
    const PooledText b(std::string("matroska,webm"));
    EXPECT_TRUE(a.IsPooled());
    EXPECT_EQ(&*a, &*b);
    const PooledText longText(std::string(PooledText::kMaxPooledLength + 1, 'z'));
    EXPECT_FALSE(longText.IsPooled());
    const PooledText copy = longText;
    EXPECT_EQ(&*copy, &*longText);
}

// The pool stops taking texts at its bound; later texts get blocks of
// their own and read the same. Runs in a child process, as it fills the
// pool of the process for good.
TEST(PooledTextTest, FullPoolStillGivesEveryText) {
    EXPECT_EXIT(
        {
            std::vector<PooledText> texts;
            for (std::size_t i = 0; i < PooledText::kMaxPooledTexts + 100; ++i)
                texts.emplace_back("codec " + std::to_string(i));
            bool ok = !texts.back().IsPooled();
            for (std::size_t i = 0; i < texts.size(); ++i)
                ok = ok && *texts[i] == "codec " + std::to_string(i);
            const PooledText again("codec 7");
            ok = ok && again.IsPooled() && &*again == &*texts[7];
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Copies made and dropped on many threads at once, of pooled texts and of
// shared blocks alike (the sanitizer builds check the counting).
TEST(PooledTextTest, CopiesAcrossThreads) {
    const PooledText shared(std::string(200, 's'));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&shared, t] {
            for (int i = 0; i < 2000; ++i) {
                std::vector<PooledText> copies(4, shared);
                copies.emplace_back("stream " + std::to_string((i + t) % 50));
                PooledText moved = std::move(copies.front());
                if (*moved != *shared || *copies.back() != "stream " + std::to_string((i + t) % 50))
                    std::abort();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(*shared, std::string(200, 's'));
}

}  // namespace
}  // namespace qen
