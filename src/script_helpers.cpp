/*
 * Compiles a handful of JavaScript functions once per environment and lets native code call them,
 * so that filling or reading an array takes one call per batch instead of one per element.
 * install_script_helpers evaluates the source and keeps weak references to the functions;
 * call_helper resolves such a reference and makes the call. Scratch lends out a typed array
 * together with a pointer to its memory, so native code and a helper can work on the same numbers
 * without a copy. Installation comes first, and release_script_helpers clears every reference
 * along with the scratch pointer.
 */
#include "src/script_helpers.h"

#include "src/error.h"

namespace brasswick::js {
namespace {

// Evaluated once per environment. `slice` is bound at load to the
// String.prototype.slice of that moment, so a later replacement of either
// does not reach it. A result array is made by the caller at its final length
// and stored to by index, as element-by-element stores would. A store has no
// prototype, so filling it runs nothing of the program's.
constexpr const char kSource[] = R"js(
(function () {
  'use strict';
  const slice = Function.prototype.call.bind(String.prototype.slice);
  // Sixteen stores a step, in order: the optimised loop fills a large result
  // in about two thirds of the time of one store a step.
  function fillRanks(out, src, at, count) {
    let i = 0;
    for (; i + 16 <= count; i += 16) {
      const j = at + i;
      out[j] = src[i];
      out[j + 1] = src[i + 1];
      out[j + 2] = src[i + 2];
      out[j + 3] = src[i + 3];
      out[j + 4] = src[i + 4];
      out[j + 5] = src[i + 5];
      out[j + 6] = src[i + 6];
      out[j + 7] = src[i + 7];
      out[j + 8] = src[i + 8];
      out[j + 9] = src[i + 9];
      out[j + 10] = src[i + 10];
      out[j + 11] = src[i + 11];
      out[j + 12] = src[i + 12];
      out[j + 13] = src[i + 13];
      out[j + 14] = src[i + 14];
      out[j + 15] = src[i + 15];
    }
    for (; i < count; i++) out[at + i] = src[i];
  }
  // The loop only breaks: V8 optimises it better than one that returns a
  // new array from inside.
  function readRanks(list, dst, at, count) {
    let i = 0;
    let value;
    for (; i < count; i++) {
      value = list[at + i];
      if (typeof value !== 'number') break;
      dst[i] = value;
    }
    return i === count ? count : [at + i, value];
  }
  function sliceText(text, from, to) {
    return slice(text, from, to);
  }
  function fillSlices(out, text, ends, at, count, from) {
    for (let i = 0; i < count; i++) {
      const to = ends[i];
      out[at + i] = slice(text, from, to);
      from = to;
    }
  }
  function newStore() {
    return { __proto__: null };
  }
  function fillFromStore(out, store, ids, at, count) {
    for (let i = 0; i < count; i++) out[at + i] = store[ids[i]];
  }
  // True when JSON.stringify(value) would be the built-in serialising a
  // Buffer through the built-in Buffer.prototype.toJSON, with nothing of the
  // program's on the way (no toJSON, index or length property of its own
  // anywhere it is looked up): the text is then known without making it.
  const own = Object.getOwnPropertyDescriptor;
  const ownKeys = Reflect.ownKeys;
  const protoOf = Object.getPrototypeOf;
  const global = globalThis;
  const stringify = JSON.stringify;
  const ObjectProto = Object.prototype;
  const ArrayProto = Array.prototype;
  const ArrayClass = Array;
  const BytesProto = Uint8Array.prototype;
  const TypedProto = protoOf(BytesProto);
  const lengthGetter = own(TypedProto, 'length').get;
  const BufferProto = typeof Buffer === 'function' ? Buffer.prototype : undefined;
  const bufferToJSON = BufferProto && own(BufferProto, 'toJSON') && own(BufferProto, 'toJSON').value;
  function isIndex(key) {
    if (typeof key !== 'string' || key.length === 0 || key.length > 10) return false;
    for (let i = 0; i < key.length; i++) {
      if (!(key[i] >= '0' && key[i] <= '9')) return false;
    }
    return true;
  }
  function noIndexKeys(object) {
    const keys = ownKeys(object);
    for (let i = 0; i < keys.length; i++) {
      if (isIndex(keys[i])) return false;
    }
    return true;
  }
  function plainBuffer(value, fetched) {
    if (fetched !== stringify || typeof bufferToJSON !== 'function' || protoOf(value) !== BufferProto) return false;
    if (protoOf(BufferProto) !== BytesProto || protoOf(BytesProto) !== TypedProto || protoOf(TypedProto) !== ObjectProto ||
        protoOf(ObjectProto) !== null || protoOf(ArrayProto) !== ObjectProto) return false;
    const toJSON = own(BufferProto, 'toJSON');
    if (!toJSON || toJSON.value !== bufferToJSON) return false;
    const holders = [value, BytesProto, TypedProto, ObjectProto, ArrayProto];
    for (let i = 0; i < holders.length; i++) {
      if (own(holders[i], 'toJSON') !== undefined) return false;
    }
    if (own(value, 'length') || own(BufferProto, 'length') || own(BytesProto, 'length')) return false;
    const length = own(TypedProto, 'length');
    if (!length || length.get !== lengthGetter) return false;
    const array = own(global, 'Array');
    if (!array || array.value !== ArrayClass) return false;
    return noIndexKeys(ArrayProto) && noIndexKeys(ObjectProto);
  }
  return [fillRanks, readRanks, fillSlices, newStore, fillFromStore, plainBuffer, sliceText];
})()
)js";

// Gives two views of one block: `array` for JavaScript and `data` for native code. The engine owns
// the memory, so `data` is good only while the array or its buffer stays alive. Failure is
// returned, not thrown, and the outputs may then be partly set.
bool make_scratch(napi_env env, napi_value* array, std::uint32_t** data) {
  napi_value buffer = nullptr;
  void* bytes = nullptr;
  if (napi_create_arraybuffer(env, kScratchElements * sizeof(std::uint32_t), &bytes, &buffer) !=
      napi_ok)
    return false;
  // The elements are signed to JavaScript but unsigned to native code, with the same 32 bits. A
  // list value of 4294967295 stored by readRanks becomes -1 in the array and reads back as
  // 4294967295 through `data`; a fraction such as 1.5 is cut to 1.
  if (napi_create_typedarray(env, napi_int32_array, kScratchElements, buffer, 0, array) != napi_ok)
    return false;
  *data = static_cast<std::uint32_t*>(bytes);
  return true;
}

// Stops at the first failing step and returns false, possibly with some slots already filled and
// an exception pending; install_script_helpers cleans up both.
bool install(napi_env env, ScriptHelpers& helpers) {
  napi_value source = nullptr;
  napi_value made = nullptr;
  // The length leaves out the terminating NUL, which would otherwise become part of the script
  // text.
  if (napi_create_string_utf8(env, kSource, sizeof kSource - 1, &source) != napi_ok) return false;
  if (napi_run_script(env, source, &made) != napi_ok) return false;
  // Matched by position with the array the script returns: index 0 is fillRanks, index 6 is
  // sliceText. Adding or moving a helper means changing both lists together, since a mismatch
  // would still install and then call the wrong function.
  napi_ref* slots[] = {&helpers.fill_ranks, &helpers.read_ranks,      &helpers.fill_slices,
                       &helpers.new_store,  &helpers.fill_from_store, &helpers.plain_buffer,
                       &helpers.slice_text};
  for (std::uint32_t index = 0; index < std::size(slots); ++index) {
    napi_value function = nullptr;
    if (napi_get_element(env, made, index, &function) != napi_ok) return false;
    // A count of 0 makes the reference weak, so a slot does not keep its function alive. Something
    // else has to hold the function, for which the array referenced by `all` is enough, since it
    // contains all seven.
    if (napi_create_reference(env, function, 0, slots[index]) != napi_ok) return false;
  }
  return napi_create_reference(env, made, 0, &helpers.all) == napi_ok;
}

}  // namespace

