# Imported targets for the cross-built dependencies (scripts/build-deps.sh)
# and nlohmann-json, which is header-only and comes from the Debian package.

if(NOT KELVARON_DEPS_PREFIX OR NOT EXISTS "${KELVARON_DEPS_PREFIX}/.complete")
  message(FATAL_ERROR "KELVARON_DEPS_PREFIX must name a finished dependency build "
                      "(run scripts/setup.sh, or scripts/build-deps.sh --print-prefix)")
endif()

function(kelvaron_import name file)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    IMPORTED_LOCATION "${KELVARON_DEPS_PREFIX}/lib/${file}"
    INTERFACE_INCLUDE_DIRECTORIES "${KELVARON_DEPS_PREFIX}/include")
endfunction()

kelvaron_import(dep_vpx libvpx.a)
kelvaron_import(dep_opus libopus.a)
kelvaron_import(dep_yuv libyuv.a)
kelvaron_import(dep_mbedcrypto libmbedcrypto.a)
kelvaron_import(dep_gtest libgtest.a)
kelvaron_import(dep_gtest_main libgtest_main.a)
kelvaron_import(dep_gmock libgmock.a)
target_include_directories(dep_opus INTERFACE "${KELVARON_DEPS_PREFIX}/include/opus")

# nlohmann-json: only its own folder is exposed, never the build machine's /usr/include.
set(KELVARON_JSON_INCLUDE ${CMAKE_BINARY_DIR}/third_party/include)
if(NOT EXISTS /usr/include/nlohmann/json.hpp)
  message(FATAL_ERROR "nlohmann-json3-dev is not installed")
endif()
file(MAKE_DIRECTORY ${KELVARON_JSON_INCLUDE})
file(CREATE_LINK /usr/include/nlohmann ${KELVARON_JSON_INCLUDE}/nlohmann SYMBOLIC)

add_library(kelvaron_deps INTERFACE)
target_link_libraries(kelvaron_deps INTERFACE dep_vpx dep_opus dep_yuv dep_mbedcrypto)
target_include_directories(kelvaron_deps SYSTEM INTERFACE ${KELVARON_JSON_INCLUDE})
