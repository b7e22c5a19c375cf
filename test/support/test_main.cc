// The main of every test program. The test programs of one directory are
// built as one executable (one compile of GoogleTest and of the headers
// they share, one link); CTest runs that executable once per program with
//   --vek-test-files=test/a/x_test.cc,test/a/y_test.cc
// and only the tests defined in those files run, each program in its own
// process as before. Without the flag every test runs. A --gtest_filter
// given as well still narrows the run.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::string_view kFilesFlag = "--vek-test-files=";

std::vector<std::string> split_files(std::string_view list) {
  std::vector<std::string> files;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view file = list.substr(0, comma);
    if (!file.empty())
      files.emplace_back(file);
    if (comma == std::string_view::npos)
      break;
    list.remove_prefix(comma + 1);
  }
  return files;
}

// FILE names a source relative to the source tree; PATH is where a test
// says it was defined (the source's full path).
bool defined_in(std::string_view path, const std::vector<std::string> &files) {
  for (const std::string &file : files) {
    if (path == file)
      return true;
    if (path.size() > file.size() && path.ends_with(file) &&
        path[path.size() - file.size() - 1] == '/')
      return true;
  }
  return false;
}

// Leaves out every test not defined in FILES by adding it to the negative
// patterns of the filter. Returns how many tests stay.
int keep_tests_of(const std::vector<std::string> &files) {
  const testing::UnitTest &all = *testing::UnitTest::GetInstance();
  std::string excluded;
  int kept = 0;
  for (int s = 0; s < all.total_test_suite_count(); ++s) {
    const testing::TestSuite &suite = *all.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const testing::TestInfo &test = *suite.GetTestInfo(t);
      if (defined_in(test.file(), files)) {
        ++kept;
        continue;
      }
      if (!excluded.empty())
        excluded += ':';
      excluded += test.test_suite_name();
      excluded += '.';
      excluded += test.name();
    }
  }
  if (!excluded.empty()) {
    std::string filter = GTEST_FLAG_GET(filter);
    filter += filter.find('-') == std::string::npos ? '-' : ':';
    filter += excluded;
    GTEST_FLAG_SET(filter, filter);
  }
  return kept;
}

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with(kFilesFlag)) {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return 2;
    }
    const std::vector<std::string> files =
        split_files(arg.substr(kFilesFlag.size()));
    if (keep_tests_of(files) == 0) {
      std::fprintf(stderr, "no test is defined in %s\n",
                   argv[i] + kFilesFlag.size());
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
