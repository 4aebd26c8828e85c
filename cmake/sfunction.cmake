# Every plug-in rule in one place: a MODULE library named <name>.so that exports
# mexFunction alone, refuses undefined symbols at link time and finds the runtime
# beside itself. Its sources get the array calls inline (host/matrix.h).
set(BLOCKSIM_EXPORT_MAP ${CMAKE_CURRENT_LIST_DIR}/mexfunction.map)

function(add_sfunction NAME)
  cmake_parse_arguments(SF "" "OUTPUT_DIR" "SOURCES" ${ARGN})
  add_library(${NAME} MODULE ${SF_SOURCES})
  target_link_libraries(${NAME} PRIVATE blocksim_block blocksim_matrix blocksim_runtime)
  target_include_directories(${NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${NAME} PRIVATE BLOCKSIM_INLINE_ARRAYS)
  set_target_properties(${NAME} PROPERTIES
    PREFIX ""
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    BUILD_RPATH "$ORIGIN;${BLOCKSIM_OUTPUT_DIR}"
    INSTALL_RPATH "$ORIGIN")
  if(SF_OUTPUT_DIR)
    set_target_properties(${NAME} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${SF_OUTPUT_DIR})
  endif()
  target_link_options(${NAME} PRIVATE
    -Wl,--version-script=${BLOCKSIM_EXPORT_MAP} -Wl,-z,defs)
  set_property(TARGET ${NAME} APPEND PROPERTY LINK_DEPENDS ${BLOCKSIM_EXPORT_MAP})
endfunction()
