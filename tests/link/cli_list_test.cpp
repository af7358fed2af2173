// End to end: veltisp-cli list on a directory of virtual controllers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "virtual_peer.h"

namespace {

using veltisp::link::testing::DevicePeer;
using veltisp::link::testing::TempDir;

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

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST(CliList, JsonListsOnlyControllersInOrder) {
  TempDir dir;
  DevicePeer b(dir / "1d79-1234-b"), c(dir / "1d79-1235-c"), a(dir / "1d79-1234-a");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  int status = -1;
  const std::string out =
      RunCommand(std::string(VELTISP_CLI) + " list --virtual " + dir.path() + " --json", &status);
  EXPECT_EQ(status, 0);
  const std::string pathA = "\"path\": \"" + a.path() + "\"";
  const std::string pathB = "\"path\": \"" + b.path() + "\"";
  EXPECT_EQ(Count(out, "\"path\""), 2u) << out;
  ASSERT_NE(out.find(pathA), std::string::npos) << out;
  ASSERT_NE(out.find(pathB), std::string::npos) << out;
  EXPECT_LT(out.find(pathA), out.find(pathB));
  EXPECT_EQ(out.find("1235"), std::string::npos) << out;
  EXPECT_EQ(Count(out, "\"vendor_id\": 7545, \"product_id\": 4660"), 2u) << out;
  EXPECT_EQ(out.front(), '[');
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
  EXPECT_NE(text.find("70-veltisp.rules"), std::string::npos) << text;
}

}  // namespace
