/*
 * Tests deserialize_tags, which reads a registry's tag-list JSON reply into Tags, whose manifest
 * maps each name to a Manifest holding its tag list. The accepted cases cover the object and array
 * shapes, members to skip and the order of entries. The refused cases check the exact error text
 * with its line and column, and a final test checks that nesting depth is bounded. entries_of
 * flattens a result into name and tag pairs so whole results compare in one step.
 */
#include "versions/registry_tags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kelvora {
namespace {

using Entries = std::vector<std::pair<std::string, std::vector<std::string>>>;

Entries entries_of(const Tags& tags) {
  Entries out;
  // Iterates manifest in its own order, which the accepted cases show is the reply's order.
  for (const auto& [name, manifest] : tags.manifest) out.emplace_back(name, manifest.tag);
  return out;
}

struct Accepted {
  // Label shown through SCOPED_TRACE when a case fails.
  const char* what;
  std::string reply;
  Entries entries;
};

TEST(DeserializeTags, ReadsBothShapesSkipsOtherMembersAndKeepsTheReplysOrder) {
  // In the array shape a record is a list of its fields in order, so [{}] is Tags with an empty
  // manifest. An unknown member's 1e400 is skipped without error, unlike the refused case where it
  // is read as a Manifest. A repeated name keeps its first position but takes the later value, so
  // a ends with tag z.
  const Accepted cases[] = {
      {"an empty manifest map", R"({"manifest": {}})", {}},
      {"the array shape with an empty map", "[{}]", {}},
      {"a registry's reply",
       R"({"child": [], "manifest": {"sha256:b": {"mediaType": "application/vnd.oci.image",
           "tag": ["latest", "v1.5.0"], "timeUploadedMs": "1700000000000"},
           "sha256:a": {"tag": []}}, "name": "kelvora-gui", "tags": ["latest", "v1.5.0"]})",
       {{"sha256:b", {"latest", "v1.5.0"}}, {"sha256:a", {}}}},
      {"other members of every type and depth, before and after",
       R"({"a": null, "b": true, "c": false, "d": -1.5e+3, "e": 0, "f": "x\"y",
           "g": [1, [2, {"h": [{}]}]], "manifest": {"m": {"x": {"y": [null]}, "tag": ["t"],
           "z": 1e400}}, "i": {"j": {}}})",
       {{"m", {"t"}}}},
      {"manifest entries in the array shape",
       R"({"manifest": {"m": [["v1", "latest"]]}})",
       {{"m", {"v1", "latest"}}}},
      {"a name given twice keeps its first place with the later tags",
       R"({"manifest": {"a": {"tag": ["x"]}, "b": {"tag": ["y"]}, "a": {"tag": ["z"]}}})",
       {{"a", {"z"}}, {"b", {"y"}}}},
      {"escapes are decoded in names and tags",
       R"({"manif\u0065st": {"k\/1": {"tag": ["\u00e9\uD83D\uDE00", "a\\b\n\t"]}}})",
       {{"k/1", {"\xC3\xA9\xF0\x9F\x98\x80", "a\\b\n\t"}}}},
      {"blank lines after the value", "{\"manifest\": {}}\n\n \r\t", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tags = deserialize_tags(c.reply);
    // ASSERT stops this case when the reply is refused, since *tags would then hold no value.
    ASSERT_TRUE(tags) << tags.error().display();
    EXPECT_EQ(entries_of(*tags), c.entries);
  }
}

struct Refused {
  std::string reply;
  // The message followed by " at line L column C".
  std::string error;  // the display text
};

