# The Debian package: the release binary in /usr/bin, the systemd unit, its settings in
# /etc/default/accrual, a man page made from the usage listing, and the documents Debian asks
# every package for. Built by scripts/package.sh.

set(ACCRUAL_MAINTAINER "accrual maintainers <maintainers@users.noreply.c-seed-f1823fcd.example>")
set(pkg_dir ${CMAKE_CURRENT_LIST_DIR})
set(pkg_out ${CMAKE_BINARY_DIR}/packaging)

# The generated files: nothing but the package needs them, so no ordinary build makes them.
configure_file(${pkg_dir}/changelog.in ${pkg_out}/changelog @ONLY)
add_custom_command(
  OUTPUT ${pkg_out}/changelog.gz
  COMMAND gzip -9nc ${pkg_out}/changelog > ${pkg_out}/changelog.gz
  DEPENDS ${pkg_out}/changelog
  VERBATIM)
add_custom_command(
  OUTPUT ${pkg_out}/accrual.1.gz
  COMMAND
    ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:accrual> -DTEMPLATE=${pkg_dir}/accrual.1.in
    -DOUTPUT=${pkg_out}/accrual.1.gz -DPROJECT_VERSION=${PROJECT_VERSION} -P
    ${pkg_dir}/manpage.cmake
  DEPENDS accrual ${pkg_dir}/accrual.1.in ${pkg_dir}/manpage.cmake
  VERBATIM)
add_custom_target(accrual_package_files DEPENDS ${pkg_out}/changelog.gz ${pkg_out}/accrual.1.gz)

install(TARGETS accrual RUNTIME DESTINATION bin)
install(FILES ${pkg_out}/accrual.1.gz DESTINATION share/man/man1)
install(FILES ${pkg_dir}/copyright ${pkg_out}/changelog.gz DESTINATION share/doc/accrual)
# Debian 12 keeps units shipped by packages in /lib, and settings in /etc.
install(FILES ${pkg_dir}/accrual.service DESTINATION /lib/systemd/system)
install(FILES ${pkg_dir}/accrual.default DESTINATION /etc/default RENAME accrual)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME accrual)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "${ACCRUAL_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ACCRUAL_MAINTAINER}")
# The libraries' packages (libc, libstdc++, libpq, ...) as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts call deb-systemd-helper.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
# The synopsis, then the extended description: CPack indents its lines and marks the empty one.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "HTTP service computing reward-point accruals for orders
Clients register reward rules, submit purchase orders with their goods and
prices, and poll each order's accrual by number. Accruals are calculated in
the background. Everything is kept in memory, or in a PostgreSQL database
shared by any number of instances.

The package runs the service as the systemd unit accrual.service, under a
dynamic user and a sandbox, with its settings in /etc/default/accrual.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg_dir}/conffiles ${pkg_dir}/postinst ${pkg_dir}/prerm
                                       ${pkg_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
