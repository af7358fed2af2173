// End to end: veltisp-cli list on a directory of virtual controllers.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/json_reader.h"
#include "tests/support/run.h"
#include "virtual_peer.h"

namespace {

using veltisp::link::testing::DevicePeer;
using veltisp::link::testing::TempDir;
using veltisp::testing::Json;
using veltisp::testing::JsonReader;
using veltisp::testing::Ran;
using veltisp::testing::RunShell;
using veltisp::testing::ScratchDir;

TEST(CliList, JsonListsOnlyControllersInOrder) {
  TempDir dir;
  const ScratchDir output("veltisp-cli-list");
  // Created as b, c, a, so the expected a, b order cannot come from creation order; c differs in
  // product ID and must be left out.
  DevicePeer b(dir / "1d79-1234-b"), c(dir / "1d79-1235-c"), a(dir / "1d79-1234-a");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  const Ran ran = RunShell(std::string(VELTISP_CLI) + " list --virtual " + dir.path() + " --json",
                           output.path());
  EXPECT_EQ(ran.status, 0);
  const std::string& out = ran.out;
  const Json list = JsonReader(out).ReadDocument();
  ASSERT_EQ(list.kind, Json::kArray) << out;
  // Fatal, because the checks below index items 0 and 1.
  ASSERT_EQ(list.items.size(), 2u) << out;
  EXPECT_EQ(list.items[0]["path"].text, a.path());
  EXPECT_EQ(list.items[1]["path"].text, b.path());
  for (const Json& d : list.items) {
    // JSON carries the IDs as decimal numbers: 7545 is 0x1D79 and 4660 is 0x1234, the two hex
    // fields at the start of the socket names.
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
  const ScratchDir output("veltisp-cli-list");
  // A shell assignment placed before the command, so it applies to that run; the trailing space
  // separates the two. This covers the environment variable where the test above passes --virtual.
  const std::string env = "VELTISP_VIRTUAL_DIR=" + dir.path() + " ";
  const Ran json = RunShell(env + VELTISP_CLI + " list --json", output.path());
  // Compares the whole captured output, so a hint printed there beside the empty array would fail.
  EXPECT_EQ(json.out, "[]\n");
  EXPECT_EQ(json.status, 0);
  const Ran ran = RunShell(env + VELTISP_CLI + " list", output.path());
  // Finding no controller still counts as success, with or without --json.
  EXPECT_EQ(ran.status, 0);
  const std::string& text = ran.out;
  EXPECT_NE(text.find("No controller found."), std::string::npos) << text;
  // Whichever case this machine is in, the advice names the rule and the group.
  EXPECT_NE(text.find("70-veltisp.rules"), std::string::npos) << text;
  EXPECT_NE(text.find("plugdev"), std::string::npos) << text;
}

}  // namespace
