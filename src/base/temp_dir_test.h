// For tests: a fixture whose every test gets a fresh temporary directory,
// removed with all it holds afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace tolmere {

// Base is the gtest fixture to build on (::testing::TestWithParam<T> for a
// parameterised one).
template <class Base = ::testing::Test>
class TempDirTest : public Base {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolmere-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
};

}  // namespace tolmere
