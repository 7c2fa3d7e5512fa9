#pragma once
// The container registry's tag-list reply, as far as the version lookup reads it, and its strict
// reader. The reader's error texts and positions are what a user sees when the registry answers
// something else, so it is our own rather than a general JSON library.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/error.hpp"

namespace kelvora {

// One entry of the reply's "manifest" object: its tags, in the order of the reply.
struct Manifest {
  std::vector<std::string> tag;
};

struct Tags {
  // The members of "manifest" in the order of the reply, keyed by their names (image digests,
  // never interpreted). A name that occurs again replaces the earlier entry's tags in the earlier
  // entry's place, so a lookup that takes the first match is decided by the reply's order.
  std::vector<std::pair<std::string, Manifest>> manifest;
};

// Reads the whole reply `text`: exactly one JSON value, either an object with a "manifest" member
// (other members skipped, however they nest, as long as they are well-formed) or an array holding
// just the manifest map, followed by nothing but whitespace. A manifest entry is read the same way
// with its member "tag", a list of strings. The first error ends the parse; its display text is
// the reader's message followed by " at line L column C". Containers may nest 127 deep; the 128th
// opening bracket is "recursion limit exceeded", so no reply can exhaust the stack or the memory
// of whatever reads it.
std::expected<Tags, JsonError> deserialize_tags(std::string_view text);

}  // namespace kelvora
