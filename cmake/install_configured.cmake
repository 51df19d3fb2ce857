# Files that name the installed program's path (desktop entries, systemd units) are filled in when they are
# installed, from the prefix of that install: `cmake --install --prefix`, `make install PREFIX=...` and the Debian
# package (prefix /usr) each get their own path, whatever the build was configured with.
#
#   kestrova_install_configured(TEMPLATE DESTINATION NAME [COMPONENT])
#
# TEMPLATE is configured with @ONLY and these variables: CMAKE_INSTALL_FULL_BINDIR. DESTINATION is relative to the
# prefix; "<systemd-system>" stands for the folder of system units (/lib/systemd/system for the prefix /usr, as
# Debian 12 keeps them, otherwise PREFIX/lib/systemd/system). COMPONENT is the package the file goes to (the
# default component, the desktop's, when left out).
function(kestrova_install_configured template destination name)
  set(component ${CMAKE_INSTALL_DEFAULT_COMPONENT_NAME})
  if(ARGC GREATER 3)
    set(component ${ARGV3})
  endif()
  get_filename_component(source ${template} ABSOLUTE)
  set(staged ${CMAKE_CURRENT_BINARY_DIR}/install-time/${name})
  install(CODE "
    set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(destination \"\${CMAKE_INSTALL_PREFIX}/${destination}\")
    if(\"${destination}\" STREQUAL \"<systemd-system>\")
      set(destination \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
      if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        set(destination /lib/systemd/system)
      endif()
    endif()
    configure_file(\"${source}\" \"${staged}\" @ONLY)
    file(INSTALL DESTINATION \"\${destination}\" TYPE FILE FILES \"${staged}\")
  " COMPONENT ${component})
endfunction()
