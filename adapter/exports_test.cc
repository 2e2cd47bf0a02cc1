// The plug-in's ELF image exports the factory alone (Linux; a Windows DLL's
// export table is checked by scripts/check-dll-boundary).
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "tests/support/Plugin.h"

namespace {

std::set<std::string> DynamicExports(const std::string& path) {
  std::set<std::string> names;
  FILE* nm = popen(("nm -D --defined-only '" + path + "'").c_str(), "r");
  if (nm == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, nm) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t space = text.rfind(' ');
    names.insert(space == std::string::npos ? text : text.substr(space + 1));
  }
  pclose(nm);
  return names;
}

TEST(PluginImage, ExportsOnlyTheFactory) {
  EXPECT_EQ(DynamicExports(vestra_test::PluginPath()), std::set<std::string>{"CreateVestraImp"});
}

}  // namespace
