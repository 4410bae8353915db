// Tests of the rewrite of valid JSON that simdjson refuses as a whole.
#include "utils/json_repair.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <optional>
#include <string>

namespace halvoren::utils {
namespace {

TEST(JsonRewriteTest, RewritesOnlyWhatSimdjsonRefuses) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      // Nothing to rewrite.
      {R"({"a":1,"b":-2.5e3,"c":"x"})", std::nullopt},
      {R"({"a":18446744073709551615,"b":-9223372036854775808})", std::nullopt},
      {R"({"a":"100000000000000000000","b":"\ud83d\ude00"})", std::nullopt},
      {R"({"a":1e-400})", std::nullopt},
      {R"({"a":0e999999})", std::nullopt},
      // Integers beyond 64 bits become fractions.
      {R"({"a":18446744073709551616})", R"({"a":18446744073709551616.0})"},
      {R"([-9223372036854775809,1])", R"([-9223372036854775809.0,1])"},
      // Numbers beyond the double range become null.
      {R"({"a":1e400,"b":-1.5E+309})", R"({"a":null,"b":null})"},
      {"[1" + std::string(400, '0') + "]", "[null]"},
      {R"([0.00001e314,0.00001e308])", R"([null,0.00001e308])"},
      // Lone surrogate escapes become the replacement character.
      {R"(["\ud800"])", R"(["\ufffd"])"},
      {R"(["\uDC00\ud83d\ude00x\udbff"])", R"(["\ufffd\ud83d\ude00x\ufffd"])"},
      {R"(["\ud800\u0041"])", R"(["\ufffd\u0041"])"},
      {R"({"\ud800":1e400})", R"({"\ufffd":null})"},
      // An escaped backslash is not the start of an escape.
      {R"(["\\ud800",1e400])", R"(["\\ud800",null])"},
      {R"(["a\"1e400\"",1e400])", R"(["a\"1e400\"",null])"},
      // A malformed number cannot be rescued.
      {R"({"a":01,"b":1e400})", std::nullopt},
      {R"({"a":-,"b":1e400})", std::nullopt},
      {R"({"a":1.e5})", std::nullopt},
      {R"({"a":1e})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RewriteJsonForSimdjson(c.in), c.want) << c.in;
  }
}

TEST(JsonRewriteTest, RewrittenTextParses) {
  const std::string inputs[] = {
      R"({"a":18446744073709551616,"b":1e400,"c":"\udfff","d":[1,2]})",
      "[1" + std::string(400, '0') + ",2]",
  };
  simdjson::dom::parser parser;
  for (const std::string& in : inputs) {
    simdjson::dom::element root;
    EXPECT_NE(parser.parse(in).get(root), simdjson::SUCCESS) << in;
    const std::optional<std::string> out = RewriteJsonForSimdjson(in);
    ASSERT_TRUE(out.has_value()) << in;
    EXPECT_EQ(parser.parse(*out).get(root), simdjson::SUCCESS) << *out;
  }
}

}  // namespace
}  // namespace halvoren::utils
