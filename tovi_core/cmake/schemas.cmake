# Generates the message types and their field tables from schemas/schemas.toml
# into the build tree (never into the source tree).
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter)

set(_schemas_data ${CMAKE_CURRENT_SOURCE_DIR}/schemas/schemas.toml)
set(_schemas_gen ${CMAKE_CURRENT_SOURCE_DIR}/schemas/gen_schemas.py)
set(_schemas_out ${CMAKE_CURRENT_BINARY_DIR})
set(_schemas_stamp ${_schemas_out}/schemas.stamp)
set(_schemas_tables ${_schemas_out}/src/schema_tables.cpp)

add_custom_command(
  OUTPUT ${_schemas_stamp} ${_schemas_tables}
  COMMAND ${Python3_EXECUTABLE} ${_schemas_gen} ${_schemas_data} ${_schemas_out}
  COMMAND ${CMAKE_COMMAND} -E touch ${_schemas_stamp}
  DEPENDS ${_schemas_data} ${_schemas_gen}
  COMMENT "Generating message types from schemas.toml"
  VERBATIM)
add_custom_target(tovi_core_schemas_gen DEPENDS ${_schemas_stamp})

# Run once at configure time as well, so that headers exist for tools that
# read compile_commands.json before the first build.
if(NOT EXISTS ${_schemas_tables})
  execute_process(COMMAND ${Python3_EXECUTABLE} ${_schemas_gen} ${_schemas_data} ${_schemas_out}
                  RESULT_VARIABLE _schemas_rc)
  if(NOT _schemas_rc EQUAL 0)
    message(FATAL_ERROR "schema generation failed")
  endif()
endif()

target_sources(tovi_core PRIVATE ${_schemas_tables})
add_dependencies(tovi_core tovi_core_schemas_gen)
