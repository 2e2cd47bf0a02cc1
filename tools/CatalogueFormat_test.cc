/*
 * Checks the three catalogue renderings against fixed input: the tree's nesting and order, CSV
 * quoting, and that control bytes in names, codes and paths reach the tree and CSV only as \xNN
 * text while the JSON keeps them and parses back to the same strings.
 */
#include "tools/CatalogueFormat.h"

#include <gtest/gtest.h>
#include <json/json.h>

namespace vestra_host {
namespace {

// Four cameras: two sharing a path, one whose name needs CSV quoting and one with an empty path;
// device index and region stay unset, so their CSV cells come out empty.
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

// Library precedes Engineering because the catalogue names it first, and the pathless node comes
// last because its camera is last.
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
  // The name holds a comma and quotes, so it is quoted with each quote doubled; the two empty
  // cells are the unset device and region codes.
  EXPECT_NE(csv.find("\r\nC-2,\"Desk, \"\"front\"\"\",12,1,,,Campus//Library//Ground Floor\r\n"),
            std::string::npos);
}

// Names, codes and paths come from the VMS: nothing in them may reach a
// terminal as a control character, and the JSON keeps them whole.
TEST(CatalogueFormatTest, ControlCharactersAreShownNotSent) {
  ORVANTA::VECTOR_DeviceCamera_V20 cameras;
  auto* camera = cameras.add_vecdevicecamera();
  camera->set_szchannelindex("C-\x7f");
  camera->set_szchannelname("Gate\x1b]0;owned\x07\r\nfake line");
  // The path mixes a byte below 0x20, a C1 pair and a two-byte sequence that is no control, which
  // must pass through unchanged; istate is left unset, so the state shows as 0.
  camera->set_szpath("Camp\x1b[2Jus//Lobby\xc2\x9b" "31m//Caf\xc3\xa9");
  camera->set_ichannelid(5);

  EXPECT_EQ(CatalogueTree(cameras),
            "Camp\\x1b[2Jus\n"
            "└── Lobby\\x9b31m\n"
            "    └── Caf\xc3\xa9\n"
            "        └── Gate\\x1b]0;owned\\x07\\x0d\\x0afake line  [C-\\x7f]  id 5  state 0\n");
  EXPECT_NE(CatalogueCsv(cameras).find(
                "\r\nC-\\x7f,Gate\\x1b]0;owned\\x07\\x0d\\x0afake line,5,0,,,"
                "Camp\\x1b[2Jus//Lobby\\x9b31m//Caf\xc3\xa9\r\n"),
            std::string::npos);

  const std::string json = CatalogueJson(cameras);
  // The indentation's newlines are the only raw bytes below 0x20 the JSON may hold.
  for (const char c : json) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
  Json::Value parsed;
  ASSERT_TRUE(Json::Reader().parse(json, parsed));
  EXPECT_EQ(parsed[0]["name"].asString(), camera->szchannelname());
  EXPECT_EQ(parsed[0]["path"].asString(), camera->szpath());
}

}  // namespace
}  // namespace vestra_host
