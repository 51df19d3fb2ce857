# The Debian packages (`make package`, or `cpack -G DEB` in a configured build folder): kestrova-link, the desktop
# program, and kestrova-relay, the relay service, which depends on nothing of the desktop (no GTK, no MIDI) so that
# a server can take it alone. Their library dependencies come from dpkg-shlibdeps over each package's binaries, not
# from a list here.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL desktop relay)
set(CPACK_PACKAGE_NAME kestrova-link)
set(CPACK_PACKAGE_VENDOR "Kestrova Link developers")
set(CPACK_PACKAGE_CONTACT "Kestrova Link developers <maintainers@kestrova.example>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://kestrova.example/")
set(CPACK_DEBIAN_PACKAGE_SOURCE kestrova-link)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

# The summary line, then the long description.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME kestrova-link)
set(CPACK_DEBIAN_DESKTOP_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION sound)
set(CPACK_COMPONENT_DESKTOP_DESCRIPTION "lets the Kestrova watch app drive a DAW
Kestrova Link poses to the DAW as a Mackie Control surface on two virtual
MIDI ports named Kestrova and serves the DAW's state to the watch over the
local network, where it is announced by DNS-SD. The relay service through
which the watch reaches its computer from afar is the package kestrova-relay.")
# The desktop module is found beside the program, not on the library path.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_LIBDIR}/kestrova-link)
# The desktop module needs the SVG loader for its icons; announcing needs the daemon, where there is one.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "librsvg2-common")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "avahi-daemon")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SUGGESTS "jackd2, kestrova-relay")

set(CPACK_DEBIAN_RELAY_PACKAGE_NAME kestrova-relay)
set(CPACK_DEBIAN_RELAY_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_RELAY_PACKAGE_SECTION net)
set(CPACK_COMPONENT_RELAY_DESCRIPTION "relay service for the Kestrova watch app
kestrova-relay carries the Kestrova watch's requests to its computer from
anywhere on the internet: computers keep a WebSocket open to it, watches
send HTTPS requests. Several nodes share their routes through Redis. The
package holds the program, its man page, a hardened systemd unit and
example configurations; it needs no desktop library.")
set(CPACK_DEBIAN_RELAY_PACKAGE_SUGGESTS "redis-server")

# Installed with DESTDIR under the package's own prefix, so that files which name the program's path (desktop entries,
# units) are filled in for /usr, and the relay's system unit may go to /lib/systemd/system.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
