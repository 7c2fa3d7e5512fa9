#include "app/call_arguments.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvora {
namespace {

using Json = nlohmann::ordered_json;

// A text argument is taken as sent; one that is not valid UTF-8 (a payload no reader of ours
// made, say a test's or a tool's) gets U+FFFD for each bad part instead of breaking every later
// use of it as JSON.
TEST(CallArguments, TextArgumentsAreTakenAsSentOrMadeValid) {
  struct Case {
    Json payload;
    std::string result;  // the name, or the error
    bool ok;
  };
  const Case cases[] = {
      {{{"name", "Ann \xf0\x9f\x98\x80"}, {"description", "x"}}, "Ann \xf0\x9f\x98\x80", true},
      {{{"name", ""}, {"description", ""}}, "", true},
      {{{"name", "half \xed\xa0\x80 emoji"}, {"description", "x"}},
       "half \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd emoji",
       true},
      {{{"name", "\xff"}, {"description", "x"}}, "\xef\xbf\xbd", true},
      {{{"description", "x"}},
       "invalid args `name` for command `report_bug`: command report_bug missing required key name",
       false},
      {{{"name", 5}, {"description", "x"}},
       "invalid args `name` for command `report_bug`: invalid type: integer `5`, expected a string",
       false},
      {Json::array({"name"}),
       "invalid args `name` for command `report_bug`: command report_bug missing required key name",
       false},
  };
  for (const auto& c : cases) {
    auto args = report_bug_arguments(c.payload);
    ASSERT_EQ(args.has_value(), c.ok)
        << c.payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(c.ok ? args->name : args.error(), c.result);
    if (c.ok) {
      EXPECT_NO_THROW((void)Json(args->name).dump());
    }
  }
}

}  // namespace
}  // namespace kelvora
