# The simulator's CPU engine as the target Unicorn::Unicorn: Unicorn 2.1 or later. scripts/bootstrap
# unpacks Debian 13's packages into build/deps/unicorn where the system offers only an older one;
# that copy comes first, then the system's (pkg-config). The copy is linked by its full path, so
# the build puts its directory in the programs' run path and they run without any environment.
set(VRD_UNICORN_MIN 2.1)
set(VRD_UNICORN_DEPS ${CMAKE_SOURCE_DIR}/build/deps/unicorn/usr)  # scripts/bootstrap's copy serves every build dir
set(VRD_UNICORN_HINT "run scripts/bootstrap, which unpacks Unicorn 2.1 into build/deps/unicorn")

file(GLOB _unicorn_deps_lib ${VRD_UNICORN_DEPS}/lib/*/libunicorn.so ${VRD_UNICORN_DEPS}/lib/libunicorn.so)
if(EXISTS ${VRD_UNICORN_DEPS}/include/unicorn/unicorn.h AND _unicorn_deps_lib)
    list(GET _unicorn_deps_lib 0 _unicorn_lib)
    set(_unicorn_include ${VRD_UNICORN_DEPS}/include)
    add_library(Unicorn::Unicorn SHARED IMPORTED)
    set_target_properties(Unicorn::Unicorn PROPERTIES
        IMPORTED_LOCATION ${_unicorn_lib}
        INTERFACE_INCLUDE_DIRECTORIES ${_unicorn_include})
else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(UNICORN QUIET IMPORTED_TARGET unicorn)
    if(NOT UNICORN_FOUND)
        message(FATAL_ERROR "Unicorn ${VRD_UNICORN_MIN} or later is needed and none was found: ${VRD_UNICORN_HINT}.")
    endif()
    add_library(Unicorn::Unicorn ALIAS PkgConfig::UNICORN)
    set(_unicorn_include ${UNICORN_INCLUDEDIR})
    set(_unicorn_lib "the system's")
endif()

# The version from the header the build compiles against.
file(STRINGS ${_unicorn_include}/unicorn/unicorn.h _unicorn_api REGEX "^#define UC_API_(MAJOR|MINOR|PATCH) ")
string(REGEX REPLACE ".*UC_API_MAJOR ([0-9]+).*" "\\1" _major "${_unicorn_api}")
string(REGEX REPLACE ".*UC_API_MINOR ([0-9]+).*" "\\1" _minor "${_unicorn_api}")
string(REGEX REPLACE ".*UC_API_PATCH ([0-9]+).*" "\\1" _patch "${_unicorn_api}")
set(VRD_UNICORN_VERSION ${_major}.${_minor}.${_patch})
if(NOT VRD_UNICORN_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$" OR VRD_UNICORN_VERSION VERSION_LESS VRD_UNICORN_MIN)
    message(FATAL_ERROR "Unicorn ${VRD_UNICORN_VERSION} (${_unicorn_include}) is older than ${VRD_UNICORN_MIN}, "
                        "which the simulator needs: ${VRD_UNICORN_HINT}.")
endif()
message(STATUS "Unicorn ${VRD_UNICORN_VERSION}: ${_unicorn_lib}")
