# Writes the table of built-in files: the toolbox's scripts and icon, in the
# order the loader expects, each as a byte array ended by a NUL. Files not
# present in the script folder are left out.
#   cmake -DSCRIPT_DIR=<dir> -DOUTPUT=<file.cpp> -P builtintable.cmake
set(names
  toolbox.tcl rpcTcl.tcl util.tcl wiper.tcl helpText.tcl
  lib/util.tcl lib/tabs.tcl lib/htmlButton.tcl lib/help.tcl lib/dialog.tcl
  lib/shell.tcl lib/progress_bar.tcl icon.gif)

set(arrays "")
set(rows "")
set(index 0)
foreach(name ${names})
  set(path ${SCRIPT_DIR}/${name})
  if(NOT EXISTS ${path})
    continue()
  endif()
  file(SIZE ${path} size)
  file(READ ${path} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n  " bytes "${bytes}")
  string(APPEND arrays "const unsigned char kFile${index}[] = {\n  ${bytes}0x00};\n")
  string(APPEND rows "    {\"${name}\", reinterpret_cast<const char *>(kFile${index}), ${size}, 0, nullptr},\n")
  math(EXPR index "${index} + 1")
endforeach()

# The console script is added at start-up under its own name.
set(console "")
set(consoleSize 0)
if(EXISTS ${SCRIPT_DIR}/console.tcl)
  file(SIZE ${SCRIPT_DIR}/console.tcl consoleSize)
  file(READ ${SCRIPT_DIR}/console.tcl hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," console "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n  " console "${console}")
endif()
string(APPEND arrays "const unsigned char kConsole[] = {\n  ${console}0x00};\n")
set(rows "${rows}    {nullptr, nullptr, 0, 0, nullptr},\n};\n\nconst char *const Et_ConsoleScript = reinterpret_cast<const char *>(kConsole);\nconst int Et_ConsoleScriptSize = ${consoleSize};\n")

set(text "// Generated from the toolbox's script folder; do not edit.\n#include \"toolbox/builtinfile.h\"\n\nnamespace {\n${arrays}}  // namespace\n\nBuiltinFile Et_BuiltinFileTable[] = {\n${rows}")
# Rewrite only on change, so that an unchanged table is not compiled again.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${text}")
