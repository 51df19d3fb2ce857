# The Debian package (`make package`, or `cpack -G DEB` in a configured build folder). Its dependencies come from
# dpkg-shlibdeps over the installed binaries, not from a list here.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrova-link)
set(CPACK_PACKAGE_VENDOR "Kestrova Link developers")
set(CPACK_PACKAGE_CONTACT "Kestrova Link developers <maintainers@kestrova.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "lets the Kestrova watch app drive a DAW")
# The long description, after the summary line that CPack puts first.
set(CPACK_PACKAGE_DESCRIPTION "Kestrova Link poses to the DAW as a Mackie Control surface on two virtual
MIDI ports named Kestrova and serves the DAW's state to the watch over the
local network, where it is announced by DNS-SD. The package also holds
kestrova-relay, the relay service through which the watch reaches its computer
from afar.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://kestrova.example/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The desktop module is found beside the program, not on the library path.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_LIBDIR}/kestrova-link)
# The desktop module needs the SVG loader for its icons; announcing needs the daemon, where there is one.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "librsvg2-common")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "avahi-daemon")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "jackd2, redis-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Installed with DESTDIR under the package's own prefix, so that files which name the program's path (desktop entries,
# units) are filled in for /usr, and the relay's system unit may go to /lib/systemd/system.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
