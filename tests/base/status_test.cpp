// Status and Result: context goes in front and the first cause's kind stays; ok stays ok.
#include "base/status.h"

#include <gtest/gtest.h>

#include <string>

namespace veltisp {
namespace {

Status ReadReport() { return {ErrorKind::kTimedOut, "no report within 20000 ms"}; }
Status WaitForEvent() { return ReadReport().WithContext("read").WithContext("waiting for event 0xF3"); }

TEST(Status, EachLayerPrefixesItsContextAndTheFirstKindStays) {
  const Status s = WaitForEvent().WithContext("block 0 at 0x8010000");
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.kind(), ErrorKind::kTimedOut);
  EXPECT_EQ(s.message(), "block 0 at 0x8010000: waiting for event 0xF3: read: no report within 20000 ms");
  EXPECT_STREQ(ErrorName(s.kind()), "timed_out");

  // Ok takes no context; an empty context adds no colon; an error without words gets the context.
  EXPECT_TRUE(Status::Ok().WithContext("block 3").ok());
  EXPECT_EQ(Status::Ok().WithContext("block 3").message(), "");
  EXPECT_EQ(ReadReport().WithContext("").message(), "no report within 20000 ms");
  EXPECT_EQ(Status(ErrorKind::kLinkLost, "").WithContext("write").message(), "write");
  // An error is never ok, whatever kind it was given.
  EXPECT_FALSE(Status(ErrorKind::kNone, "odd").ok());
}

TEST(Status, ResultHoldsAValueOrWhyNot) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_TRUE(good.status().ok());

  Result<std::string> bad = Status(ErrorKind::kNotFound, "no controller attached");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().kind(), ErrorKind::kNotFound);
  // A success without a value is a mistake of the caller's, not a success.
  Result<int> empty = Status::Ok();
  EXPECT_FALSE(empty.ok());
}

TEST(Status, NamesAreStableForScripts) {
  const struct {
    ErrorKind kind;
    const char* name;
  } names[] = {{ErrorKind::kNone, "ok"},           {ErrorKind::kTimedOut, "timed_out"},
               {ErrorKind::kLinkLost, "link_lost"}, {ErrorKind::kIo, "io"},
               {ErrorKind::kBadReply, "bad_reply"}, {ErrorKind::kNotFound, "not_found"},
               {ErrorKind::kPermission, "permission"}, {ErrorKind::kRefused, "refused"},
               {ErrorKind::kBadInput, "bad_input"}, {ErrorKind::kInterrupted, "interrupted"}};
  for (const auto& n : names) EXPECT_STREQ(ErrorName(n.kind), n.name);
}

}  // namespace
}  // namespace veltisp
