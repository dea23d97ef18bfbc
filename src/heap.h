// Room on the JavaScript heap for a large result.
//
// V8 ends the whole process when an allocation finds its heap full (a small
// --max-old-space-size, a Worker's resourceLimits), beyond the reach of any
// try/catch. So before a result of some size is built, its cost is held
// against what the heap has left, and a result that cannot fit is a thrown
// Error instead.
#pragma once

#include <node_api.h>

#include <cstddef>

namespace brasswick::js {

// Results below this many bytes are built unchecked: they pay nothing.
inline constexpr std::size_t kHeapCheckedBytes = std::size_t{1} << 20;

// Keeps this environment's v8.getHeapStatistics (a host without it goes
// unchecked). Called once per entry call, while the globals are the host's.
void install_heap_probe(napi_env env);

// Throws unless about `bytes` more fit on the heap.
void check_heap_room(napi_env env, std::size_t bytes);

// Bytes of the heap in use (live and not yet collected); -1 when unknown.
double heap_used(napi_env env);

inline void ensure_heap_room(napi_env env, std::size_t bytes) {
  if (bytes >= kHeapCheckedBytes) check_heap_room(env, bytes);
}

// Heap cost estimates of the results the module builds (64-bit V8): an array
// slot per element, a string's header and its characters rounded to words;
// the UTF-8 length bounds the characters' size in either string width.
inline constexpr std::size_t kArrayBytes = 16;
inline constexpr std::size_t kSlotBytes = 8;
inline constexpr std::size_t kStringBytes = 16;
inline constexpr std::size_t string_cost(std::size_t utf8_bytes) {
  return kStringBytes + ((utf8_bytes + 7) & ~std::size_t{7});
}

}  // namespace brasswick::js
