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

# Benchmarks of the toolbox's modules (bench/toolbox/*_bench.cpp): they link
# the toolbox library, so they are built here; the programs land beside the
# other benchmarks, where make bench runs them.
if(PELLOR_BENCH)
  find_package(benchmark REQUIRED)
  file(GLOB PELLOR_TB_BENCH_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/toolbox/*_bench.cpp)
  foreach(src ${PELLOR_TB_BENCH_SRCS})
    get_filename_component(base ${src} NAME_WE)
    add_executable(toolbox_${base} ${src})
    target_link_libraries(toolbox_${base} PRIVATE pellor_toolbox_all benchmark::benchmark
                          benchmark::benchmark_main)
    target_compile_definitions(toolbox_${base} PRIVATE PELLOR_BUILD_DIR="${CMAKE_BINARY_DIR}")
    set_target_properties(toolbox_${base} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  endforeach()
endif()
