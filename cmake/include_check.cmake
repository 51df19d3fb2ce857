# Fails when a portable file includes a Linux backend or a header that only Linux has. Portable is everything under
# SOURCE_DIR (src/) except the Linux backends (platform/linux), the GTK desktop (shell/gtk), the Linux assembly
# (shell/linux) and the Linux reader (reader/ardour, which includes only itself and portable headers).
#   cmake -DSOURCE_DIR=src -P cmake/include_check.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "include_check: SOURCE_DIR (the src folder) is not set")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

# The Linux-only folders of the tree, and the headers of Linux, glibc and the Linux desktop stack.
set(linux_folders "platform/linux|shell/gtk|shell/linux|reader/ardour")
set(linux_headers
  "linux/" "asm/" "bits/" "sys/epoll\\.h" "sys/inotify\\.h" "sys/random\\.h" "sys/prctl\\.h" "sys/sysinfo\\.h"
  "sys/signalfd\\.h" "sys/eventfd\\.h" "sys/timerfd\\.h" "sys/sendfile\\.h" "sys/auxv\\.h" "sys/vfs\\.h"
  "sys/statfs\\.h" "features\\.h" "mntent\\.h" "pty\\.h" "error\\.h" "endian\\.h" "byteswap\\.h" "malloc\\.h"
  "gnu/" "alsa/" "jack/" "rtmidi/" "RtMidi\\.h" "gtk/" "gdk/" "glib\\.h" "glib/" "glib-object\\.h" "gio/"
  "libsecret/" "avahi-" "libayatana-appindicator/" "libappindicator/" "X11/" "dbus/" "systemd/" "libudev\\.h")
list(JOIN linux_headers "|" header_pattern)
set(include_pattern "^[ \t]*#[ \t]*include[ \t]*")

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.hpp ${SOURCE_DIR}/*.cpp
     ${SOURCE_DIR}/*.mm)
list(SORT files)
set(faults)
set(checked 0)
foreach(file IN LISTS files)
  if(file MATCHES "^(${linux_folders})/")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "${include_pattern}")
  foreach(line IN LISTS lines)
    if(line MATCHES "${include_pattern}[<\"](${linux_folders})/" OR line MATCHES "${include_pattern}<(${header_pattern})")
      string(STRIP "${line}" line)
      list(APPEND faults "  src/${file}: ${line}")
    endif()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "include_check: no portable source found under ${SOURCE_DIR}")
endif()
if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "Portable files include Linux (move the call behind an interface in platform/, or into the "
                      "Linux assembly in shell/linux/; see docs/PORTING.md):\n${text}")
endif()
message(STATUS "include_check: ${checked} portable files include nothing of Linux")
