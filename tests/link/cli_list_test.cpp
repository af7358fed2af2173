// End to end: veltisp-cli list on a directory of virtual controllers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/json_reader.h"
#include "virtual_peer.h"

namespace {

using veltisp::link::testing::DevicePeer;
using veltisp::link::testing::TempDir;
using veltisp::testing::Json;
using veltisp::testing::JsonReader;

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

TEST(CliList, JsonListsOnlyControllersInOrder) {
  TempDir dir;
  DevicePeer b(dir / "1d79-1234-b"), c(dir / "1d79-1235-c"), a(dir / "1d79-1234-a");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  int status = -1;
  const std::string out =
      RunCommand(std::string(VELTISP_CLI) + " list --virtual " + dir.path() + " --json", &status);
  EXPECT_EQ(status, 0);
  const Json list = JsonReader(out).ReadDocument();
  ASSERT_EQ(list.kind, Json::kArray) << out;
  ASSERT_EQ(list.items.size(), 2u) << out;
  EXPECT_EQ(list.items[0]["path"].text, a.path());
  EXPECT_EQ(list.items[1]["path"].text, b.path());
  for (const Json& d : list.items) {
    EXPECT_EQ(d["vendor_id"].number, 7545u) << out;
    EXPECT_EQ(d["product_id"].number, 4660u) << out;
  }
  EXPECT_EQ(out.find("1235"), std::string::npos) << out;
  // Nothing opened a controller: listing only enumerates.
  EXPECT_FALSE(a.Pending());
  EXPECT_FALSE(b.Pending());
}

TEST(CliList, NoControllerIsAnEmptyListAndAHint) {
  TempDir dir;
  int status = -1;
  EXPECT_EQ(
      RunCommand("VELTISP_VIRTUAL_DIR=" + dir.path() + " " + VELTISP_CLI + " list --json", &status),
      "[]\n");
  EXPECT_EQ(status, 0);
  const std::string text =
      RunCommand("VELTISP_VIRTUAL_DIR=" + dir.path() + " " + VELTISP_CLI + " list", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(text.find("No controller found."), std::string::npos) << text;
  // Whichever case this machine is in, the advice names the rule and the group.
  EXPECT_NE(text.find("70-veltisp.rules"), std::string::npos) << text;
  EXPECT_NE(text.find("plugdev"), std::string::npos) << text;
}

}  // namespace
