#include "platform/environment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#ifdef _WIN32
#include <windows.h>
#endif

#include "support/testutil.h"

namespace qarn::platform {
namespace {

constexpr char kName[] = "QARN_PLATFORM_ENVIRONMENT_TEST";

TEST(Environment, GetEnvAndGetNonEmptyEnv) {
  const std::string long_value(1000, 'v');  // longer than any first guess at the size
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::string> get, non_empty;
  } cases[] = {
      {nullptr, std::nullopt, std::nullopt},
      {"on", "on", "on"},
      {" 0 ", " 0 ", " 0 "},
      {long_value.c_str(), long_value, long_value},
#ifndef _WIN32  // the C runtime there cannot hold an empty value; see below
      {"", "", std::nullopt},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    testing::SetEnv(kName, c.value);
    EXPECT_EQ(GetEnv(kName), c.get);
    EXPECT_EQ(GetNonEmptyEnv(kName), c.non_empty);
    EXPECT_EQ(HasEnv(kName), c.get.has_value());
  }
  testing::SetEnv(kName, nullptr);
}

#ifdef _WIN32
// The process environment holds UTF-16: a value is read in full, as UTF-8,
// whatever the ANSI code page, and an empty value is set, not absent.
TEST(Environment, WindowsWideValues) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"QARN_PLATFORM_ENVIRONMENT_TEST", L"\u00e9t\u00e9 \u65e5\u672c"));
  EXPECT_EQ(GetEnv(kName), std::optional<std::string>("\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"QARN_PLATFORM_ENVIRONMENT_TEST", L""));
  EXPECT_EQ(GetEnv(kName), std::optional<std::string>(""));
  EXPECT_EQ(GetNonEmptyEnv(kName), std::nullopt);
  ::SetEnvironmentVariableW(L"QARN_PLATFORM_ENVIRONMENT_TEST", nullptr);
  EXPECT_EQ(GetEnv(kName), std::nullopt);
}
#endif

}  // namespace
}  // namespace qarn::platform