TEST(DeserializeTags, RefusesWhatIsNotATagListWithTheReadersMessageAndPosition) {
  // Columns count bytes from 1 and point at the last byte read when the fault was found: "{}"
  // misses manifest at column 2, its closing brace, while empty input reports column 0. Member
  // names match exactly, so "Manifest" does not count. The array-shaped Tags holds one element, so
  // a second element is reported as trailing characters. Trailing commas are refused even inside
  // members that are skipped, and any bytes before the opening brace are refused at the first of
  // them.
  const Refused cases[] = {
      // The records' own rules.
      {"{}", "missing field `manifest` at line 1 column 2"},
      {R"({"Manifest": {}})", "missing field `manifest` at line 1 column 16"},
      {"{\n  \"other\": 1\n}", "missing field `manifest` at line 3 column 1"},
      {R"({"errors": [{"code": "NAME_UNKNOWN", "message": "repository name not known"}]})",
       "missing field `manifest` at line 1 column 78"},
      {R"({"manifest": {"d": {}}})", "missing field `tag` at line 1 column 21"},
      {R"({"manifest": {}, "manifest" : {}})", "duplicate field `manifest` at line 1 column 28"},
      {R"({"manifest": {"d": {"tag":[] , "tag" : []}}})",
       "duplicate field `tag` at line 1 column 37"},
      {"[]", "invalid length 0, expected struct Tags with 1 element at line 1 column 2"},
      {R"({"manifest": {"d": [ ]}})",
       "invalid length 0, expected struct Manifest with 1 element at line 1 column 22"},
      {"[{}, 5]", "trailing characters at line 1 column 6"},
      {"[{},]", "trailing comma at line 1 column 5"},
      // Values of the wrong type.
      {R"("x")", "invalid type: string \"x\", expected struct Tags at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected struct Tags at line 1 column 1"},
      {"-7", "invalid type: integer `-7`, expected struct Tags at line 1 column 2"},
      {"-0", "invalid type: floating point `-0.0`, expected struct Tags at line 1 column 2"},
      {"null", "invalid type: null, expected struct Tags at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct Tags at line 1 column 4"},
      {R"({"manifest": {"d": 1.5}})",
       "invalid type: floating point `1.5`, expected struct Manifest at line 1 column 22"},
      {R"({"manifest": {"d": "a\nb"}})",
       "invalid type: string \"a\\nb\", expected struct Manifest at line 1 column 25"},
      {R"({"manifest": []})", "invalid type: sequence, expected a map at line 1 column 13"},
      {R"({"manifest": null})", "invalid type: null, expected a map at line 1 column 17"},
      {R"({"manifest": {"d": {"tag": "latest"}}})",
       "invalid type: string \"latest\", expected a sequence at line 1 column 35"},
      {R"({"manifest": {"d": {"tag": {}}}})",
       "invalid type: map, expected a sequence at line 1 column 27"},
      {R"({"manifest": {"d": {"tag": ["v1", 2]}}})",
       "invalid type: integer `2`, expected a string at line 1 column 35"},
      {R"({"manifest": {"d": 1e400}})", "number out of range at line 1 column 24"},
      // What follows the value.
      {R"({"manifest": {}} x)", "trailing characters at line 1 column 18"},
      {R"({"manifest": {}}{})", "trailing characters at line 1 column 17"},
      // Commas before a closing bracket, read or skipped.
      {R"({"manifest": {},})", "trailing comma at line 1 column 17"},
      {R"({"manifest": {"d": {"tag": ["a",]}}})", "trailing comma at line 1 column 33"},
      {R"({"x": [1,], "manifest": {}})", "trailing comma at line 1 column 10"},
      {R"({"x": {"a": 1,}, "manifest": {}})", "trailing comma at line 1 column 15"},
      // Malformed JSON.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {R"({"manifest":)", "EOF while parsing a value at line 1 column 12"},
      {R"({"manifest")", "EOF while parsing an object at line 1 column 11"},
      {R"({"manifest": {)", "EOF while parsing an object at line 1 column 14"},
      {R"({"manifest": {"d": {"tag": ["a")", "EOF while parsing a list at line 1 column 31"},
      {R"({"x": [)", "EOF while parsing a list at line 1 column 7"},
      {R"({"x": "abc)", "EOF while parsing a string at line 1 column 10"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {R"({"manifest" {}})", "expected `:` at line 1 column 13"},
      {R"({"manifest": {} "x": 1})", "expected `,` or `}` at line 1 column 17"},
      {R"({"x": [1 2], "manifest": {}})", "expected `,` or `]` at line 1 column 10"},
      {R"({"x": tru})", "expected ident at line 1 column 10"},
      {R"({"x": nul)", "EOF while parsing a value at line 1 column 9"},
      {R"({"x": @})", "expected value at line 1 column 7"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"x": -})", "invalid number at line 1 column 8"},
      {R"({"x": 01})", "invalid number at line 1 column 8"},
      {R"({"x": 1.})", "invalid number at line 1 column 9"},
      {R"({"x": 1e})", "invalid number at line 1 column 9"},
      {R"({"x": "\q"})", "invalid escape at line 1 column 9"},
      {R"({"x": "\u12G4"})", "invalid escape at line 1 column 13"},
      {R"({"x": "\uDC00"})", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"({"x": "\uD800"})", "unexpected end of hex escape at line 1 column 14"},
      {R"({"x": "\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 19"},
      {"{\"x\": \"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"{\"x\": \"\xFF\"}", "invalid unicode code point at line 1 column 9"},
      {"{\"x\": \"\xC3\xA9\" !}", "expected `,` or `}` at line 1 column 12"},
      {"[{},\r\n{},\r\nx]", "trailing characters at line 2 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto tags = deserialize_tags(c.reply);
    // The streamed message is only built when the assertion fails, that is when tags holds a
    // value, so *tags is valid there.
    ASSERT_FALSE(tags) << entries_of(*tags).size() << " entries";
    EXPECT_EQ(tags.error().display(), c.error);
  }
}

// However deep a reply nests, the reader answers: the 128th open bracket is refused, whether it
// is read or skipped, and one level less is read.
TEST(DeserializeTags, BoundsTheNestingInsteadOfExhaustingTheStack) {
  // Puts depth brackets inside an unknown member "x" and then a valid manifest, so only the depth
  // can make the reply fail.
  auto nested = [](std::size_t depth) {
    return R"({"x": )" + std::string(depth, '[') + std::string(depth, ']') + R"(, "manifest": {}})";
  };
  auto skipped_deep = deserialize_tags(nested(100'000));
  ASSERT_FALSE(skipped_deep);
  // The outer brace is the first level; `{"x": ` takes 6 columns, so the 127th bracket sits at
  // column 133 and is the 128th open bracket in all.
  EXPECT_EQ(skipped_deep.error().display(), "recursion limit exceeded at line 1 column 133");

  // Here the brackets are read as values, and the type check refuses the reply at once, before
  // depth matters.
  auto read_deep = deserialize_tags(std::string(100'000, '['));
  ASSERT_FALSE(read_deep);
  EXPECT_EQ(read_deep.error().display(),
            "invalid type: sequence, expected a map at line 1 column 1");

  // The second brace stands where a key is expected, so the reply fails at column 2 with no deep
  // reading.
  auto unterminated = deserialize_tags(std::string(100'000, '{'));
  ASSERT_FALSE(unterminated);
  EXPECT_EQ(unterminated.error().display(), "key must be a string at line 1 column 2");

  // 127 brackets plus the brace make 128 levels and are refused; 126 plus the brace make 127 and
  // are read.
  EXPECT_FALSE(deserialize_tags(nested(127)));
  EXPECT_TRUE(deserialize_tags(nested(126)));
}

}  // namespace
}  // namespace kelvora
