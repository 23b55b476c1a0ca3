#pragma once
// The fixture of the end-to-end tests that give files up: a sandbox whose
// trash is its own, since XDG_DATA_HOME points into it while a test runs.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "e2e/CliSandbox.h"

namespace qen::test {

class OwnTrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        DataHome = Sandbox.Folder() / "data";
        std::filesystem::create_directories(DataHome);
        ::setenv("XDG_DATA_HOME", DataHome.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

    std::filesystem::path TrashFiles() const { return DataHome / "Trash" / "files"; }

    CliSandbox Sandbox;
    std::filesystem::path DataHome;
};

}  // namespace qen::test
