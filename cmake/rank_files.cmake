# Finds each published rank file, checks its size and SHA-256 against the
# values below (never against anything in the folder being checked), copies
# it to encodings/data/ and embeds the exact bytes into the module image.
#
# Search order: $ENV{BRASSWICK_RANKS_DIR}, encodings/data/, ../shared/encodings/.

set(BRASSWICK_RANK_FILES
  "r50k_base|835554|306cd27f03c1a714eca7108e03d66b7dc042abe8c258b44c199a7ed9838dd930"
  "p50k_base|836186|94b5ca7dff4d00767bc256fdd1b27e5b17361d7b8a5f968547f9f23eb70d2069"
  "cl100k_base|1681126|223921b76ee99bde995b7ff738513eef100fb51d18c93597a113bcffe865b2a7"
  "o200k_base|3613922|446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d")

set(rank_data_dir ${PROJECT_SOURCE_DIR}/encodings/data)
set(rank_search_dirs)
if(DEFINED ENV{BRASSWICK_RANKS_DIR} AND NOT "$ENV{BRASSWICK_RANKS_DIR}" STREQUAL "")
  get_filename_component(env_dir "$ENV{BRASSWICK_RANKS_DIR}" ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
  list(APPEND rank_search_dirs ${env_dir})
endif()
get_filename_component(shared_dir ${PROJECT_SOURCE_DIR}/../shared/encodings ABSOLUTE)
list(APPEND rank_search_dirs ${rank_data_dir} ${shared_dir})

file(MAKE_DIRECTORY ${rank_data_dir})
set(rank_failures "")
set(BRASSWICK_EMBEDDED_SYMBOLS "")

foreach(entry IN LISTS BRASSWICK_RANK_FILES)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 want_size)
  list(GET fields 2 want_sha)
  set(found "")
  set(looked "")
  foreach(dir IN LISTS rank_search_dirs)
    set(candidate ${dir}/${name}.ranks)
    if(NOT EXISTS ${candidate})
      string(APPEND looked " ${candidate} (missing);")
      continue()
    endif()
    file(SIZE ${candidate} got_size)
    if(NOT got_size EQUAL want_size)
      string(APPEND looked " ${candidate} (${got_size} bytes);")
      continue()
    endif()
    file(SHA256 ${candidate} got_sha)
    if(NOT got_sha STREQUAL want_sha)
      string(APPEND looked " ${candidate} (sha256 ${got_sha});")
      continue()
    endif()
    set(found ${candidate})
    break()
  endforeach()
  if(found STREQUAL "")
    string(APPEND rank_failures
      "\n  ${name}: no valid ${name}.ranks (want ${want_size} bytes, sha256 ${want_sha}); looked at:${looked}")
    continue()
  endif()
  if(NOT found STREQUAL "${rank_data_dir}/${name}.ranks")
    file(COPY_FILE ${found} ${rank_data_dir}/${name}.ranks ONLY_IF_DIFFERENT)
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${found} ${rank_data_dir}/${name}.ranks)
  list(APPEND BRASSWICK_EMBEDDED_NAMES ${name})
endforeach()

if(NOT rank_failures STREQUAL "")
  message(FATAL_ERROR
    "Rank files missing or altered; the module is not built with a wrong table."
    "${rank_failures}\n"
    "Put the published files in one of these folders, or point BRASSWICK_RANKS_DIR at them.")
endif()

# One .incbin per file: the bytes go into .rodata unchanged, with a NUL after
# each file so a stray C-string read stops inside our own data.
set(BRASSWICK_INCBIN "")
foreach(name IN LISTS BRASSWICK_EMBEDDED_NAMES)
  string(APPEND BRASSWICK_INCBIN
    "    \".balign 16\\n\"\n"
    "    \"brasswick_rank_${name}_begin:\\n\"\n"
    "    \".incbin \\\"${rank_data_dir}/${name}.ranks\\\"\\n\"\n"
    "    \"brasswick_rank_${name}_end:\\n\"\n"
    "    \".byte 0\\n\"\n")
endforeach()
set(BRASSWICK_EMBEDDED_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded.cpp)
configure_file(${PROJECT_SOURCE_DIR}/encodings/embedded.cpp.in ${BRASSWICK_EMBEDDED_SOURCE} @ONLY)
set(embedded_deps)
foreach(name IN LISTS BRASSWICK_EMBEDDED_NAMES)
  list(APPEND embedded_deps ${rank_data_dir}/${name}.ranks)
endforeach()
set_source_files_properties(${BRASSWICK_EMBEDDED_SOURCE} PROPERTIES OBJECT_DEPENDS "${embedded_deps}")
