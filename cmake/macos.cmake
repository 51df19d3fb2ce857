# The shape of the macOS build. The portable layers build here as on Linux; what macOS adds is named below and
# described in docs/PORTING.md, in the order it is to be written. None of it exists yet, so configuring stops here
# rather than building something that only pretends to be the program.
#
#   kl_platform_mac  src/platform/mac/: one backend per interface in src/platform/ (CoreMIDI virtual endpoints, the
#                    Accessibility API, ScreenCaptureKit, SMAppService, IOKit power assertions,
#                    CGSessionCopyCurrentDictionary, the Keychain, NSUserDefaults, NSUbiquitousKeyValueStore, DNS-SD,
#                    NSURLSession); Objective-C++ linking the frameworks it names.
#   kl_shell_mac     src/shell/mac/: the macOS assembly: the application delegate that chooses those backends,
#                    drives the one loop from the main run loop, and shows the status item (NSStatusItem and NSMenu),
#                    the onboarding window and the pairing panel.
#   "Kestrova Link.app"  the bundle: MACOSX_BUNDLE with dist/macos/Info.plist and entitlements, signed with the
#                    hardened runtime and notarized.
set(KESTROVA_MAC_TARGETS kl_platform_mac kl_shell_mac "Kestrova Link.app")
list(JOIN KESTROVA_MAC_TARGETS ", " names)
message(FATAL_ERROR
  "Kestrova Link does not build on macOS yet: the macOS backends (${names}) are not written. "
  "docs/PORTING.md maps each interface in src/platform/ to the macOS API that will implement it, and gives the "
  "order of the work. The portable layers and their tests build on Linux with "
  "-DKESTROVA_LINUX_BACKENDS=OFF.")
