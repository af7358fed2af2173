# What the build tells people about the firmware image it carries: the line --version adds, the
# FIRMWARE section of the manual pages and the note of the AppStream metainfo. It all follows from
# the facts embed_lod.py --facts wrote (placeholder, name, blocks): the placeholder's warning, or
# the name and size of a real image and no warning at all.
#
# In the build: include(FirmwareTexts), veltisp_read_firmware_facts(FILE), and in res/
# veltisp_configure_firmware_texts(SOURCE_DIR BINARY_DIR). On its own, so that a test can see the
# texts of another image without configuring a second build:
#   cmake -DFACTS=firmware-image.txt -DSOURCE_DIR=res -DOUT=DIR -P cmake/FirmwareTexts.cmake
# writes DIR/version-line.txt, DIR/man/*.1 and DIR/org.veltisp.veltisp.metainfo.xml.

# Sets VELTISP_FIRMWARE_IS_PLACEHOLDER, VELTISP_FIRMWARE_NAME, VELTISP_FIRMWARE_BLOCKS and
# VELTISP_FIRMWARE_LINE (the second line of --version) in the caller's scope.
function(veltisp_read_firmware_facts facts_file)
  file(STRINGS "${facts_file}" facts)
  set(placeholder "")
  foreach(fact IN LISTS facts)
    if(fact MATCHES "^([a-z]+)=(.*)$")
      set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  if(NOT placeholder MATCHES "^(yes|no)$")
    message(FATAL_ERROR "${facts_file} does not say whether the image is the placeholder")
  endif()
  # The name goes into a C string literal (a compile definition) and into texts; characters that
  # would need quoting there, or that CMake would split a list at, are shown as "_".
  string(REGEX REPLACE "[^A-Za-z0-9._+ -]" "_" name "${name}")
  if(placeholder STREQUAL "yes")
    set(VELTISP_FIRMWARE_IS_PLACEHOLDER ON PARENT_SCOPE)
    # No ";" in the line: CMake would split the compile definition there.
    set(VELTISP_FIRMWARE_LINE
        "firmware: placeholder test image, not product firmware (updates emulated controllers only)"
        PARENT_SCOPE)
  else()
    set(VELTISP_FIRMWARE_IS_PLACEHOLDER OFF PARENT_SCOPE)
    set(VELTISP_FIRMWARE_LINE "firmware: ${name}, ${blocks} blocks" PARENT_SCOPE)
  endif()
  set(VELTISP_FIRMWARE_NAME "${name}" PARENT_SCOPE)
  set(VELTISP_FIRMWARE_BLOCKS "${blocks}" PARENT_SCOPE)
endfunction()

# Makes BINARY_DIR/man/veltisp{,-cli,-emu}.1 from SOURCE_DIR/man/*.1.in and
# BINARY_DIR/org.veltisp.veltisp.metainfo.xml from SOURCE_DIR/veltisp.metainfo.xml.in, with the
# firmware texts for the facts read last. Bracket arguments, so that roff's backslashes stay as
# written.
function(veltisp_configure_firmware_texts source_dir binary_dir)
  if(VELTISP_FIRMWARE_IS_PLACEHOLDER)
    set(what_it_is [=[.SH FIRMWARE
This build carries the placeholder test image, not product firmware: it has the product's
layout, but its words are generated test data.
Written into a controller it would replace the controller's working firmware with data that does
not run.
]=])
    set(man_veltisp-cli [=[.B update
and
.B station
therefore write it only into emulated controllers
.RB ( \-\-simulate ,
.BR \-\-virtual ,
.BR veltisp\-emu (1)),
and into a controller reached over USB only with
.BR \-\-allow\-test\-firmware ,
for testing the tool on a spare device.
.B info
and
.B list
only read, and work with every controller.
]=])
    set(man_veltisp [=[The window therefore updates only emulated controllers
.RB ( \-\-simulate ,
.BR \-\-virtual ,
.BR veltisp\-emu (1)),
and a controller on USB only when started with
.BR \-\-allow\-test\-firmware ,
for testing the tool on a spare device.
]=])
    set(man_veltisp-emu [=[The emulator carries no firmware itself; it is what that image is for:
.BR veltisp (1)
and
.BR veltisp\-cli (1)
of this build update the controller it plays as always, and a real controller only with
.BR \-\-allow\-test\-firmware .
]=])
    foreach(page veltisp veltisp-cli veltisp-emu)
      set(man_${page} "${what_it_is}${man_${page}}")
    endforeach()
    set(VELTISP_METAINFO_FIRMWARE_NOTE "
    <p>
      This build carries a placeholder test image, not product firmware: it updates only
      emulated controllers, and a real one only when started with --allow-test-firmware, which
      replaces the controller's firmware with test data (for testing the tool on a spare device).
    </p>")
  else()
    set(image ".I ${VELTISP_FIRMWARE_NAME}\n(${VELTISP_FIRMWARE_BLOCKS} blocks).\n")
    foreach(page veltisp veltisp-cli)
      set(man_${page} ".SH FIRMWARE\nThis build carries the firmware image\n${image}")
    endforeach()
    set(man_veltisp-emu
        ".SH FIRMWARE\nThe emulator carries no firmware; the tool of this build carries the image\n${image}")
    set(VELTISP_METAINFO_FIRMWARE_NOTE "")
  endif()
  foreach(page veltisp veltisp-cli veltisp-emu)
    set(VELTISP_MAN_FIRMWARE "${man_${page}}")
    configure_file("${source_dir}/man/${page}.1.in" "${binary_dir}/man/${page}.1" @ONLY)
  endforeach()
  configure_file("${source_dir}/veltisp.metainfo.xml.in"
                 "${binary_dir}/org.veltisp.veltisp.metainfo.xml" @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  veltisp_read_firmware_facts("${FACTS}")
  veltisp_configure_firmware_texts("${SOURCE_DIR}" "${OUT}")
  file(WRITE "${OUT}/version-line.txt" "${VELTISP_FIRMWARE_LINE}\n")
endif()
