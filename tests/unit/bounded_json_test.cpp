#include "platform/bounded_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvora::platform {
namespace {

TEST(BoundedJson, ReadsDocumentsUpToTheBoundAndRefusesDeeperOnes) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };

  auto at_bound = parse_bounded_json(nested(128));
  ASSERT_TRUE(at_bound.has_value()) << at_bound.error();

  for (std::size_t depth : {129u, 20000u, 1000000u}) {
    auto deeper = parse_bounded_json(nested(depth));
    ASSERT_FALSE(deeper.has_value()) << depth;
    EXPECT_EQ(deeper.error(), "JSON nested deeper than 128 levels");
  }
  // Unclosed brackets are refused the same way before the reader reaches the end.
  EXPECT_FALSE(parse_bounded_json(std::string(500000, '{')).has_value());
}

TEST(BoundedJson, KeepsMemberOrderAndReportsWhereATextIsBroken) {
  auto read = parse_bounded_json(R"({"b": 1, "a": [true, {"c": null}]})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->dump(), R"({"b":1,"a":[true,{"c":null}]})");

  auto broken = parse_bounded_json("{\"a\":\n");
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().find("line 2, column 1"), std::string::npos) << broken.error();
}

}  // namespace
}  // namespace kelvora::platform
