# What "cmake --install BUILD --prefix P" (and "make install PREFIX=P") puts
# under P: the two programs in bin/. Everything else they read at run time
# is either inside them (the toolbox's scripts and icon are built-in files)
# or a system file they find at its fixed path: tessel's host configuration
# /etc/pellor/config (or /etc/pellor-console/config), its library directory
# "libdir" (default /usr/lib/pellor: settings, config, messages/<language>/),
# the user's ~/.pellor/, and the toolbox's /etc/pellor-tools/tools.conf. The
# project ships no message dictionaries. The test builds (tessel-test,
# pellor-toolbox-test, pellor-toolbox-builtin-test) and the simulators under
# tools/ are never installed.
foreach(program tessel pellor-toolbox)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION bin)
  endif()
endforeach()
