// Two builds of the real driver tell themselves apart by VoltmonVersion().
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Each case loads one driver module from its path, looks up VoltmonVersion by name and compares
// the text it returns with the expected string. The instantiation at the end supplies the path and
// version of both builds.
struct VersionCase {
  const char* name;
  const char* path;
  const char* expected;
};

class VersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionTest, AnswersItsBuildIdentification) {
  void* module = dlopen(GetParam().path, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto version = reinterpret_cast<const char* (*)()>(dlsym(module, "VoltmonVersion"));
  ASSERT_NE(version, nullptr);
  // The comparison comes before dlclose because the returned pointer may refer to memory inside
  // the module.
  EXPECT_EQ(std::string(version()), GetParam().expected);
  dlclose(module);
}

INSTANTIATE_TEST_SUITE_P(Builds, VersionTest,
                         ::testing::Values(VersionCase{"default", VOLTMON_PATH, "1.0.0"},
                                           VersionCase{"variant", VOLTMON_VARIANT_PATH,
                                                       "2.0.0-variant"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