// All or nothing: after a failure every slot is null, so a caller can test a slot before using it.
// The slots must be null or valid on entry, because the cleanup deletes whatever is not null.
void install_script_helpers(napi_env env, ScriptHelpers& helpers) noexcept {
  if (install(env, helpers)) return;
  bool pending = false;
  // A script that threw leaves its exception pending, which would make later Node-API calls fail
  // and surface in JavaScript. It is dropped here, as failing to install is not an error for the
  // caller.
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
  release_script_helpers(env, helpers);
}

// Nulling each slot after deleting it makes a second call harmless and lets this serve a
// half-finished install: if index 3 failed, the first three references are deleted and the rest
// skipped.
void release_script_helpers(napi_env env, ScriptHelpers& helpers) noexcept {
  for (napi_ref* ref : {&helpers.fill_ranks, &helpers.read_ranks, &helpers.fill_slices,
                        &helpers.new_store, &helpers.fill_from_store, &helpers.plain_buffer,
                        &helpers.slice_text, &helpers.all, &helpers.scratch}) {
    if (*ref != nullptr) napi_delete_reference(env, *ref);
    *ref = nullptr;
  }
  // The pointer leads into the scratch array's buffer, which may be collected once its reference
  // is gone.
  helpers.scratch_data = nullptr;
}

