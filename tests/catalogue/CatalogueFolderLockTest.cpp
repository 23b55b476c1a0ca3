// The run lock of a catalogue folder: which holders exclude which, what the
// refused one is told, and that the lock goes with its holder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/catalogue/CatalogueFolderLock.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

using Access = CatalogueFolderLock::Access;

std::string ReadLockFile(const test::ScratchFolder& folder) {
    std::ifstream in(folder / std::string(CatalogueFolderLock::kFileName), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CatalogueFolderLockTest, WritersExcludeEveryoneAndReadersShare) {
    const std::string self = "process " + std::to_string(::getpid());
    const struct {
        const char* Name;
        Access Held;
        Access Wanted;
        const char* Refusal;  // null: granted
    } cases[] = {
        {"writer after writer", Access::Exclusive, Access::Exclusive,
         "in use by another qen-cli process (process "},
        {"reader after writer", Access::Exclusive, Access::Shared,
         "in use by another qen-cli process (process "},
        {"writer after reader", Access::Shared, Access::Exclusive,
         "in use by another qen-cli process reading it."},
        {"reader after reader", Access::Shared, Access::Shared, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::ScratchFolder folder;
        const CatalogueFolderLock held = CatalogueFolderLock::Acquire(folder.Path(), c.Held);
        ASSERT_TRUE(held.IsHeld());
        std::optional<std::string> refusal;
        try {
            const CatalogueFolderLock second =
                CatalogueFolderLock::Acquire(folder.Path(), c.Wanted);
            EXPECT_TRUE(second.IsHeld());
        } catch (const CatalogueFolderBusy& busy) {
            refusal = busy.what();
        }
        if (!c.Refusal) {
            EXPECT_FALSE(refusal) << *refusal;
            continue;
        }
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->find("The catalogue folder '" + folder.Path() + "' is in use by "), 0u)
            << *refusal;
        EXPECT_NE(refusal->find(c.Refusal), std::string::npos) << *refusal;
        if (c.Held == Access::Exclusive)
            EXPECT_NE(refusal->find(self + ")."), std::string::npos) << *refusal;
        EXPECT_NE(refusal->find(
                      "Run this command again when it has finished, or give another --db folder."),
                  std::string::npos);
    }
}

TEST(CatalogueFolderLockTest, ReleasedLockIsFreeAndForgetsItsHolder) {
    test::ScratchFolder folder;
    {
        const CatalogueFolderLock writer =
            CatalogueFolderLock::Acquire(folder.Path(), Access::Exclusive);
        EXPECT_EQ(ReadLockFile(folder), std::to_string(::getpid()));
    }
    EXPECT_EQ(ReadLockFile(folder), "");
    std::optional<CatalogueFolderLock> moved;
    moved.emplace(CatalogueFolderLock::Acquire(folder.Path(), Access::Exclusive));
    const CatalogueFolderLock kept = std::move(*moved);
    moved.reset();  // the moved-from lock releases nothing
    EXPECT_THROW(CatalogueFolderLock::Acquire(folder.Path(), Access::Shared), CatalogueFolderBusy);
}

TEST(CatalogueFolderLockTest, FolderThatCannotHoldTheFileIsNotLocked) {
    test::ScratchFolder folder;
    const CatalogueFolderLock lock =
        CatalogueFolderLock::Acquire(folder / "missing", Access::Exclusive);
    EXPECT_FALSE(lock.IsHeld());
}

}  // namespace
}  // namespace qen
