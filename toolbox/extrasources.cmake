# Sources of the toolbox library beyond toolbox/*.cpp: the FreeBSD forms
# (compiled everywhere, against the bsd_mount shim off FreeBSD) and the
# table of built-in files generated from toolbox/scripts.
file(GLOB PELLOR_TB_BSD_SRCS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/FreeBSD/*.cpp)
file(GLOB_RECURSE PELLOR_TB_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/scripts/*)
set(PELLOR_TB_TABLE ${CMAKE_CURRENT_BINARY_DIR}/builtintable.cpp)
add_custom_command(
  OUTPUT ${PELLOR_TB_TABLE}
  COMMAND ${CMAKE_COMMAND} -DSCRIPT_DIR=${CMAKE_CURRENT_SOURCE_DIR}/scripts
          -DOUTPUT=${PELLOR_TB_TABLE} -P ${CMAKE_CURRENT_SOURCE_DIR}/builtintable.cmake
  DEPENDS ${PELLOR_TB_SCRIPTS} ${CMAKE_CURRENT_SOURCE_DIR}/builtintable.cmake
  COMMENT "Generating the table of built-in files")
target_sources(pellor_toolbox PRIVATE ${PELLOR_TB_TABLE} ${PELLOR_TB_BSD_SRCS})
