#pragma once
// Lookup side of the perfect hash that the embedded asset table is built with (hash and
// displace): a key's bucket comes from its hash with seed 0, the bucket's displacement is the
// seed of a second hash that gives the key's slot. The table builder (tools/embed_assets) picks
// the displacements so that every key of the table lands in a slot of its own; a key that is
// not in the table lands in some slot too, so callers compare the key stored there.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelvora::shell::perfect_hash {

// FNV-1a over the key's bytes, started from the seed and finished with a strong mix, so that
// keys differing in one character (hashed file names do) spread over all slots.
constexpr std::uint64_t hash(std::string_view key, std::uint32_t seed) noexcept {
  std::uint64_t h =
      0xcbf29ce484222325ULL ^ (static_cast<std::uint64_t>(seed) * 0x9e3779b97f4a7c15ULL);
  for (const char c : key) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

constexpr std::size_t bucket_of(std::string_view key, std::size_t bucket_count) noexcept {
  return static_cast<std::size_t>(hash(key, 0) % bucket_count);
}

constexpr std::size_t slot_with(std::string_view key, std::uint32_t displacement,
                                std::size_t slot_count) noexcept {
  return static_cast<std::size_t>(hash(key, displacement) % slot_count);
}

// The only slot `key` can occupy, or `slot_count` when the table is empty.
constexpr std::size_t slot(std::string_view key, std::span<const std::uint32_t> displacements,
                           std::size_t slot_count) noexcept {
  if (slot_count == 0 || displacements.empty()) return slot_count;
  return slot_with(key, displacements[bucket_of(key, displacements.size())], slot_count);
}

}  // namespace kelvora::shell::perfect_hash
