# SPDX-License-Identifier: MIT
# The documents every install carries as Debian wants them (the manual page and the changelog
# compressed with gzip -9n, the copyright file in Debian's machine-readable format), the binary
# stripped as Debian strips it, and the package that cpack -G DEB makes.

# Who the package names as its maintainer and who signs its changelog: the packager, as
# "Name <address>". The default names the project with no address, which lintian reports as
# malformed-contact; an address made up for it would be reported too, and be false.
set(TARVIK_MAINTAINER "the tarvik developers" CACHE STRING
    "the package's maintainer and the changelog's signer, as \"Name <address>\"")

set(doc ${PROJECT_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${doc})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/NEWS.md)

# Writes text to path, leaving the file as it is when it holds that text already, so that
# what is made of it is not made again at every configure.
function(write_if_changed path text)
  file(WRITE ${path}.new "${text}")
  configure_file(${path}.new ${path} COPYONLY)
  file(REMOVE ${path}.new)
endfunction()

# The copyright file, from LICENSE: its copyright line and its terms, in the format 1.0, where
# a licence's text is indented by one space and its empty lines are " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
if(NOT licence MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.*)$")
  message(FATAL_ERROR "LICENSE: no \"Copyright (c)\" line followed by the terms")
endif()
set(holders "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" terms)
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " terms "${terms}")
write_if_changed(${doc}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${holders}
License: MIT
 ${terms}
")

# The changelog, from NEWS.md, in the format of a Debian changelog: each "## VERSION, DATE"
# heading an entry signed by the maintainer on that day, each "- " item and its indented lines
# the entry's "  * " items. Semicolons and brackets are masked: CMake's lists would split at
# the one and not within the other.
set(weekdays Sun Mon Tue Wed Thu Fri Sat)
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(monthoffsets 0 3 2 5 0 3 5 1 4 6 2 4) # Sakamoto's day of the week
file(READ ${PROJECT_SOURCE_DIR}/NEWS.md news)
string(REPLACE ";" "@semicolon@" news "${news}")
string(REPLACE "[" "@open@" news "${news}")
string(REPLACE "]" "@close@" news "${news}")
string(REPLACE "\n" ";" lines "${news}")
set(changelog "")
set(trailer "")
set(newest "")
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([^ ,]+), ([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    set(version ${CMAKE_MATCH_1})
    math(EXPR year "${CMAKE_MATCH_2}")
    math(EXPR month "1${CMAKE_MATCH_3} - 100")
    math(EXPR day "1${CMAKE_MATCH_4} - 100")
    if(newest STREQUAL "")
      set(newest ${version})
    endif()
    math(EXPR m "${month} - 1")
    list(GET monthoffsets ${m} offset)
    list(GET months ${m} monthname)
    set(y ${year})
    if(month LESS 3)
      math(EXPR y "${y} - 1")
    endif()
    math(EXPR w "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
    list(GET weekdays ${w} weekday)
    string(APPEND changelog "${trailer}${PROJECT_NAME} (${version}) unstable; urgency=medium\n\n")
    set(trailer
      "\n -- ${TARVIK_MAINTAINER}  ${weekday}, ${day} ${monthname} ${year} 00:00:00 +0000\n\n")
  elseif(trailer STREQUAL "" OR line STREQUAL "")
    # The file's own heading and words before the first entry; the gaps between items.
  elseif(line MATCHES "^- (.+)$")
    string(APPEND changelog "  * ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  (.+)$")
    string(APPEND changelog "    ${CMAKE_MATCH_1}\n")
  else()
    message(FATAL_ERROR "NEWS.md: neither a heading nor an item: ${line}")
  endif()
endforeach()
if(NOT newest STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "NEWS.md: the newest entry is ${newest}, the project ${PROJECT_VERSION}")
endif()
string(APPEND changelog "${trailer}")
string(STRIP "${changelog}" changelog)
string(REPLACE "@semicolon@" ";" changelog "${changelog}")
string(REPLACE "@open@" "[" changelog "${changelog}")
string(REPLACE "@close@" "]" changelog "${changelog}")
write_if_changed(${doc}/changelog "${changelog}\n")

# Compressed as Debian compresses them: the most, with no name and no time stamp inside.
find_program(GZIP gzip REQUIRED)
set(compressed)
foreach(source ${PROJECT_SOURCE_DIR}/tarvik.1 ${doc}/changelog)
  cmake_path(GET source FILENAME name)
  add_custom_command(OUTPUT ${doc}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${doc}/${name}.tmp
    COMMAND ${GZIP} -9nf ${doc}/${name}.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${doc}/${name}.tmp.gz ${doc}/${name}.gz
    DEPENDS ${source} VERBATIM)
  list(APPEND compressed ${doc}/${name}.gz)
endforeach()
add_custom_target(documents ALL DEPENDS ${compressed})

install(FILES ${doc}/tarvik.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${doc}/copyright ${doc}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# An install with --strip, as cpack's is, strips the binary as Debian's dh_strip does: the
# symbols, and the sections of compiler and linker notes, which tell nothing at run time.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:tarvik>\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")

# cpack -G DEB
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "the tarvik developers")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARVIK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "joystick or gamepad as the keyboard of the focused window")
set(CPACK_PACKAGE_DESCRIPTION
"tarvik reads a Linux joystick device and turns what the stick and the
buttons do into key presses and releases: the stick's two main axes hold
four direction keys, the arrow keys unless told otherwise, and each of the
first sixteen buttons holds a key of its own while it is held down.

The keys leave in one of three ways: sent with XSendEvent to the X window
that has the input focus; typed through the XTEST extension, as if on the
keyboard, which every X program takes; or typed on a virtual keyboard of
the kernel made through uinput, for Wayland desktops, the text console and
games that read the keyboard device.

Its udev rule and systemd user units start it whenever a joystick is
plugged in, for each logged-in user who has written a profile for it, such
as ~/.config/tarvik/default.conf; a user without one gets nothing. For the
virtual keyboard the administrator gives /dev/uinput to the user at the
seat with the rule in /usr/share/doc/tarvik/contrib.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The keyboard layouts, for key names with -uinput only: the X modes ask the server's map.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xkb-data)
set(CPACK_DEBIAN_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
