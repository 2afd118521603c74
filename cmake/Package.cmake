# `make deb`: a Debian package of what `cmake --install` lays out, under /usr. Depends are
# read from the binaries by dpkg-shlibdeps; the fingerprint unlock's services are
# recommended, not required. The one maintainer script is postrm, which on purge removes
# the unlock service's state folder (the per-user secrets). Otherwise: icon caches and
# the desktop database are refreshed by their owners' dpkg triggers; the system bus
# (dbus-daemon) sees the unlock service's policy file come and go by itself (it watches
# its policy folders), as polkit does its action file, and reads activation files afresh when a name is asked for; systemd
# loads the unit, which has no [Install] section to enable, from disk when the bus first
# starts it, and drops it again once the service has ended idle.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarsel-wallet)
set(CPACK_PACKAGE_VENDOR "Tarsel")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Tarsel Wallet maintainers <maintainers@tarsel.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "wallet with its own node, in a desktop window")
set(CPACK_PACKAGE_DESCRIPTION "Tarsel Wallet runs its own node and shows the wallet in a window of its own.
A tray item tells whether the wallet is locked and what its balance is. The
wallet locks itself when the desktop session locks or the computer sleeps,
and unlocks with a fingerprint where a reader and a TPM are present.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TARSEL_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The host loads libcrypto when a fingerprint path first needs it, so dpkg-shlibdeps does not
# see it among the program's libraries: its package is named here, as the build found it.
file(REAL_PATH "${OPENSSL_CRYPTO_LIBRARY}" libcrypto_file)
execute_process(COMMAND dpkg-query -S "${libcrypto_file}" OUTPUT_VARIABLE libcrypto_owner
                RESULT_VARIABLE libcrypto_query ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
if(libcrypto_query EQUAL 0 AND libcrypto_owner MATCHES "^([^:,]+)")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}, tpm-udev")
else()
  message(WARNING "no Debian package owns ${libcrypto_file}: the package will not depend on it")
endif()
# tpm-udev makes the group tss that owns the TPM device, which the unlock service's unit
# joins: without the group the unit does not start.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fprintd, polkitd, libtss2-tcti-device0")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/data/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Two builds of one commit give the same package bytes (see the script).
set(CPACK_TARSEL_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/PackageStaged.cmake")
include(CPack)
