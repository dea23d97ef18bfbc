# Builds the token tables of each verified rank file at build time and embeds
# them into the engine, so that no process parses or hashes a rank file at
# run time. Include after rank_files.cmake (which verifies the files and sets
# BRASSWICK_EMBEDDED_NAMES); appends the generated sources to
# BRASSWICK_EMBEDDED_SOURCE.
#
# brasswick_write_tables is a host tool built first from the engine's own
# loader and table builder (the few files it needs, compiled here on their
# own, so it needs neither PCRE2 nor the engine's flags); the images it
# writes are laid out exactly as the engine reads them.

add_executable(brasswick_write_tables
  ${PROJECT_SOURCE_DIR}/tools/write_tables.cpp
  ${PROJECT_SOURCE_DIR}/core/encoder_map.cpp
  ${PROJECT_SOURCE_DIR}/core/merge_tables.cpp
  ${PROJECT_SOURCE_DIR}/core/token_tables.cpp
  ${PROJECT_SOURCE_DIR}/core/utf8.cpp
  ${PROJECT_SOURCE_DIR}/encodings/rank_file.cpp)
target_include_directories(brasswick_write_tables PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(brasswick_write_tables PRIVATE ${BRASSWICK_WARNINGS})
set_target_properties(brasswick_write_tables PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

set(tables_dir ${CMAKE_BINARY_DIR}/generated/tables)
file(MAKE_DIRECTORY ${tables_dir})
set(BRASSWICK_TABLES_INCBIN "")
set(table_images)
foreach(name IN LISTS BRASSWICK_EMBEDDED_NAMES)
  set(image ${tables_dir}/${name}.tables)
  add_custom_command(
    OUTPUT ${image}
    COMMAND brasswick_write_tables ${rank_data_dir}/${name}.ranks ${image}
    DEPENDS brasswick_write_tables ${rank_data_dir}/${name}.ranks
    COMMENT "Building the token tables of ${name}"
    VERBATIM)
  list(APPEND table_images ${image})
  # A NUL after each image, as after each rank file, so a stray C-string
  # read stops inside our own data.
  string(APPEND BRASSWICK_TABLES_INCBIN
    "    \".balign 64\\n\"\n"
    "    \"brasswick_tables_${name}_begin:\\n\"\n"
    "    \".incbin \\\"${image}\\\"\\n\"\n"
    "    \"brasswick_tables_${name}_end:\\n\"\n"
    "    \".byte 0\\n\"\n")
endforeach()

set(tables_source ${CMAKE_BINARY_DIR}/generated/embedded_tables.cpp)
configure_file(${PROJECT_SOURCE_DIR}/encodings/embedded_tables.cpp.in ${tables_source} @ONLY)
set_source_files_properties(${tables_source} PROPERTIES OBJECT_DEPENDS "${table_images}")
# The images are listed as sources too, which attaches their build rules to
# the engine target.
list(APPEND BRASSWICK_EMBEDDED_SOURCE ${tables_source} ${table_images})
