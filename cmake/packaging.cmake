# What is installed, and the packages CPack makes:
#   cmake --install build                       bin/keyfold, the manual page
#   cpack -G DEB                                keyfold_VERSION_ARCH.deb
#   cmake --build build --target source-release keyfold-VERSION.tar.gz, from git
#   cmake --build build --target release        both, with SHA256 checksums
# The version is project()'s. The release date is that of the latest entry of
# packaging/changelog, which must be the entry for this version; it is also
# the time of every file in the packages, so that they are the same bytes
# wherever they are made.
include(GNUInstallDirs)
find_program(KEYFOLD_GZIP gzip REQUIRED)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/packaging/changelog
  ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${PROJECT_SOURCE_DIR}/packaging/debian/control)

set(KEYFOLD_MAINTAINER "the keyfold authors <keyfold@example.org>" CACHE STRING
    "Maintainer of the Debian package, as \"Name <address>\"; a distributor sets its own")

# The release: version and date of the changelog's latest entry.
file(READ ${PROJECT_SOURCE_DIR}/packaging/changelog changelog)
if(NOT changelog MATCHES "^keyfold \\(([^)]+)\\)")
  message(FATAL_ERROR "packaging/changelog: the first line is not \"keyfold (VERSION) ...\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog: the latest entry is for ${CMAKE_MATCH_1}, "
          "project() says ${PROJECT_VERSION}: add the entry for ${PROJECT_VERSION}")
endif()
if(NOT changelog MATCHES "\n -- [^\n]*>  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([+-][0-9][0-9][0-9][0-9])\n")
  message(FATAL_ERROR "packaging/changelog: no date in the latest entry's trailer line")
endif()
math(EXPR day "${CMAKE_MATCH_1}")
set(year ${CMAKE_MATCH_3})
math(EXPR seconds_of_day "${CMAKE_MATCH_4} * 3600 + ${CMAKE_MATCH_5} * 60 + ${CMAKE_MATCH_6}")
string(SUBSTRING ${CMAKE_MATCH_7} 0 1 zone_sign)
string(SUBSTRING ${CMAKE_MATCH_7} 1 2 zone_hours)
string(SUBSTRING ${CMAKE_MATCH_7} 3 2 zone_minutes)
math(EXPR zone_offset "${zone_sign}(${zone_hours} * 3600 + ${zone_minutes} * 60)")
set(months January February March April May June July August September October November December)
set(month_number 0)
foreach(month IN LISTS months)
  math(EXPR month_number "${month_number} + 1")
  string(SUBSTRING ${month} 0 3 abbreviation)
  if(abbreviation STREQUAL CMAKE_MATCH_2)
    set(KEYFOLD_RELEASE_DATE "${month} ${day}, ${year}")
    set(release_month ${month_number})
  endif()
endforeach()
if(NOT KEYFOLD_RELEASE_DATE)
  message(FATAL_ERROR "packaging/changelog: no month \"${CMAKE_MATCH_2}\"")
endif()
# Seconds since 1970 of that time: days counted in years that begin in March,
# so that a leap day comes last.
if(release_month LESS_EQUAL 2)
  math(EXPR year "${year} - 1")
  math(EXPR release_month "${release_month} + 9")
else()
  math(EXPR release_month "${release_month} - 3")
endif()
math(EXPR days "${year} * 365 + ${year} / 4 - ${year} / 100 + ${year} / 400
                + (153 * ${release_month} + 2) / 5 + ${day} - 1 - 719468")
math(EXPR KEYFOLD_RELEASE_EPOCH "${days} * 86400 + ${seconds_of_day} - ${zone_offset}")

# The manual page, with the release's version and date, and the changelog,
# both compressed as Debian wants them: gzip -9n, no name or time stored.
configure_file(${PROJECT_SOURCE_DIR}/man/keyfold.1.in keyfold.1 @ONLY)
add_custom_command(OUTPUT keyfold.1.gz
  COMMAND ${KEYFOLD_GZIP} -9n -c keyfold.1 > keyfold.1.gz
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/keyfold.1 VERBATIM)
add_custom_command(OUTPUT changelog.gz
  COMMAND ${KEYFOLD_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(documentation ALL DEPENDS keyfold.1.gz changelog.gz)

# The copyright file in Debian's machine-readable format is
# packaging/debian/copyright, for the source package and the CPack one; its
# license must be LICENSE's text, lines indented, blank lines written " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
if(NOT license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.*)$")
  message(FATAL_ERROR "LICENSE: no \"Copyright (c) ...\" line followed by the license text")
endif()
set(copyright_holders "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" license_text)
string(REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REPLACE "\n" "\n " license_text "${license_text}")
set(debian_copyright ${PROJECT_SOURCE_DIR}/packaging/debian/copyright)
file(READ ${debian_copyright} copyright)
string(FIND "${copyright}" "\nCopyright: ${copyright_holders}\nLicense: Expat\n ${license_text}\n" at)
if(at LESS 0)
  message(FATAL_ERROR "packaging/debian/copyright: not the copyright and license of LICENSE")
endif()

# The package's summary and description, as the source package has them.
file(READ ${PROJECT_SOURCE_DIR}/packaging/debian/control control)
if(NOT control MATCHES "\nDescription: ([^\n]+)\n((  *[^\n]+\n)+)")
  message(FATAL_ERROR "packaging/debian/control: no Description")
endif()
set(package_summary "${CMAKE_MATCH_1}")
string(REGEX REPLACE "(^|\n) " "\\1" package_description "${CMAKE_MATCH_2}")
string(STRIP "${package_description}" package_description)

# What any system installs: the program and its manual page as they are (a
# distribution compresses pages its own way). The Debian package's own files
# are a component that only CPack installs.
install(TARGETS keyfold RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/keyfold.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT manual)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/keyfold.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${debian_copyright} ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};program;/" "${CMAKE_BINARY_DIR};${PROJECT_NAME};debian;/")

set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "the keyfold authors")
set(CPACK_PACKAGE_CONTACT "${KEYFOLD_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${package_summary}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KEYFOLD_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${package_description}")

# The source release is made by git (cmake/source_release.cmake), from the
# files under version control only; CPack's own source package would take
# whatever lies in the source folder, so it is refused.
find_program(KEYFOLD_GIT git)
set(source_release ${PROJECT_NAME}-${PROJECT_VERSION})
set(CPACK_SOURCE_GENERATOR TGZ)
add_custom_target(source-release
  COMMAND ${CMAKE_COMMAND} -DGIT=${KEYFOLD_GIT} -DGZIP=${KEYFOLD_GZIP}
          -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DPREFIX=${source_release}
          -DOUTPUT=${CMAKE_BINARY_DIR}/${source_release}.tar.gz
          -P ${PROJECT_SOURCE_DIR}/cmake/source_release.cmake
  VERBATIM)
# Read by cpack when it runs: every file's time in the package is the
# release's, unless SOURCE_DATE_EPOCH is set already.
file(CONFIGURE OUTPUT cpack_project_config.cmake CONTENT
"if(CPACK_INSTALLED_DIRECTORIES)
  message(FATAL_ERROR \"The source release is made by git, from the files under version \"
          \"control only: cmake --build ${CMAKE_BINARY_DIR} --target source-release\")
endif()
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${KEYFOLD_RELEASE_EPOCH})
endif()
")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/cpack_project_config.cmake)
set(CPACK_PACKAGE_CHECKSUM SHA256)
include(CPack)

# The release files in the build folder, each with its .sha256 beside it.
add_custom_target(release
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR} VERBATIM)
add_dependencies(release keyfold documentation source-release)
