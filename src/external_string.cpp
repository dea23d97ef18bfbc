#include "src/external_string.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "src/heap.h"

namespace brasswick::js {
namespace {

using Finalizer = void (*)(napi_env, void*, void*);
using MakeLatin1 = napi_status (*)(napi_env, char*, std::size_t, Finalizer, void*, napi_value*,
                                   bool*);
using MakeUtf16 = napi_status (*)(napi_env, char16_t*, std::size_t, Finalizer, void*, napi_value*,
                                  bool*);

struct Makers {
  MakeLatin1 latin1 = nullptr;
  MakeUtf16 utf16 = nullptr;
};

template <typename Function>
Function host_function(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

// The makers are looked up at run time: Node has them from 20.4 on, and not
// in the version this module is built against. Only where the collector
// frees an external string's buffer in the collection that finds the string
// dead: Node does, on the isolate's thread; Bun and Deno run these finalisers
// later, after a synchronous loop (2,000 dropped strings of 2 MB held 3.7 GB
// there), so they keep the copy. node::Start is Node's own.
const Makers& makers() {
  static const Makers found = [] {
    Makers host;
    if (dlsym(RTLD_DEFAULT, "_ZN4node5StartEiPPc") == nullptr) return host;
    host.latin1 = host_function<MakeLatin1>("node_api_create_external_string_latin1");
    host.utf16 = host_function<MakeUtf16>("node_api_create_external_string_utf16");
    if (host.latin1 == nullptr || host.utf16 == nullptr) host = {};
    return host;
  }();
  return found;
}

// V8 does not count an external string's buffer toward its heap, so it is
// told (napi_adjust_external_memory), or a loop that drops these strings would
// grow without a collection. The finaliser may not call into Node-API, so
// what it frees is noted here and told on the next string made. Per thread:
// Node frees a string on its isolate's thread.
struct Ledger {
  std::atomic<std::int64_t> freed{0};  // bytes freed since V8 was last told
  std::int64_t live = 0;               // bytes made and not yet seen freed
};
thread_local Ledger ledger;

// Beyond this much held, strings are not being freed as they die: copy.
constexpr std::int64_t kMostLive = std::int64_t{1} << 28;

// Dead external strings (V8 makes them in the old generation) go only with a
// full collection, which V8 starts for every 64 MB of them it is told about,
// and whose cost grows with the heap: measured, a 1 MB decode over 150 MB of
// small live objects took 0.65 of the copy's time, over 300 MB 1.09, over
// 580 MB 1.6. Over a larger heap than this, the copy.
constexpr double kSmallHeap = 128.0 * 1024 * 1024;

// Runs inside the collector: it frees and counts, and touches nothing else.
void free_room(napi_env, void* data, void* hint) noexcept {
  std::free(data);
  ledger.freed.fetch_add(static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(hint)),
                         std::memory_order_relaxed);
}

}  // namespace

napi_status external_string(napi_env env, DecodedUnits& text, napi_value* value) {
  *value = nullptr;
  const Makers& make = makers();
  if (make.utf16 == nullptr || text.size() < kExternalUnits) return napi_ok;
  // Latin-1 that came out wide: V8 keeps a copy of it one byte a unit.
  if (!text.narrow() && text.latin1()) return napi_ok;
  const std::int64_t freed = ledger.freed.exchange(0, std::memory_order_relaxed);
  ledger.live -= freed;
  std::int64_t change = -freed;
  napi_status status = napi_ok;
  const double used = ledger.live < kMostLive ? heap_used(env) : -1;
  if (used >= 0 && used <= kSmallHeap) {
    const bool narrow = text.narrow();
    const DecodedUnits::Room room = text.release();
    if (room.data != nullptr) {
      // The byte count rides in the hint; `copied` means the finaliser ran.
      void* hint = reinterpret_cast<void*>(static_cast<std::uintptr_t>(room.bytes));
      bool copied = false;
      status = narrow ? make.latin1(env, static_cast<char*>(room.data), text.size(), free_room,
                                    hint, value, &copied)
                      : make.utf16(env, static_cast<char16_t*>(room.data), text.size(), free_room,
                                   hint, value, &copied);
      // On failure the host may still hold the buffer: it is left to it.
      if (status == napi_ok) {
        const auto bytes = static_cast<std::int64_t>(room.bytes);
        ledger.live += bytes;
        change += bytes;
      }
    }
  }
  std::int64_t ignored = 0;
  if (change != 0) napi_adjust_external_memory(env, change, &ignored);
  return status;
}

}  // namespace brasswick::js
