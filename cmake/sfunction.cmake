# Every plug-in rule in one place: a MODULE library named <name>.so that exports
# mexFunction alone, refuses undefined symbols at link time and finds the runtime
# beside itself. Its sources get the array calls inline (host/matrix.h).
set(BLOCKSIM_EXPORT_MAP ${CMAKE_CURRENT_LIST_DIR}/mexfunction.map)

# Block-side code that goes into the plug-ins (the kernel, the skeleton, a
# pair's shared file): hidden symbols, the array calls inline over the
# runtime's store, and in release builds link-time optimisation, so that the
# skeleton's and the kernel's small functions inline into the laws.
function(blocksim_block_side TARGET)
  target_include_directories(${TARGET} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/host)
  target_compile_definitions(${TARGET} PRIVATE BLOCKSIM_INLINE_ARRAYS)
  set_target_properties(${TARGET} PROPERTIES
    INTERPROCEDURAL_OPTIMIZATION_RELEASE ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# add_sfunction(NAME SOURCES file... [LINK target...] [OUTPUT_DIR dir]):
# LINK names block-side libraries of its own, such as the OBJECT library that
# a stationary block shares with its time-varying twin.
function(add_sfunction NAME)
  cmake_parse_arguments(SF "" "OUTPUT_DIR" "SOURCES;LINK" ${ARGN})
  add_library(${NAME} MODULE ${SF_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${SF_LINK} blocksim_block blocksim_matrix blocksim_runtime)
  blocksim_block_side(${NAME})
  set_target_properties(${NAME} PROPERTIES
    PREFIX ""
    BUILD_RPATH "$ORIGIN;${BLOCKSIM_OUTPUT_DIR}"
    INSTALL_RPATH "$ORIGIN")
  if(SF_OUTPUT_DIR)
    set_target_properties(${NAME} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${SF_OUTPUT_DIR})
  endif()
  target_link_options(${NAME} PRIVATE -Wl,--version-script=${BLOCKSIM_EXPORT_MAP})
  # The fuzz build's coverage and sanitizer hooks live in the harness executable.
  if(NOT BLOCKSIM_FUZZ)
    target_link_options(${NAME} PRIVATE -Wl,-z,defs)
  endif()
  set_property(TARGET ${NAME} APPEND PROPERTY LINK_DEPENDS ${BLOCKSIM_EXPORT_MAP})
endfunction()
