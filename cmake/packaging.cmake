# Release packages: the worker, qarn and the README, stripped. A Debian
# package on Linux and a .zip for the Windows cross build; scripts/package.sh
# builds both into dist/.
if(NOT TARGET qarn-worker OR NOT TARGET qarn)
  return()
endif()

# QARN_VERSION (the top-level CMakeLists.txt) is the packages' version.

if(WIN32)
  # A .zip is unpacked where the user likes: everything at its top level.
  set(qarn_bin_dir .)
  set(qarn_doc_dir .)
else()
  set(qarn_bin_dir bin)
  set(qarn_doc_dir share/doc/qarn-worker)
endif()
install(TARGETS qarn-worker qarn RUNTIME DESTINATION ${qarn_bin_dir})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${qarn_doc_dir})
# A licence file goes along when the repository has one.
foreach(name LICENSE LICENSE.txt LICENSE.md COPYING)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${name})
    install(FILES ${PROJECT_SOURCE_DIR}/${name} DESTINATION ${qarn_doc_dir})
  endif()
endforeach()

set(CPACK_PACKAGE_NAME qarn-worker)
set(CPACK_PACKAGE_VERSION ${QARN_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "One-shot worker process (encode, sign_data, generate_keystore) and the qarn tool")
set(CPACK_PACKAGE_VENDOR "qarn")
set(CPACK_PACKAGE_CONTACT "qarn maintainers")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_SOURCE_DIR}/dist)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x86_64)
  # The executables and the README sit at the top of the archive.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The worker is linked statically (libcrypto and the C++ runtime
  # included) when the build is not a sanitizer build. qarn links the
  # shared prometheus-cpp and protobuf libraries for `qarn agent`; the
  # package names what it needs of them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  get_property(qarn_cli_dynamic GLOBAL PROPERTY QARN_CLI_DYNAMIC)
  if(qarn_cli_dynamic)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS
        "libc6, libstdc++6, libprotobuf32, libprometheus-cpp-core1.0, libprometheus-cpp-pull1.0, libcivetweb1")
  endif()
endif()
include(CPack)