// Borrows the environment's shared array, or makes a private one when an outer conversion still
// has it, so that a nested conversion cannot overwrite the outer one's numbers. `helpers` is kept
// by reference and must outlive this object.
Scratch::Scratch(napi_env env, ScriptHelpers& helpers) : helpers_(helpers) {
  if (!helpers.scratch_busy) {
    // Held weakly between conversions: an environment that stopped converting
    // (a load a test runner dropped) gives it back at the next collection, and
    // one that goes on makes it again after a collection took it.
    if (helpers.scratch != nullptr)
      check(napi_get_reference_value(env, helpers.scratch, &array_),
            "Failed to get the scratch array");
    // Null either because no array was made yet or because the collector took the last one; both
    // cases lead to a new array.
    if (array_ == nullptr) {
      napi_ref held = nullptr;
      if (!make_scratch(env, &array_, &data_) ||
          napi_create_reference(env, array_, 0, &held) != napi_ok) {
        throw ModuleError(Status::GenericFailure, "Failed to create a scratch array");
      }
      // A weak reference outlives its collected target and still has to be deleted. This waits
      // until the replacement exists, so a failure above leaves `helpers` unchanged.
      if (helpers.scratch != nullptr) napi_delete_reference(env, helpers.scratch);
      helpers.scratch = held;
      helpers.scratch_data = data_;
    }
    // A surviving array comes with the pointer saved when it was made; for a new one this repeats
    // the same value.
    data_ = helpers.scratch_data;
    // Set last, after everything that can throw: the destructor does not run for a constructor
    // that threw, so an earlier flag would stay set and push every later conversion onto a private
    // array.
    helpers.scratch_busy = own_ = true;
  } else if (!make_scratch(env, &array_, &data_)) {
    throw ModuleError(Status::GenericFailure, "Failed to create a scratch array");
  }
}

Scratch::~Scratch() {
  // A private array never set the flag, so it must not clear it while the outer owner is still
  // working.
  if (own_) helpers_.scratch_busy = false;
}

// Calls one installed helper with `argc` arguments and returns what it returns; readRanks, for
// example, gives either the count or a pair of index and offending value.
napi_value call_helper(napi_env env, napi_ref helper, std::size_t argc, const napi_value* argv,
                       const char* message) {
  napi_value function = nullptr;
  napi_value undefined = nullptr;
  napi_value result = nullptr;
  check(napi_get_reference_value(env, helper, &function), message);
  // The helpers are strict functions that never use `this`, so undefined serves as the receiver.
  check(napi_get_undefined(env, &undefined), message);
  napi_status status = napi_call_function(env, undefined, function, argc, argv, &result);
  // Kept apart from other failures because JavaScript has already thrown: the separate status
  // marks that an exception is waiting, where check would treat the status like any other.
  if (status == napi_pending_exception) throw ModuleError(Status::PendingException, message);
  check(status, message);
  return result;
}

}  // namespace brasswick::js
