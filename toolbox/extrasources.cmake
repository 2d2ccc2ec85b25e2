# Sources of the toolbox library beyond toolbox/*.cpp: the FreeBSD forms
# (compiled everywhere, against the bsd_mount shim off FreeBSD) and the
# table of built-in files generated from toolbox/scripts.
file(GLOB PELLOR_TB_BSD_SRCS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/FreeBSD/*.cpp)
list(REMOVE_ITEM PELLOR_TB_BSD_SRCS ${CMAKE_CURRENT_SOURCE_DIR}/FreeBSD/etmain.cpp)
file(GLOB_RECURSE PELLOR_TB_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/scripts/*)
set(PELLOR_TB_TABLE ${CMAKE_CURRENT_BINARY_DIR}/builtintable.cpp)
add_custom_command(
  OUTPUT ${PELLOR_TB_TABLE}
  COMMAND ${CMAKE_COMMAND} -DSCRIPT_DIR=${CMAKE_CURRENT_SOURCE_DIR}/scripts
          -DOUTPUT=${PELLOR_TB_TABLE} -P ${CMAKE_CURRENT_SOURCE_DIR}/builtintable.cmake
  DEPENDS ${PELLOR_TB_SCRIPTS} ${CMAKE_CURRENT_SOURCE_DIR}/builtintable.cmake
  COMMENT "Generating the table of built-in files")
target_sources(pellor_toolbox PRIVATE ${PELLOR_TB_TABLE} ${PELLOR_TB_BSD_SRCS})

# Tcl's and Tk's library scripts stay in their installed directories; the
# loader is built with those fixed paths.
set(PELLOR_TCL_LIBRARY /usr/share/tcltk/tcl8.6 CACHE PATH "Tcl library scripts of the loader")
set(PELLOR_TK_LIBRARY /usr/share/tcltk/tk8.6 CACHE PATH "Tk library scripts of the loader")
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/FreeBSD/etloader.cpp PROPERTIES
  COMPILE_DEFINITIONS "PELLOR_TCL_LIBRARY=\"${PELLOR_TCL_LIBRARY}\";PELLOR_TK_LIBRARY=\"${PELLOR_TK_LIBRARY}\"")

# The program of the build that carries its scripts inside the executable.
add_executable(pellor-toolbox-builtin ${CMAKE_CURRENT_SOURCE_DIR}/FreeBSD/etmain.cpp)
target_link_libraries(pellor-toolbox-builtin PRIVATE pellor_toolbox_all)

