#include "tools/CatalogueFormat.h"

#include <gtest/gtest.h>

namespace vestra_host {
namespace {

ORVANTA::VECTOR_DeviceCamera_V20 Cameras() {
  struct Row {
    const char* code;
    const char* name;
    int id;
    const char* path;
  };
  const Row rows[] = {
      {"C-1", "Gate", 11, "Campus//Library//Ground Floor"},
      {"C-2", "Desk, \"front\"", 12, "Campus//Library//Ground Floor"},
      {"C-3", "Roof", 13, "Campus//Engineering"},
      {"C-4", "Stray", 0, ""},
  };
  ORVANTA::VECTOR_DeviceCamera_V20 cameras;
  for (const Row& row : rows) {
    auto* camera = cameras.add_vecdevicecamera();
    camera->set_szchannelindex(row.code);
    camera->set_szchannelname(row.name);
    camera->set_ichannelid(row.id);
    camera->set_istate(1);
    camera->set_szpath(row.path);
  }
  return cameras;
}

TEST(CatalogueFormatTest, TreeNestsPathComponentsInCatalogueOrder) {
  EXPECT_EQ(CatalogueTree(Cameras()),
            "Campus\n"
            "├── Library\n"
            "│   └── Ground Floor\n"
            "│       ├── Gate  [C-1]  id 11  state 1\n"
            "│       └── Desk, \"front\"  [C-2]  id 12  state 1\n"
            "└── Engineering\n"
            "    └── Roof  [C-3]  id 13  state 1\n"
            "(cameras without a path)\n"
            "└── Stray  [C-4]  id 0  state 1\n");
}

TEST(CatalogueFormatTest, CsvQuotesCellsThatNeedIt) {
  const std::string csv = CatalogueCsv(Cameras());
  EXPECT_EQ(csv.substr(0, csv.find("\r\n")),
            "index_code,name,camera_id,state,device_index_code,region_code,path");
  EXPECT_NE(csv.find("\r\nC-2,\"Desk, \"\"front\"\"\",12,1,,,Campus//Library//Ground Floor\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace vestra_host
