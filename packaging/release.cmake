# Release build settings, given to CMake as an initial cache:
#
#   cmake -C packaging/release.cmake -G Ninja -S . -B build-release
#
# See docs/releasing.md for the whole release procedure.
set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type")
set(ORVANEL_HOST ON CACHE BOOL "Build the desktop program")
set(ORVANEL_TESTS OFF CACHE BOOL "Build the tests")
set(ORVANEL_BENCH OFF CACHE BOOL "Build the benchmarks")
set(ORVANEL_AUTOMATION OFF CACHE BOOL "Let WebKitWebDriver drive the program (test builds only)")

# The maker's update public key: the minisign public key file as one line of
# Base64 (`base64 -w0 orvanel-update.pub`). Only the public half belongs here;
# the secret key never enters the repository. While this is empty, release
# builds can't update themselves and never contact the update address.
set(ORVANEL_UPDATE_PUBLIC_KEY "" CACHE STRING "Update public key (minisign key file as Base64)")
